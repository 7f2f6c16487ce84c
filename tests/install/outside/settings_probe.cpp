// Built with nothing but `pkg-config --cflags --libs korvane`: resolves
// settings from its own command line through the library and echoes them.
#include <korvane.h>

#include <cstdio>

int main(int argc, char **argv)
{
    int lpt_base = KORV_UNSET, con_port = KORV_UNSET, tap = 1, delay = 3;
    korv_cmd(&lpt_base, &con_port, &tap, &delay, argc, argv);
    std::printf("0x%X %d %c %d\n", lpt_base, con_port, 'A' + tap - 1, delay);
    return 0;
}
