// Key reading on a terminal: kvlist and kvpad run on a pseudo-terminal and
// get their keys there, without Enter and without echo; the terminal's
// settings come back however the program ends, Ctrl-C and Ctrl-\ included.
#include "card_image.h"
#include "run_tool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

double seconds()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A tool on the slave side of a pseudo-terminal, on controller port 1 of the
// simulated adapter with `devices` (the text behind "sim:"; "CARD" stands
// for the demo card).
class tool_on_terminal {
public:
    explicit tool_on_terminal(const std::string &tool = "kvlist", std::string devices = "card@1A=CARD")
    {
        card_ = dir_.file("card.mcr");
        cardimg::write_file(card_, cardimg::demo());
        std::string program = std::string(KORVANE_BIN_DIR) + "/" + tool;
        if (std::size_t at = devices.find("CARD"); at != std::string::npos)
            devices.replace(at, 4, card_);
        std::string port = "KORVANE_PORT=sim:" + devices;
        char name[128] = {};
        pid_ = forkpty(&master_, name, nullptr, nullptr);
        if (pid_ == 0) {
            default_signals_for_child();
            rlimit no_core = {0, 0}; // Ctrl-\ dumps no core into the test's directory
            setrlimit(RLIMIT_CORE, &no_core);
            if (chdir(dir_.path().c_str()) != 0)
                _exit(126);
            putenv(&port[0]);
            execl(program.c_str(), tool.c_str(), "-lpt", "1", "-con", "1", static_cast<char *>(nullptr));
            _exit(127);
        }
        if (pid_ > 0)
            slave_ = open(name, O_RDWR | O_NOCTTY);
    }
    ~tool_on_terminal()
    {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (slave_ >= 0)
            close(slave_);
        if (master_ >= 0)
            close(master_);
    }
    bool started() const { return pid_ > 0 && master_ >= 0 && slave_ >= 0; }

    // Reads the program's output until `text` has appeared (true) or a
    // minute has passed (false: the failure; generous for a loaded machine).
    bool wait_for(const std::string &text)
    {
        double deadline = seconds() + 60;
        while (out_.find(text, seen_) == std::string::npos) {
            if (seconds() > deadline)
                return false;
            pollfd p = {master_, POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                char buf[4096];
                ssize_t n = read(master_, buf, sizeof buf);
                if (n <= 0)
                    return false;
                out_.append(buf, static_cast<std::size_t>(n));
            }
        }
        seen_ = out_.find(text, seen_) + text.size();
        return true;
    }
    // Waits until the terminal is (true) or is not (false) in key mode.
    bool wait_key_mode(bool on)
    {
        double deadline = seconds() + 60;
        while (key_mode() != on) {
            if (seconds() > deadline)
                return false;
            usleep(2000);
        }
        return true;
    }
    bool key_mode() const
    {
        termios t;
        return tcgetattr(slave_, &t) == 0 && !(t.c_lflag & ICANON) && !(t.c_lflag & ECHO);
    }
    bool line_mode() const
    {
        termios t;
        return tcgetattr(slave_, &t) == 0 && (t.c_lflag & ICANON) && (t.c_lflag & ECHO);
    }
    void type(const std::string &keys) { ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size())); }
    // The exit status, or 128 + the signal that ended it; -1 when it still runs after a minute.
    int wait_exit()
    {
        double deadline = seconds() + 60;
        while (seconds() < deadline) {
            int status = 0;
            pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                reaped_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            // Keep the terminal drained so the program never blocks on output.
            pollfd p = {master_, POLLIN, 0};
            if (poll(&p, 1, 10) > 0) {
                char buf[4096];
                ssize_t n = read(master_, buf, sizeof buf);
                if (n > 0)
                    out_.append(buf, static_cast<std::size_t>(n));
            }
        }
        return -1;
    }
    pid_t pid() const { return pid_; }
    const std::string &output() const { return out_; }

private:
    temp_dir dir_;
    std::string card_;
    int master_ = -1, slave_ = -1;
    pid_t pid_ = -1;
    bool reaped_ = false;
    std::string out_;
    std::size_t seen_ = 0;
};

const char *const PROMPT = "Any key to continue...\r\n\r\n"; // the terminal turns \n into \r\n

TEST(keys_terminal, one_key_without_enter_or_echo_and_escape_ends)
{
    tool_on_terminal t;
    ASSERT_TRUE(t.started());
    ASSERT_TRUE(t.wait_for(PROMPT));
    ASSERT_TRUE(t.wait_key_mode(true)) << "no key mode while waiting";
    t.type("q"); // no Enter
    ASSERT_TRUE(t.wait_for("Scanning Memory Card...")) << t.output();
    ASSERT_TRUE(t.wait_for("Block 15: D '' \r\n\r\n" + std::string(PROMPT))) << t.output();
    EXPECT_THAT(t.output(), Not(HasSubstr("q"))) << "the key was echoed";
    ASSERT_TRUE(t.wait_key_mode(true));
    t.type("\x1b[A"); // an arrow key: not Escape
    ASSERT_TRUE(t.wait_for("Block 1...")) << t.output();
    ASSERT_TRUE(t.wait_for(PROMPT));
    ASSERT_TRUE(t.wait_key_mode(true));
    t.type("\x1b");
    EXPECT_EQ(t.wait_exit(), 0) << t.output();
    EXPECT_TRUE(t.line_mode()) << "terminal left without echo or line editing";
    EXPECT_THAT(t.output(), Not(HasSubstr("Block 2...")));
}

TEST(keys_terminal, settings_restored_after_ctrl_c_and_signals)
{
    const struct {
        const char *what;
        int signal; // 0: Ctrl-C typed on the terminal
    } cases[] = {{"Ctrl-C", 0}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}, {"SIGQUIT", SIGQUIT}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        tool_on_terminal t;
        ASSERT_TRUE(t.started());
        ASSERT_TRUE(t.wait_for(PROMPT));
        ASSERT_TRUE(t.wait_key_mode(true));
        if (c.signal)
            kill(t.pid(), c.signal);
        else
            t.type("\x03");
        EXPECT_EQ(t.wait_exit(), 128 + (c.signal ? c.signal : SIGINT));
        EXPECT_TRUE(t.line_mode()) << "terminal left without echo or line editing";
    }
}

// kvpad keeps the terminal in key mode for its whole run.
TEST(kvpad_terminal, settings_restored_after_a_key_and_after_every_ending_signal)
{
    const struct {
        const char *what;
        std::string typed; // on the terminal; empty: the signal is sent
        int signal;
        int status;
    } cases[] = {
        {"a key", "q", 0, 0},
        {"Ctrl-C", "\x03", SIGINT, 128 + SIGINT},
        {"Ctrl-\\", "\x1c", SIGQUIT, 128 + SIGQUIT},
        {"SIGHUP", "", SIGHUP, 128 + SIGHUP},
        {"SIGQUIT", "", SIGQUIT, 128 + SIGQUIT},
        {"SIGTERM", "", SIGTERM, 128 + SIGTERM},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        tool_on_terminal t("kvpad", "pad@1A=0x41");
        ASSERT_TRUE(t.started());
        ASSERT_TRUE(t.wait_for("Press a key to stop.")) << t.output();
        ASSERT_TRUE(t.wait_key_mode(true));
        if (c.typed.empty())
            kill(t.pid(), c.signal);
        else
            t.type(c.typed);
        EXPECT_EQ(t.wait_exit(), c.status) << t.output();
        EXPECT_TRUE(t.line_mode()) << "terminal left without echo or line editing";
    }
}

} // namespace
