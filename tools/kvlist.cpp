// kvlist: lists the saves on a memory card with their chains of blocks,
// then pages through the information of every block, a key press each.
#include "keys.h"
#include "lister.h"
#include "startup.h"

#include <clocale>

const tool_info kvlist_tool = {
    "Kvlist", "kvlist", "Lists the saves on the memory card with their chains of blocks, then pages through\n"
    "the information of every block, a key press each (Escape ends).", ""
};

int main(int argc, char **argv)
{
    tool_run run(kvlist_tool, argc, argv);
    if (!run)
        return run.status();
    std::setlocale(LC_CTYPE, ""); // titles as UTF-8 on a UTF-8 terminal
    int status = lister_run(stdout, run.card(), read_key);
    return status == 0 ? run.done() : status;
}
