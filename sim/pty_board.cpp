#include "pty_board.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr long long FIRMWARE_END_MS = 2000; /* the wait for the firmware to end after the close */

long long now_ms()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

} // namespace

bool pty_board_start(std::unique_ptr<korv_port> adapter, const std::function<void(int)> &firmware, pty_board &board,
                     std::string &error)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || !ptsname(master)) {
        error = std::string("Cannot make a pseudo-terminal for the simulated reader: ") + std::strerror(errno) + ".";
        if (master >= 0)
            close(master);
        return false;
    }
    board.device = ptsname(master);
    // Held open until the tool's side is open, so the firmware never sees
    // a closed line before the tool came.
    board.holder = open(board.device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    std::fflush(nullptr);
    board.pid = board.holder < 0 ? -1 : fork();
    if (board.pid < 0) {
        error = std::string("Cannot start the simulated reader: ") + std::strerror(errno) + ".";
        close(master);
        if (board.holder >= 0)
            close(board.holder);
        board.holder = -1;
        return false;
    }
    if (board.pid == 0) {
        close(board.holder);
        // The firmware holds none of the tool's standard streams (a pipe
        // stays open while it runs) and takes none of its signal handlers.
        int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        for (int fd = 0; null >= 0 && fd <= 2; fd++)
            dup2(null, fd);
        for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGTSTP, SIGCONT})
            std::signal(sig, SIG_DFL);
        korv_port_install(adapter.get());
        firmware(master);
        _exit(0);
    }
    close(master);
    return true;
}

void pty_board_reap(pid_t pid)
{
    long long until = now_ms() + FIRMWARE_END_MS;
    while (waitpid(pid, nullptr, WNOHANG) == 0) {
        if (now_ms() > until) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return;
        }
        timespec t{0, 2000000};
        nanosleep(&t, nullptr);
    }
}
