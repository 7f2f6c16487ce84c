// The programs a test starts must not depend on how the test runner itself
// was started: a runner under nohup, in a background job or on some CI
// machines ignores SIGINT, SIGQUIT or SIGHUP, and may block signals.
#include "run_tool.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

namespace {

// The runner's dispositions and mask for the time of one test.
class hostile_runner : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (int sig : {SIGINT, SIGQUIT, SIGHUP})
            before_[sig] = signal(sig, SIG_IGN);
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGTERM);
        sigaddset(&blocked, SIGUSR1);
        sigprocmask(SIG_BLOCK, &blocked, &mask_);
    }
    void TearDown() override
    {
        sigprocmask(SIG_SETMASK, &mask_, nullptr);
        for (int sig : {SIGINT, SIGQUIT, SIGHUP})
            signal(sig, before_[sig]);
    }

private:
    void (*before_[NSIG])(int) = {};
    sigset_t mask_;
};

TEST_F(hostile_runner, a_started_program_has_no_signal_ignored_or_blocked)
{
    // The kernel's own account of the child's signals, as hexadecimal masks.
    tool_invocation grep;
    grep.argv = {"/bin/grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status"};
    tool_result r = run_tool(grep);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

} // namespace
