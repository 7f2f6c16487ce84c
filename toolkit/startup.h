// The doorway of every tool on the bus:
//
//   tool_run run(kvsave_tool, argc, argv);
//   if (!run)
//       return run.status();
//   ... the job, on run.card() ...
//
// It answers --help and --version, checks the whole command line, prints
// the banner, lets KORVANE_PORT's back end gain what it needs before the
// rights beyond the user's are given up, reads the settings, refuses what
// cannot work, echoes the settings and opens the link. At the end the link
// is let go, and a port lost during the run is reported.
#ifndef KORVANE_TOOLKIT_STARTUP_H
#define KORVANE_TOOLKIT_STARTUP_H

#include "arguments.h"
#include "backends.h"
#include "bus_settings.h"
#include "entry.h"
#include "exit_guard.h"
#include "frame_card.h"
#include "korvane.h"
#include "link.h"

#include <cstdio>
#include <memory>
#include <string>

// The widest line of a bus tool's help besides its usage line (its options'
// lines); the list of back ends is folded to stay within it.
constexpr std::size_t HELP_WIDTH = 91;

// "Use: NAME [-lpt (1..3)] [-con (1..8)] [-tap (A..D)] [-del (1..10)]" and the tool's own part.
std::string usage_line(const tool_info &tool);

// The start-up's steps, for tool_run and for a program that reaches the card
// only now and then (kvweb, which opens the link for each job and lets it go
// after it: a port held for hours would keep the command-line tools off it,
// and a reader unplugged meanwhile is simply opened anew).
struct card_settings {
    bool named = false;         // KORVANE_PORT is set (not empty)
    backend_choice choice;      // choice.row nullptr: it names no back end (choice_error says so)
    std::string choice_error;
    bus_settings bus{};
};
// KORVANE_PORT's back end, having gained what it needs before the rights go
// (call it while they are still held, then give_up_rights).
card_settings choose_card();
// The bus settings: korvane.cfg in the working directory (created with its
// commented defaults when missing, if `create_cfg`; otherwise only read when
// it is there), then the bus options among argv's first `end_of_options`
// words (argv nullptr: none).
void read_card_settings(card_settings &card, int end_of_options, char **argv, bool create_cfg);
// "" when the settings can open a link; otherwise the sentence why not
// (behind "Error! " in a tool).
std::string check_card_settings(const card_settings &card);
// Opens the link of checked settings; nullptr and a sentence (printable) in
// `error` when the back end refuses the controller port or cannot open.
std::unique_ptr<card_link> open_card_link(const card_settings &card, std::string &error);

// The doorway of a program that reaches the card only now and then (kvweb):
// enter_file_tool's, with KORVANE_PORT's back end chosen and given what it
// needs before the rights go, and the settings read (korvane.cfg only when
// it is there: it is not created). The link is opened later, per job, with
// open_card_link. false when the program ends here with `status`.
bool enter_card_tool(const tool_info &tool, int argc, char **argv, int &status, card_settings &card);

class tool_run {
public:
    // The whole start-up. The arguments are checked first, right after the
    // help: one that is wrong ends the run with a usage error (status 2)
    // before anything is read, created or opened.
    tool_run(const tool_info &tool, int argc, char **argv);
    // Reports a port lost during the run (unless report_lost did already),
    // lets go of the link and warns when it could not be put back.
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

    // What the card is reached through, and what it can do.
    card_link &link() const { return *link_; }
    // The link's memory card, its frame reads tried again (retrying_card)
    // before they count as failed.
    frame_card &card() const { return *card_; }
    // The job is done: when frames were read only at a second try, the line
    // that says how many ("1 frame retried."); then the exit status 0.
    int done() const;

    // The line to print when a signal ends the run (after the port and the
    // terminals are put back), saying what state the run leaves behind;
    // nullptr for none. The text must live until it is replaced.
    void say_on_signal(const char *line) { korv_exit_signal_line(line); }

    // After a card step failed: the link's line about being lost during the
    // run, once (nothing while it has held).
    void report_lost();

private:
    bool start(const tool_info &tool, int argc, char **argv);

    bool ready_ = false;
    int status_ = 1;
    bool lost_reported_ = false;
    FILE *out_ = stdout; // where the start-up and the end speak (tool_info::start_on_stderr)
    tool_arguments arguments_;
    std::unique_ptr<card_link> link_;
    std::unique_ptr<retrying_card> card_; // over link_'s card
};

#endif
