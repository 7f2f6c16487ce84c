// What every program does first: -h, --help and --version, and for a
// program off the bus (kvmkcard, kvimage) its whole doorway. The programs on
// the bus enter through the start-up (startup.h), which adds the bus options
// and the back ends; this file knows neither, so a program off the bus links
// no back end.
#ifndef KORVANE_TOOLKIT_ENTRY_H
#define KORVANE_TOOLKIT_ENTRY_H

#include "arguments.h"

struct tool_info {
    const char *title;   // in the banner: "Kvsave"
    const char *name;    // the program: "kvsave"
    const char *job;     // one sentence for --help: what the tool does
    const char *options; // the tool's own options for --help ("" for none), one "  -x ..." line each
    const tool_option *own = nullptr; // the tool's own options beside the bus options, ended by a row with no name
    int operands = 0;                 // how many operands (FILE) it takes at most
    const char *usage = "";           // its own options and operands in the usage line: " [--force] [FILE]"
    // The start-up's lines (banner, settings, refusals, the link's words at
    // the end) on standard error: kvimage on a card, whose standard output
    // is the command's result, the same as for a card image file.
    bool start_on_stderr = false;
    // The tool works on a PocketStation's own commands (kvpocket): a back
    // end whose links do not reach them is refused before it is opened.
    bool needs_pocketstation = false;
};

// The help of a program off the bus: its job, options, the exit status and
// the manual.
void print_help(const tool_info &tool);

// The parts of the help that the programs on the bus print around their own.
void print_common_options();
void print_help_end(const tool_info &tool);

// -h, --help or --version among the arguments: prints the help (with
// `print`) or the version and gives true; the program then ends with status
// 0. Nothing is read, created or opened.
bool tool_answers_help(const tool_info &tool, int argc, char **argv, void (*print)(const tool_info &) = print_help);

// The doorway of a program that opens no port (kvimage, kvmkcard), the
// same as tool_run's up to the back end: descriptors 0-2 held, SIGXFSZ
// ignored, every right beyond the user's given up (there is no port to
// open, so nothing is kept), then -h, --help and --version answered. false
// when the program ends here with `status` (0 after the help, 1 when the
// rights could not be given up, having printed why).
bool enter_file_tool(const tool_info &tool, int argc, char **argv, int &status);

#endif
