/*
 * Flattens CLOCK_MONOTONIC, which wall-clock changes cannot step, into one nanosecond count.
 */
#include "pace.h"

#include <ctime>

int64_t port_pace::monotonic_ns()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}
