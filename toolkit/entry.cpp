/*
 * Answers the help and version options, and for programs off the bus first drops extra rights.
 * enter_file_tool() runs those steps in order and tells its caller whether to go on.
 */
#include "entry.h"

#include "rights.h"

#include <cstdio>
#include <cstring>
#include <string>

void print_common_options()
{
    std::printf("  -h, --help  this help;  --version  the version\n");
}

void print_help_end(const tool_info &tool)
{
    std::printf("\nExit status: 0 when the job was done, 1 when it stopped short, 2 for a usage error.\n"
                "Manual: man %s\n",
                tool.name);
}

void print_help(const tool_info &tool)
{
    std::printf("%s\n\n", tool.job);
    std::printf("%s", tool.options);
    print_common_options();
    print_help_end(tool);
}

// The first match from the left decides, wherever it stands: "--version -h" prints the version.
// Standard output is watched before anything is printed.
bool tool_answers_help(const tool_info &tool, int argc, char **argv, void (*print)(const tool_info &))
{
    watch_standard_output(tool.name);
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
            print(tool);
            std::fflush(stdout);
            return true;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("%s (korvane) %s\n", tool.name, KORVANE_VERSION);
            std::fflush(stdout);
            return true;
        }
    }
    return false;
}

// Rights go before the arguments are looked at, so even --help runs without them. On false, the
// caller exits with `status`.
bool enter_file_tool(const tool_info &tool, int argc, char **argv, int &status)
{
    start_process_safely();
    std::string error;
    if (!give_up_rights(error)) {
        std::fprintf(stderr, "Error! %s\n", error.c_str());
        status = 1;
        return false;
    }
    status = 0;
    return !tool_answers_help(tool, argc, argv);
}
