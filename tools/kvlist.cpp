// kvlist: lists the saves on a memory card with their chains of blocks,
// then pages through the information of every block, a key press each.
#include "keys.h"
#include "lister.h"
#include "startup.h"

int main(int argc, char **argv)
{
    int lpt_base, con_port, tap, delay;
    if (!tool_startup("Kvlist", "kvlist", argc, argv, &lpt_base, &con_port, &tap, &delay))
        return 1;
    tool_port port = tool_open_port(lpt_base);
    if (!port)
        return 1;
    return lister_run(stdout, lister_bus{lpt_base, con_port, tap, delay}, read_key);
}
