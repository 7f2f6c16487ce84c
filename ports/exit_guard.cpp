#include "exit_guard.h"

#include "hw_port.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <unistd.h>

korv_hw_port::~korv_hw_port() = default; // out of line: the virtual table in this one file

namespace {

constexpr int ending_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE};
constexpr std::size_t ending_count = std::size(ending_signals);
constexpr std::size_t slot_count = 4;

// Not owned: a port must be released here before it is destroyed.
std::atomic<korv_hw_port *> ports[slot_count];

struct terminal_slot {
    std::atomic<int> fd{-1}; // -1: free; set last, once the modes are in place
    termios saved;
    termios in_use;
};
terminal_slot terminals[slot_count];

// Only the pointer is kept, so the text must stay valid until another line or null replaces it.
std::atomic<const char *> signal_line{nullptr};

// What the guard has installed; changed only with the guarded signals blocked.
struct sigaction previous_ending[ending_count];
bool ending_installed[ending_count];
struct sigaction previous_stop;
bool stop_installed = false;
int guarded_ports = 0, guarded_terminals = 0;
bool atexit_registered = false;

void restore_everything() noexcept
{
    for (auto &slot : ports) {
        korv_hw_port *port = slot.exchange(nullptr);
        if (port)
            port->restore_now();
    }
    for (auto &t : terminals) {
        int fd = t.fd.exchange(-1);
        // TCSANOW applies the modes at once, without waiting for pending output to drain.
        if (fd >= 0)
            tcsetattr(fd, TCSANOW, &t.saved);
    }
}

void restore_at_exit() { restore_everything(); }

// Uses plain write because stdio must not be used in a signal handler. Short writes are continued;
// any error but EINTR gives up quietly, since the process is ending anyway.
void write_line(const char *line)
{
    std::size_t left = std::strlen(line);
    while (left > 0) {
        ssize_t n = write(STDOUT_FILENO, line, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        line += n;
        left -= static_cast<std::size_t>(n);
    }
}

void on_ending_signal(int sig)
{
    // Comes before the line is written, so that the text meets a terminal already back in its
    // saved modes.
    restore_everything();
    if (const char *line = signal_line.load())
        write_line(line);
    // Hand the signal on to what was there before (normally the default
    // action, which ends the process with the signal's status).
    for (std::size_t i = 0; i < ending_count; i++)
        if (ending_signals[i] == sig && ending_installed[i]) {
            // Without this the raise below would enter this same handler again.
            sigaction(sig, &previous_ending[i], nullptr);
            ending_installed[i] = false;
        }
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, sig);
    // The signal is blocked while its handler runs; unblocked, it takes effect within raise
    // instead of waiting for the return.
    sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
    raise(sig);
}

void on_stop(int)
{
    int saved_errno = errno;
    // The slots stay filled, unlike in restore_everything, because the terminal is taken back
    // after the stop. Ports are not touched.
    for (auto &t : terminals)
        if (t.fd.load() >= 0)
            tcsetattr(t.fd.load(), TCSANOW, &t.saved);
    struct sigaction mine, dfl = {};
    dfl.sa_handler = SIG_DFL;
    // The default action has to be in place for the process to stop at all; `mine` keeps this
    // handler for putting back.
    sigaction(SIGTSTP, &dfl, &mine);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, SIGTSTP);
    sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
    raise(SIGTSTP); // stops here; continues on SIGCONT
    // Blocked again before the handler returns to its place, so that another SIGTSTP waits and
    // then goes through on_stop instead of meeting the default action.
    sigprocmask(SIG_BLOCK, &unblock, nullptr);
    sigaction(SIGTSTP, &mine, nullptr);
    for (auto &t : terminals)
        if (t.fd.load() >= 0)
            tcsetattr(t.fd.load(), TCSANOW, &t.in_use);
    // The interrupted code may be about to read errno from its own call.
    errno = saved_errno;
}

