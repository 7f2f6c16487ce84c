#include "pace.h"

#include <ctime>

int64_t port_pace::monotonic_ns()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void port_pace::finish_run()
{
    if (run_ == 0)
        return;
    int64_t until = run_start_ + run_ * NS_PER_WRITE;
    run_ = 0;
    while (clock_() < until) {
        // busy: a pause is a few microseconds, far below any sleep's grain
    }
}
