#include "keys.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr int ESCAPE_SEQUENCE_MS = 25; // the bytes of one key arrive closer together than this

// The terminal's own settings while a key is awaited; the handlers below
// read them, so they live in static storage.
termios saved_mode;
volatile sig_atomic_t raw_active = 0;

constexpr int ending_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction previous[sizeof ending_signals / sizeof ending_signals[0]];
struct sigaction previous_tstp, previous_cont;

termios raw_mode()
{
    termios raw = saved_mode;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO)); // ISIG stays: Ctrl-C still interrupts
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    return raw;
}

void restore_terminal()
{
    if (raw_active)
        tcsetattr(STDIN_FILENO, TCSANOW, &saved_mode);
}

void on_ending_signal(int sig)
{
    restore_terminal();
    raw_active = 0;
    for (std::size_t i = 0; i < sizeof ending_signals / sizeof ending_signals[0]; i++)
        if (ending_signals[i] == sig)
            sigaction(sig, &previous[i], nullptr);
    raise(sig); // delivered with the disposition the program had before
}

void on_stop(int)
{
    int saved_errno = errno;
    restore_terminal(); // raw_active stays: SIGCONT takes the key mode up again
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGTSTP, &dfl, nullptr);
    raise(SIGTSTP);
    errno = saved_errno;
}

void on_continue(int)
{
    int saved_errno = errno;
    if (raw_active) {
        termios raw = raw_mode();
        tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    }
    struct sigaction act = {};
    act.sa_handler = on_stop;
    sigemptyset(&act.sa_mask);
    sigaction(SIGTSTP, &act, nullptr);
    errno = saved_errno;
}

void install_handlers()
{
    struct sigaction act = {};
    sigemptyset(&act.sa_mask);
    act.sa_handler = on_ending_signal;
    for (std::size_t i = 0; i < sizeof ending_signals / sizeof ending_signals[0]; i++)
        sigaction(ending_signals[i], &act, &previous[i]);
    act.sa_handler = on_stop;
    sigaction(SIGTSTP, &act, &previous_tstp);
    act.sa_handler = on_continue;
    sigaction(SIGCONT, &act, &previous_cont);
}

void remove_handlers()
{
    for (std::size_t i = 0; i < sizeof ending_signals / sizeof ending_signals[0]; i++)
        sigaction(ending_signals[i], &previous[i], nullptr);
    sigaction(SIGTSTP, &previous_tstp, nullptr);
    sigaction(SIGCONT, &previous_cont, nullptr);
}

// One byte from standard input: 0..255, or -1 at the end of the input or
// on an error. An interrupted read is taken up again.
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

// One byte with the terminal in key mode; -2 when a signal cut the wait
// short (the caller waits again, with the key mode taken up anew).
int terminal_byte()
{
    // Handlers first, so that no signal can find the terminal switched
    // without a way back.
    sigset_t block, old;
    sigemptyset(&block);
    for (int sig : ending_signals)
        sigaddset(&block, sig);
    sigaddset(&block, SIGTSTP);
    sigaddset(&block, SIGCONT);
    sigprocmask(SIG_BLOCK, &block, &old);
    install_handlers();
    termios raw = raw_mode();
    raw_active = 1;
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    sigprocmask(SIG_SETMASK, &old, nullptr);

    unsigned char byte;
    ssize_t n = read(STDIN_FILENO, &byte, 1);
    int c = n == 1 ? byte : (n < 0 && errno == EINTR ? -2 : -1);
    // Escape followed at once by more bytes is a key that sends a sequence.
    if (c == KEY_ESCAPE) {
        while (more_within(ESCAPE_SEQUENCE_MS)) {
            int next = read_byte();
            if (next < 0)
                break;
            c = next;
        }
    }

    sigprocmask(SIG_BLOCK, &block, &old);
    restore_terminal();
    raw_active = 0;
    remove_handlers();
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return c;
}

int terminal_key()
{
    if (tcgetattr(STDIN_FILENO, &saved_mode) != 0) {
        int c = read_byte();
        return c < 0 ? KEY_ESCAPE : c;
    }
    int c;
    while ((c = terminal_byte()) == -2) {
    }
    return c < 0 ? KEY_ESCAPE : c;
}

} // namespace

int read_key()
{
    std::fflush(stdout); // the prompt is out before the wait
    if (isatty(STDIN_FILENO))
        return terminal_key();
    int c = read_byte();
    return c < 0 ? KEY_ESCAPE : c;
}