// The guarded signals blocked for as long as the object lives.
class signals_blocked {
public:
    signals_blocked()
    {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : ending_signals)
            sigaddset(&set, sig);
        sigaddset(&set, SIGTSTP);
        sigprocmask(SIG_BLOCK, &set, &old_);
    }
    // Puts back the former mask instead of unblocking, so signals the caller had blocked stay
    // blocked.
    ~signals_blocked() { sigprocmask(SIG_SETMASK, &old_, nullptr); }
    signals_blocked(const signals_blocked &) = delete;
    signals_blocked &operator=(const signals_blocked &) = delete;

private:
    sigset_t old_;
};

// Installs `handler` for `sig` unless the signal is ignored (nohup, a
// pipeline): an ignored signal does not end the process, and stays ignored.
bool install(int sig, void (*handler)(int), struct sigaction &previous)
{
    struct sigaction current;
    if (sigaction(sig, nullptr, &current) != 0 || current.sa_handler == SIG_IGN)
        return false;
    struct sigaction mine = {};
    mine.sa_handler = handler;
    // All other signals wait while a handler runs, so a second ending signal cannot cut into a
    // restore.
    sigfillset(&mine.sa_mask);
    return sigaction(sig, &mine, &previous) == 0;
}

// Brings the handlers in line with what is guarded now.
void update_handlers()
{
    if (!atexit_registered)
        atexit_registered = std::atexit(restore_at_exit) == 0;
    // Ending signals matter while anything is guarded or a line is set, SIGTSTP only for
    // terminals. With one port and one terminal guarded, releasing the terminal removes on_stop
    // but keeps the ending handlers for the port. Callers must hold signals_blocked.
    bool ending = guarded_ports > 0 || guarded_terminals > 0 || signal_line.load();
    for (std::size_t i = 0; i < ending_count; i++) {
        if (ending && !ending_installed[i])
            ending_installed[i] = install(ending_signals[i], on_ending_signal, previous_ending[i]);
        else if (!ending && ending_installed[i]) {
            sigaction(ending_signals[i], &previous_ending[i], nullptr);
            ending_installed[i] = false;
        }
    }
    if (guarded_terminals > 0 && !stop_installed)
        stop_installed = install(SIGTSTP, on_stop, previous_stop);
    else if (guarded_terminals == 0 && stop_installed) {
        sigaction(SIGTSTP, &previous_stop, nullptr);
        stop_installed = false;
    }
}

} // namespace

bool korv_exit_guard(korv_hw_port *port)
{
    signals_blocked blocked;
    for (auto &slot : ports) {
        korv_hw_port *empty = nullptr;
        if (slot.compare_exchange_strong(empty, port)) {
            guarded_ports++;
            update_handlers();
            return true;
        }
    }
    // All four slots are taken; the port is not guarded and nothing has changed.
    return false;
}

void korv_exit_release(korv_hw_port *port)
{
    signals_blocked blocked;
    for (auto &slot : ports) {
        korv_hw_port *expected = port;
        if (slot.compare_exchange_strong(expected, nullptr)) {
            guarded_ports--;
            update_handlers();
            break;
        }
    }
    // Runs even if the port had no slot, so a port that was never guarded is put back too, and a
    // repeated call relies on restore_now acting once. The signals are still blocked here: one
    // arriving after the slot was emptied would otherwise end the process with the port not
    // restored.
    port->restore_now();
}

bool korv_exit_guard_terminal(int fd, const termios &saved, const termios &in_use)
{
    signals_blocked blocked;
    for (auto &t : terminals) {
        if (t.fd.load() >= 0)
            continue;
        t.saved = saved;
        t.in_use = in_use;
        t.fd.store(fd);
        guarded_terminals++;
        update_handlers();
        return true;
    }
    return false;
}

void korv_exit_release_terminal(int fd)
{
    signals_blocked blocked;
    for (auto &t : terminals) {
        int expected = fd;
        // Free slots hold -1, so a negative fd would match one and spoil the count.
        if (fd >= 0 && t.fd.compare_exchange_strong(expected, -1)) {
            tcsetattr(fd, TCSANOW, &t.saved);
            guarded_terminals--;
            update_handlers();
            return;
        }
    }
}

void korv_exit_signal_line(const char *line)
{
    signals_blocked blocked;
    // Null takes the line away, and with nothing else guarded the ending handlers go too.
    signal_line.store(line);
    update_handlers();
}
