// A floor under the time of every access on a real port. The library times
// the bus in port accesses (a pause is `delay` writes of the unchanged data
// register, a clock edge one write), which the scan delays assume take about
// 1 us each, as on an ISA or LPC port; a PCIe card takes 0.3 us and at delay
// 1 would clock a card at about 310 kHz, above the 250 kHz its bus is rated
// for. So each access waits (busy, on CLOCK_MONOTONIC) until at least 1 us
// has passed since the one before began: on a 1 us port nothing is missing
// and the floor costs a clock read an access. The simulator has no pace: its
// time is its access count.
#ifndef KORVANE_PORTS_PACE_H
#define KORVANE_PORTS_PACE_H

#include <cstdint>

class port_pace {
public:
    static constexpr int64_t NS_PER_ACCESS = 1000; // one access on an ISA/LPC port

    // `clock` gives monotonic nanoseconds; tests stand in for it.
    explicit port_pace(int64_t (*clock)() = monotonic_ns) : clock_(clock) {}

    // Before every access of the port: a data or control write, any read.
    void access()
    {
        int64_t now = clock_();
        while (now < next_)
            now = clock_(); // busy: far below any sleep's grain
        next_ = now + NS_PER_ACCESS;
    }

    static int64_t monotonic_ns();

private:
    int64_t (*clock_)();
    int64_t next_ = 0; // the earliest start of the next access
};

#endif
