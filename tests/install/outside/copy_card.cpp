// copy_card IMAGE OUT: puts the card image IMAGE into controller port 1,
// slot A, of the simulated adapter and copies the card block by block into
// OUT through the installed library.
#include <korvane.h>
#include <korvane/sim.h>

#include <cstdio>
#include <string>

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "use: copy_card IMAGE OUT\n");
        return 2;
    }
    const int lpt_base = 0x378, con_port = 1, tap = 1, delay = 3;
    std::string error;
    auto port = sim_open(std::string("card@1A=") + argv[1], lpt_base, error);
    if (!port) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    korv_port_install(port.get());
    FILE *out = std::fopen(argv[2], "wb");
    if (!out)
        return 1;
    int status = 0;
    for (int block = 0; block < 16 && status == 0; block++) {
        unsigned char *data = psx_memcard_read_block(lpt_base, con_port, tap, delay, block);
        if (!data || std::fwrite(data, 8192, 1, out) != 1) {
            std::fprintf(stderr, "block %d failed\n", block);
            status = 1;
        }
    }
    korv_port_install(nullptr);
    if (std::fclose(out) != 0)
        status = 1;
    return status;
}
