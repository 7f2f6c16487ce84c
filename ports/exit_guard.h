// One guard for every way out of a run: a normal end, exit() from anywhere,
// and the signals that end a process (SIGHUP, SIGINT, SIGQUIT, SIGTERM,
// SIGPIPE). On each of them it releases the guarded ports and puts every
// guarded terminal back as it was, then (for a signal) writes the run's
// signal line and lets the signal end the process as it would have. A signal
// that was ignored when the guard began stays ignored.
//
// While a terminal is guarded, Ctrl-Z (SIGTSTP) puts it back as well, and
// continuing takes up the guarded mode again.
#ifndef KORVANE_PORTS_EXIT_GUARD_H
#define KORVANE_PORTS_EXIT_GUARD_H

#include <termios.h>

struct korv_hw_port;

// The port's restore_now() runs on every way out until it is withdrawn. At
// most four ports at a time; false when no slot is free.
bool korv_exit_guard(korv_hw_port *port);
// Withdraws the guard and restores the port with the signals blocked, so a
// signal cannot cut the restore short.
void korv_exit_release(korv_hw_port *port);

// `saved` is put back on terminal `fd` on every way out (and while the run
// is stopped) until it is withdrawn; `in_use` is the mode the caller has set
// or is about to set, taken up again after a stop. At most four terminals at
// a time; false when no slot is free (the caller must not switch the mode).
bool korv_exit_guard_terminal(int fd, const termios &saved, const termios &in_use);
// Withdraws the guard of `fd` and puts its saved mode back.
void korv_exit_release_terminal(int fd);

// The line written (with write(2), to standard output) when a signal ends the
// run, after the ports and terminals are put back: what state the run leaves
// behind. nullptr for none. The text must live until it is replaced.
void korv_exit_signal_line(const char *line);

#endif
