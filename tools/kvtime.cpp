// kvtime: start-up; the tool's own job follows.
#include "startup.h"

int main(int argc, char **argv)
{
    int lpt_base, con_port, tap, delay;
    if (!tool_startup("Kvtime", "kvtime", argc, argv, &lpt_base, &con_port, &tap, &delay))
        return 1;
    tool_port port = tool_open_port(lpt_base);
    if (!port)
        return 1;
    return 0;
}
