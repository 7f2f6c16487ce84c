// The timing clock of kvtime: 1193180 ticks a second, the rate of the PC's
// programmable interval timer, read from the system's monotonic clock so
// that it never goes backwards while the card is read.
#ifndef KORVANE_TOOLKIT_CLOCK_H
#define KORVANE_TOOLKIT_CLOCK_H

#include <cstdint>
#include <cstdio>

constexpr int64_t CLOCK_TICKS_PER_SECOND = 1193180;

// Ticks since some fixed moment (CLOCK_MONOTONIC), for differences only.
int64_t clock_ticks();

// A monotonic reading of `seconds` and `nanoseconds` (0..999999999) in ticks,
// rounded down.
int64_t ticks_from_time(int64_t seconds, long nanoseconds);

// "Time taken: %f seconds, at %f KBytes per second.\n\n" for a whole card
// (128 KBytes) read in `elapsed` ticks.
void print_timing(std::FILE *out, int64_t elapsed);

// "Frames per second: %f\n\n" for a whole card (1024 frames) read in
// `elapsed` ticks.
void print_frame_rate(std::FILE *out, int64_t elapsed);

#endif
