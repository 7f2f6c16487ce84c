// The serial line of a card reader on USB serial, shared by the readers'
// back ends: the open (no controlling terminal, an exclusive claim, raw
// 8N1, the exit guard that puts the device's settings back on every way
// out), timed reads and writes; the words their messages use come from
// answer_text.h.
#ifndef KORVANE_PORTS_SERIAL_LINE_H
#define KORVANE_PORTS_SERIAL_LINE_H

#include "answer_text.h"

#include <cstddef>
#include <string>
#include <termios.h>

long long now_us(); // CLOCK_MONOTONIC
long long now_ms();
void sleep_until_us(long long when);

// Waits until `fd` is ready for `events` or `deadline` (now_ms) passes:
// 1 ready, 0 timed out, -1 failed (errno set; EIO for a device that went away).
int wait_ready(int fd, short events, long long deadline);
// Reads up to `n` bytes before `deadline`; returns how many arrived. `err`
// gets errno when the device failed (0 when it only went quiet).
std::size_t read_exact(int fd, unsigned char *buf, std::size_t n, long long deadline, int &err);
bool write_exact(int fd, const unsigned char *buf, std::size_t n, long long deadline, int &err);


// Opens `device` for a reader (form: "serial:", example: "serial:/dev/ttyACM0"
// for the messages), claims it (TIOCEXCL and flock), sets it raw 8N1 at
// `speed` under the exit guard. `saved` gets the device's own settings, `raw`
// those set. The descriptor, or -1 and a sentence in `error` (what failed,
// what to check); the device is then put back and closed.
int serial_line_open(const std::string &device, speed_t speed, const char *form, const char *example,
                     termios &saved, termios &raw, std::string &error);
// Puts the settings of the open back and lets go of the claim (once; the
// descriptor stays open).
void serial_line_release(int fd);

#endif
