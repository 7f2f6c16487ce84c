// kvtime: times a full read of the memory card and reports the seconds
// and the rate in KBytes per second. Writes nothing, changes nothing.
#include "card_io.h"
#include "clock.h"
#include "startup.h"

#include <cstdint>
#include <cstdio>

int main(int argc, char **argv)
{
    int lpt_base, con_port, tap, delay;
    if (!tool_startup("Kvtime", "kvtime", argc, argv, &lpt_base, &con_port, &tap, &delay))
        return 1;
    tool_port port = tool_open_port(lpt_base);
    if (!port)
        return 1;
    bus_card card(lpt_base, con_port, tap, delay);
    unsigned char data[BLOCK_BYTES];

    printf("Timing entire Memory Card read...\n\n");
    int64_t start = clock_ticks();
    for (int block = 0; block < CARD_BLOCKS; block++) {
        if (!read_card_block(stdout, card, block, data)) {
            print_port_fault(stdout, port.get());
            return 1;
        }
        printf("Done.\n\n");
    }
    int64_t end = clock_ticks();
    print_timing(stdout, end - start);
    return 0;
}
