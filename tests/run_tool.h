// Running the real programs from a test: a fresh process in a chosen
// directory, with chosen environment additions and standard input, and its
// standard output, standard error and exit status collected.
#ifndef KORVANE_TESTS_RUN_TOOL_H
#define KORVANE_TESTS_RUN_TOOL_H

#include <functional>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

struct tool_invocation {
    // argv[0] is the program: a bare name (e.g. "kvsave") is looked for in
    // KORVANE_BIN_DIR, anything with a '/' is taken as a path.
    std::vector<std::string> argv;
    // "NAME=VALUE" entries added to the environment. KORVANE_PORT is always
    // removed from the inherited environment first, so a run only has it
    // when it is given here.
    std::vector<std::string> env;
    std::string dir;   // working directory; empty: the test's own
    std::string input; // standard input bytes, then end of file (at once when empty)
    // Standard output goes to this file (opened for writing, e.g. /dev/full)
    // instead of being collected; empty: collected into tool_result::out.
    std::string stdout_file;
    // Largest file the program may write, in bytes (0: no limit). Writes
    // beyond it fail with EFBIG as on a full disk (SIGXFSZ is ignored,
    // unless size_signal_left: then the program must ignore it itself, as
    // from a shell's `ulimit -f`).
    long long file_size_limit = 0;
    bool size_signal_left = false;
    // A program still running after this long is killed (timed_out): a hang
    // fails the test instead of stopping the suite.
    int timeout_seconds = 120;
    // Called in the test with the program's process id once it is started
    // (e.g. to hand it to a thread that sends it a signal).
    std::function<void(pid_t)> on_start;
    // Called in the test, with the program's process id, once the program
    // has stopped itself (SIGSTOP: a simulated card's stop-after=N); the
    // program is continued when it returns, so the test can change the
    // program's files at a known point of its run. A stop after the first
    // is not waited for.
    std::function<void(pid_t)> on_stop;
    // Run as this user, with its number as the group and no other groups
    // (the test must run as root for that); -1: as the test itself.
    int as_user = -1;
    // Standard descriptors (0, 1, 2) the program starts with closed, as
    // after `>&-`; what it would have written there is not collected.
    std::vector<int> closed;
};

// The user `nobody`, whom as_user can name when the tests run as root.
constexpr int NOBODY = 65534;

// Becomes `user` for good, with its number as the only group: true when that
// worked (it needs root). For a child a test has forked.
bool become_user(int user);

// A copy of the built program `name` in the directory `dir`, for a user who
// cannot reach the build directory (or for a copy with other mode bits);
// its path.
std::string program_copy(const std::string &dir, const std::string &name);

struct tool_result {
    std::string out;        // standard output
    std::string err;        // standard error (sanitizer reports land here)
    int status = -1;        // exit status; 128 + signal number when killed by a signal
    bool timed_out = false; // killed at the timeout
    bool stopped = false;   // stopped itself, and on_stop was called
};

tool_result run_tool(const tool_invocation &invocation);

// A program run as `invocation` says (argv, env, dir, timeout_seconds; the
// rest is not used), with standard input, output and error on a
// pseudo-terminal that is its controlling terminal: `answer` is typed once
// the program has asked its question (shown ending in "[y/N] "), once;
// nothing is typed when it never asks. `shown` is everything the terminal
// showed (its line ends as "\r\n").
struct terminal_result {
    std::string shown;
    int status = -1;        // exit status; 128 + signal number when killed by a signal
    bool asked = false;     // the question came, and `answer` was typed
    bool timed_out = false; // killed at the timeout
};
terminal_result run_on_terminal(const tool_invocation &invocation, const std::string &answer);

// A bus tool in `dir` on the simulated adapter: `program` with `options`
// and KORVANE_PORT=sim:`devices`. The rest of the invocation is the default.
tool_invocation on_sim(const std::string &program, const std::string &devices, const std::string &dir,
                       const std::vector<std::string> &options = {"-lpt", "1", "-con", "1"});

// What a tool printed after the echo of its settings (up to "Scan delay: N"
// and the empty line) or of its card reader ("Card reader: ..." and the empty
// line); "(no echo in)" and the whole output when there is none.
std::string after_echo(const std::string &out);
inline std::string after_echo(const tool_result &r) { return after_echo(r.out); }

// `text` with every name of a kvload backup file ("kvload-backup-20261230-
// 221500.mcr", "...-2.mcr") written as "kvload-backup-STAMP.mcr": the
// output of runs made at different times, compared.
std::string without_backup_stamps(const std::string &text);

// For a child a test has just forked, before it runs anything: every signal
// back to its default action and none blocked, whatever the test runner was
// started with (nohup, a background job and some CI runners ignore SIGINT,
// SIGQUIT or SIGHUP, and a program keeps an ignored signal ignored).
void default_signals_for_child();

// A fresh directory under $TMPDIR (or /tmp), removed with all it holds.
class temp_dir {
public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Every entry of `dir` with its bytes: what a tool left behind, compared whole.
std::map<std::string, std::string> contents(const temp_dir &dir);

// Whole-file helpers for checking what a tool left behind.
bool file_exists(const std::string &path);
std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &bytes);
// The names in a directory (hidden ones too, not . and ..), sorted.
std::vector<std::string> directory_entries(const std::string &dir);

#endif
