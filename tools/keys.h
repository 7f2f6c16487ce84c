// One key press at a time from standard input.
//
// On a terminal: a single key, taken without echo and without waiting for
// Enter. The terminal is switched only while a key is awaited, and its
// settings are put back after every key and on every way out: a return, or
// SIGINT, SIGTERM, SIGHUP or SIGQUIT during the wait (the settings are
// restored, then the signal takes its usual course). Ctrl-Z during the wait
// restores them too and takes them up again on continuing.
//
// Not a terminal (a pipe or a file): each key is one byte, and the end of
// the input counts as Escape, so a script never waits forever.
#ifndef KORVANE_TOOLS_KEYS_H
#define KORVANE_TOOLS_KEYS_H

constexpr int KEY_ESCAPE = 27;

// Waits for one key and returns it as a byte 0..255; KEY_ESCAPE for the
// Escape key and for the end of the input or a read error. A key that sends
// a sequence starting with Escape (an arrow or function key on a terminal)
// is read whole and returned as its last byte, so only Escape itself ends.
int read_key();

#endif
