/*
 * Holds up to four port pointers in a table of slots and calls restore_now() on those still there
 * when the process exits or a handled signal arrives. Guarding and releasing block these signals
 * while they change the table, the count and the handlers, so a handler on the same thread does
 * not meet them half changed. The exit path and the signal path share one sweep over the slots.
 */
#include "hw_port.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <iterator>

namespace {

constexpr int guarded_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE};
constexpr std::size_t signal_count = std::size(guarded_signals);
constexpr std::size_t slot_count = 4;

std::atomic<korv_hw_port *> slots[slot_count];
struct sigaction previous_action[signal_count];
bool handler_installed[signal_count];
int guarded = 0;            // ports in the slots; changed with the signals blocked
bool atexit_registered = false;

void restore_all() noexcept
{
    for (auto &slot : slots) {
        // Taking the pointer out in one atomic step means that a signal landing in the middle of
        // the exit sweep finds this slot empty.
        korv_hw_port *port = slot.exchange(nullptr);
        if (port)
            port->restore_now();
    }
}

void restore_at_exit() { restore_all(); }

void restore_on_signal(int sig)
{
    int saved_errno = errno;
    restore_all();
    // Hand the signal on to what was there before (normally the default
    // action, which ends the process with the signal's status).
    for (std::size_t i = 0; i < signal_count; i++) {
        if (guarded_signals[i] == sig && handler_installed[i]) {
            sigaction(sig, &previous_action[i], nullptr);
            handler_installed[i] = false;
        }
    }
    // The signal is blocked while its own handler runs, so without this raise() would only leave
    // it pending until the return.
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, sig);
    sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
    raise(sig);
    errno = saved_errno;
}

sigset_t guarded_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : guarded_signals)
        sigaddset(&set, sig);
    return set;
}

void install_handlers()
{
    for (std::size_t i = 0; i < signal_count; i++) {
        struct sigaction current;
        if (sigaction(guarded_signals[i], nullptr, &current) != 0 || current.sa_handler == SIG_IGN)
            continue; // an ignored signal (nohup, a pipeline) does not end the process
        struct sigaction mine = {};
        mine.sa_handler = restore_on_signal;
        // Keeps a second signal from interrupting the restore.
        sigfillset(&mine.sa_mask);
        if (sigaction(guarded_signals[i], &mine, &previous_action[i]) == 0)
            handler_installed[i] = true;
    }
}

void remove_handlers()
{
    for (std::size_t i = 0; i < signal_count; i++) {
        if (handler_installed[i])
            sigaction(guarded_signals[i], &previous_action[i], nullptr);
        handler_installed[i] = false;
    }
}

} // namespace

bool korv_exit_guard(korv_hw_port *port)
{
    sigset_t block = guarded_set(), old;
    sigprocmask(SIG_BLOCK, &block, &old);
    bool placed = false;
    for (auto &slot : slots) {
        korv_hw_port *empty = nullptr;
        if (slot.compare_exchange_strong(empty, port)) {
            placed = true;
            break;
        }
    }
    if (placed) {
        if (!atexit_registered)
            atexit_registered = std::atexit(restore_at_exit) == 0;
        // Only the step from 0 to 1 installs: a second install would save our own handler as the
        // previous action.
        if (guarded++ == 0)
            install_handlers();
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return placed;
}

void korv_exit_release(korv_hw_port *port)
{
    sigset_t block = guarded_set(), old;
    sigprocmask(SIG_BLOCK, &block, &old);
    for (auto &slot : slots) {
        korv_hw_port *expected = port;
        if (slot.compare_exchange_strong(expected, nullptr)) {
            if (--guarded == 0)
                remove_handlers();
            break;
        }
    }
    // Runs even when no slot held the port, as after a refused guard.
    port->restore_now();
    sigprocmask(SIG_SETMASK, &old, nullptr);
}
