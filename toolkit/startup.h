// The doorway of every tool: what runs before the tool's own job and after it.
//
//   tool_run run(kvsave_tool, argc, argv);
//   if (!run)
//       return run.status();
//   ... the job, on run.bus() ...
//
// In this order: -h, --help and --version are answered (nothing else is read,
// created or opened then); the banner and usage line; KORVANE_PORT chooses a
// back end from the table (backends.h), which gains what it needs while the
// process may hold more rights than its user; those rights are given up; the
// bus settings come from the defaults, korvane.cfg and the options; the two
// refusals; the echo; the back end is opened and installed as the library's
// port, and the card behind it is ready as run.card(). When the run ends, the bus is left released and the port let go, and a port lost
// during the run is reported.
#ifndef KORVANE_TOOLS_STARTUP_H
#define KORVANE_TOOLS_STARTUP_H

#include "arguments.h"
#include "backends.h"
#include "bus_settings.h"
#include "exit_guard.h"
#include "frame_card.h"
#include "korvane.h"

#include <memory>
#include <string>

struct tool_info {
    const char *title;   // in the banner: "Kvsave"
    const char *name;    // the program: "kvsave"
    const char *job;     // one sentence for --help: what the tool does
    const char *options; // the tool's own options for --help ("" for none), one "  -x ..." line each
    const tool_option *own = nullptr; // the tool's own options beside the bus options, ended by a row with no name
    int operands = 0;                 // how many operands (FILE) it takes at most
    const char *usage = "";           // its own options and operands in the usage line: " [--force] [FILE]"
};

// "Use: NAME [-lpt (1..3)] [-con (1..8)] [-tap (A..D)] [-del (1..10)]" and the tool's own part.
std::string usage_line(const tool_info &tool);

// -h, --help or --version among the arguments: prints the help (or the
// version) and gives true; the tool then ends with status 0. Nothing is read,
// created or opened. For a program that is not on the bus (kvmkcard) the
// help is its name, job and options, the exit status and the manual.
bool tool_answers_help(const tool_info &tool, int argc, char **argv, bool on_the_bus = true);

// The doorway of a program that opens no port (kvimage, kvmkcard), the
// same as tool_run's up to the back end: descriptors 0-2 held, SIGXFSZ
// ignored, every right beyond the user's given up (there is no port to
// open, so nothing is kept), then -h, --help and --version answered. false
// when the program ends here with `status` (0 after the help, 1 when the
// rights could not be given up, having printed why).
bool enter_file_tool(const tool_info &tool, int argc, char **argv, int &status);

class tool_run {
public:
    // The whole start-up. The arguments are checked first, right after the
    // help: one that is wrong ends the run with a usage error (status 2)
    // before anything is read, created or opened.
    tool_run(const tool_info &tool, int argc, char **argv);
    // Leaves the bus released and lets go of the port; reports a port lost during the run
    // (unless report_port_fault did already) and a port that could not be released.
    ~tool_run();
    tool_run(const tool_run &) = delete;
    tool_run &operator=(const tool_run &) = delete;

    // true: go on with the job.
    explicit operator bool() const { return ready_; }
    // The exit status when the run may not go on: 0 after --help or
    // --version, 2 after a usage error, 1 after a refusal.
    int status() const { return status_; }

    // The tool's own options and operands, as checked.
    const tool_arguments &arguments() const { return arguments_; }

    const bus_settings &bus() const { return bus_; }
    // The register back end the library drives; nullptr on a card reader
    // (a frame back end), which has no bus and no controller access.
    korv_port *port() const { return port_.get(); }
    // The memory card at the run's controller port and tap. A frame read
    // that fails is tried again (retrying_card) before it counts as failed.
    frame_card &card() const { return *card_; }
    // The job is done: when frames were read only at a second try, the line
    // that says how many ("1 frame retried."); then the exit status 0.
    int done() const;

    // "" while the back end has worked; otherwise a sentence about the first
    // register access that failed (a real port can be lost mid-run; the bus
    // then reads every input high).
    std::string port_fault() const;
    // The line to print when a signal ends the run (after the port and the
    // terminals are put back), saying what state the run leaves behind;
    // nullptr for none. The text must live until it is replaced.
    void say_on_signal(const char *line) { korv_exit_signal_line(line); }

    // After a card step failed: the line about a port lost during the run,
    // once (nothing when the port has worked).
    void report_port_fault();

private:
    bool start(const tool_info &tool, int argc, char **argv);
    void use_card(std::unique_ptr<frame_card> card);

    bool ready_ = false;
    int status_ = 1;
    bool fault_reported_ = false;
    bus_settings bus_{};
    tool_arguments arguments_;
    std::unique_ptr<korv_port> port_;
    std::unique_ptr<frame_card> card_;
    const retrying_card *retries_ = nullptr; // card_ itself
};

#endif
