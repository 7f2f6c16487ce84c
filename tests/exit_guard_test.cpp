// The exit guard on its own: the signal line a tool leaves, and several
// terminals put back at once, on a signal and at exit().
#include "exit_guard.h"
#include "run_tool.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <pty.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Lets a forked child end by a signal or by exit() and judges the exit guard from outside.
// in_child returns the wait status and everything the child wrote to standard output; the terminal
// test also reads the settings of pseudo-terminals that the parent opened before the fork and
// shares with the child. Failures inside that child come back as exit codes, since a gtest
// assertion there would not reach the parent.
struct child_run {
    int status = 0;
    std::string out;
};

// Runs `body` in a child whose standard output is collected.
template <typename Body> child_run in_child(Body body)
{
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    // Anything still buffered would be copied by fork and written a second time if the child
    // leaves through exit().
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        default_signals_for_child();
        rlimit no_core = {0, 0}; // SIGQUIT dumps no core here
        setrlimit(RLIMIT_CORE, &no_core);
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        body();
        _exit(0);
    }
    // With this end open in the parent, read below would never see the end of the output.
    close(out[1]);
    child_run run;
    char buf[256];
    ssize_t n;
    // Read to the end before waitpid, so a child that fills the pipe cannot block while the parent
    // waits for it.
    while ((n = read(out[0], buf, sizeof buf)) > 0)
        run.out.append(buf, static_cast<std::size_t>(n));
    close(out[0]);
    waitpid(pid, &run.status, 0);
    return run;
}

TEST(exit_guard, a_signal_that_ends_the_run_writes_the_line_and_keeps_its_status)
{
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(strsignal(sig));
        child_run run = in_child([sig] {
            korv_exit_signal_line("Stopped: temp.mc was left as it was.\n");
            raise(sig);
        });
        ASSERT_TRUE(WIFSIGNALED(run.status));
        EXPECT_EQ(WTERMSIG(run.status), sig);
        EXPECT_EQ(run.out, "Stopped: temp.mc was left as it was.\n");
    }
    child_run cleared = in_child([] {
        korv_exit_signal_line("never\n");
        korv_exit_signal_line(nullptr);
        raise(SIGTERM);
    });
    EXPECT_EQ(cleared.out, "");
    EXPECT_TRUE(WIFSIGNALED(cleared.status));
}

bool line_mode(int fd)
{
    termios t;
    return tcgetattr(fd, &t) == 0 && (t.c_lflag & ICANON) && (t.c_lflag & ECHO);
}

TEST(exit_guard, two_terminals_in_raw_mode_are_both_put_back_on_a_signal_and_at_exit)
{
    for (bool by_signal : {true, false}) {
        SCOPED_TRACE(by_signal ? "SIGHUP" : "exit()");
        int master[2], slave[2];
        for (int i = 0; i < 2; i++)
            ASSERT_EQ(openpty(&master[i], &slave[i], nullptr, nullptr, nullptr), 0);
        ASSERT_TRUE(line_mode(slave[0]) && line_mode(slave[1]));
        child_run run = in_child([&] {
            for (int fd : slave) {
                termios saved, raw;
                tcgetattr(fd, &saved);
                raw = saved;
                cfmakeraw(&raw);
                // Guarded before raw mode is set, so that a signal between the two finds the
                // terminal already guarded.
                if (!korv_exit_guard_terminal(fd, saved, raw) || tcsetattr(fd, TCSANOW, &raw) != 0)
                    _exit(3);
            }
            if (line_mode(slave[0]) || line_mode(slave[1]))
                _exit(4);
            if (by_signal)
                raise(SIGHUP);
            // Not _exit: the exit handlers must run. Status 5 also tells this path from 3 and 4
            // above.
            std::exit(5);
        });
        if (by_signal) {
            ASSERT_TRUE(WIFSIGNALED(run.status));
        } else {
            ASSERT_TRUE(WIFEXITED(run.status));
            EXPECT_EQ(WEXITSTATUS(run.status), 5);
        }
        EXPECT_TRUE(line_mode(slave[0]));
        EXPECT_TRUE(line_mode(slave[1]));
        for (int i = 0; i < 2; i++) {
            close(master[i]);
            close(slave[i]);
        }
    }
}

} // namespace
