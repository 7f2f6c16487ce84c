// A floor under the length of a pause on a real port.
//
// The library times the bus by counting port writes: a pause is `delay`
// writes of the unchanged data register. On an ISA or LPC port one write
// takes about 1 us, which is what the scan delays are made for; a PCIe
// parallel card takes 0.3 to 1 us, and delay 1 would then clock a card at
// over twice its rating. A real back end gives every write of its data
// register to its pace first: a run of writes that leave the register as it
// was (a pause) is made as it comes, and before the next access of any other
// kind the pace waits, on CLOCK_MONOTONIC, for whatever is missing to the
// time the run would take on a 1 us port. On such a port nothing is missing
// and the pace costs a clock read per pause.
//
// The simulator and the recording back end have no pace: their time is the
// count of accesses, and tests stay fast.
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
