#include "keys.h"

#include "exit_guard.h"

#include <cerrno>
#include <cstdio>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr int ESCAPE_SEQUENCE_MS = 25; // the bytes of one key arrive closer together than this

// One byte from standard input: 0..255, or -1 at the end of the input or
// on an error. An interrupted read (a stop and a continue) is taken up again.
int read_byte()
{
    for (;;) {
        unsigned char c;
        ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n == 1)
            return c;
        if (n < 0 && errno == EINTR)
            continue;
        return -1;
    }
}

bool more_within(int ms)
{
    pollfd p = {STDIN_FILENO, POLLIN, 0};
    return poll(&p, 1, ms) > 0 && (p.revents & POLLIN);
}

} // namespace

key_mode::key_mode()
{
    termios saved;
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved) != 0)
        return;
    termios raw = saved;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO)); // ISIG stays: Ctrl-C still interrupts
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    // Guarded first, so that no signal can find the terminal switched
    // without a way back.
    if (!korv_exit_guard_terminal(STDIN_FILENO, saved, raw))
        return;
    terminal_ = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
    if (!terminal_)
        korv_exit_release_terminal(STDIN_FILENO);
}

key_mode::~key_mode()
{
    if (terminal_)
        korv_exit_release_terminal(STDIN_FILENO);
}

int read_key()
{
    std::fflush(stdout); // the prompt is out before the wait
    key_mode mode;
    int c = read_byte();
    // On a terminal, Escape followed at once by more bytes is a key that
    // sends a sequence.
    if (mode.terminal() && c == KEY_ESCAPE) {
        while (more_within(ESCAPE_SEQUENCE_MS)) {
            int next = read_byte();
            if (next < 0)
                break;
            c = next;
        }
    }
    return c < 0 ? KEY_ESCAPE : c;
}
