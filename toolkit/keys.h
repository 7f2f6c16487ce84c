// One key press at a time from standard input.
//
// On a terminal: a single key, taken without echo and without waiting for
// Enter. The terminal is switched only while a key is awaited, and the exit
// guard puts its settings back after every key and on every way out (a
// return, exit(), or a signal that ends the run during the wait). Ctrl-Z
// during the wait puts them back too and takes key mode up again on
// continuing.
//
// Not a terminal (a pipe or a file): each key is one byte, and the end of
// the input counts as Escape, so a script never waits forever.
#ifndef KORVANE_TOOLKIT_KEYS_H
#define KORVANE_TOOLKIT_KEYS_H

constexpr int KEY_ESCAPE = 27;

// Standard input in key mode (no echo, no wait for Enter; Ctrl-C still
// interrupts) for as long as the object lives, under the exit guard. When
// standard input is no terminal, nothing changes.
class key_mode {
public:
    key_mode();
    ~key_mode();
    key_mode(const key_mode &) = delete;
    key_mode &operator=(const key_mode &) = delete;
    bool terminal() const { return terminal_; }

private:
    bool terminal_ = false;
};

// Waits for one key and returns it as a byte 0..255; KEY_ESCAPE for the
// Escape key and for the end of the input or a read error. A key that sends
// a sequence starting with Escape (an arrow or function key on a terminal)
// is read whole and returned as its last byte, so only Escape itself ends.
int read_key();

#endif
