// The bus as a device on one controller port sees it, rebuilt from the
// register trace of a recording back end: transactions (ATT low), the bytes
// sent in them (CMD at the falling clock edges, least significant bit
// first), the pauses after each byte, the ACK polls, and how the lines
// behaved. The wiring here is the adapter's, written down independently of
// the library's table on purpose: the simulated adapter takes its wiring
// from that table, so only a copy kept apart (this one, and the diagram in
// wiring_test.cpp) can find a wrong bit in it.
#ifndef KORVANE_TESTS_BUS_TRACE_H
#define KORVANE_TESTS_BUS_TRACE_H

#include "recording_port.h"

#include <ostream>
#include <vector>

// One byte: what went out, the ACK polls after its eighth rising edge, and
// the pauses up to the next byte or up to the closing pauses (-1000 - writes
// when the writes are no whole number of pauses).
struct traced_byte {
    int sent;
    int ack_polls;
    int pauses;
    bool operator==(const traced_byte &o) const
    {
        return sent == o.sent && ack_polls == o.ack_polls && pauses == o.pauses;
    }
};
std::ostream &operator<<(std::ostream &os, const traced_byte &b);

struct traced_transaction {
    int pauses_before = 0;    // since the previous close (or the trace's start) and the opening's own
    bool opened_right = true; // 4 pauses from ATT falling to the first byte
    std::vector<int> sent;
    std::vector<int> pauses_after;
};

struct bus_trace {
    std::vector<traced_byte> bytes; // of every transaction, in order
    std::vector<traced_transaction> transactions;
    int selects = 0;  // ATT falling edges
    int releases = 0; // ATT rising edges

    std::vector<int> cmd_at_falling_clk;    // CMD at every falling edge of CLK
    bool cmd_changed_while_clk_low = false; // CMD must change only while CLK is high
    int data_samples = 0;                   // DATA reads, one per falling edge
    int samples_while_clk_high = 0;         // of those, taken outside the low phase
};

// Decodes the trace of controller port `con_port` (1..8) at `base`, with
// pauses of `delay` writes each.
bus_trace decode_trace(const std::vector<port_access> &log, int con_port, unsigned short base, int delay);

#endif
