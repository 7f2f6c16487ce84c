/*
 * Turns monotonic clock readings into whole ticks, and the difference of two readings into a
 * card's speed figures.
 */
#include "clock.h"

#include "card_geometry.h"

#include <ctime>

namespace {
constexpr int64_t NANOSECONDS_PER_SECOND = 1000000000;
constexpr double CARD_KBYTES = card::CARD_BYTES / 1024.0; /* 128 KBytes */
} // namespace

// Whole seconds are converted exactly and only the fraction is cut: 1 s and 500000000 ns give
// 1193180 + 596590 = 1789770 ticks, while 838 ns give 0.
int64_t ticks_from_time(int64_t seconds, long nanoseconds)
{
    // nanoseconds * ticks a second stays below 1.2e15: no overflow.
    return seconds * CLOCK_TICKS_PER_SECOND + static_cast<int64_t>(nanoseconds) * CLOCK_TICKS_PER_SECOND / NANOSECONDS_PER_SECOND;
}

int64_t clock_ticks()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return ticks_from_time(static_cast<int64_t>(now.tv_sec), now.tv_nsec);
}

// 11931800 ticks are 10 seconds, so 128 KBytes make 12.8 KBytes per second.
void print_timing(std::FILE *out, int64_t elapsed)
{
    double seconds = static_cast<double>(elapsed) / static_cast<double>(CLOCK_TICKS_PER_SECOND);
    double rate = CARD_KBYTES / seconds;
    std::fprintf(out, "Time taken: %f seconds, at %f KBytes per second.\n\n", seconds, rate);
}

void print_frame_rate(std::FILE *out, int64_t elapsed)
{
    double seconds = static_cast<double>(elapsed) / static_cast<double>(CLOCK_TICKS_PER_SECOND);
    std::fprintf(out, "Frames per second: %f\n\n", card::CARD_FRAMES / seconds);
}
