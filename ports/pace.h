// A floor under the length of a pause on a real port. The library times
// the bus in port writes (a pause is `delay` writes of the unchanged data
// register), which the scan delays assume take about 1 us each, as on an ISA
// or LPC port; a PCIe card writes up to three times faster and would clock
// a card beyond its rating. So before any other access after such a run of
// writes, the pace waits (CLOCK_MONOTONIC) for what the run lacks against
// 1 us a write. The simulator has no pace: its time is its access count.
#ifndef KORVANE_PORTS_PACE_H
#define KORVANE_PORTS_PACE_H

#include <cstdint>

class port_pace {
public:
    static constexpr int64_t NS_PER_WRITE = 1000; // one write on an ISA/LPC port

    // `clock` gives monotonic nanoseconds; tests stand in for it.
    explicit port_pace(int64_t (*clock)() = monotonic_ns) : clock_(clock) {}

    // Before a write of `value` to the data register.
    void data_write(unsigned char value)
    {
        if (known_ && value == data_) {
            if (run_++ == 0)
                run_start_ = clock_();
            return;
        }
        finish_run();
        known_ = true;
        data_ = value;
    }
    // Before any other access: a control write, a status or control read.
    void other_access() { finish_run(); }

    static int64_t monotonic_ns();

private:
    // The pause that just ended lasts at least run_ writes of a 1 us port.
    void finish_run();

    int64_t (*clock_)();
    bool known_ = false; // data_ holds what the register was last set to
    unsigned char data_ = 0;
    int run_ = 0;        // unchanged writes in a row so far
    int64_t run_start_ = 0;
};

#endif
