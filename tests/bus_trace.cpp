#include "bus_trace.h"

#include "korvane.h"

namespace {

struct lines {
    bool att, cmd, clk;
};

// Which register carries the port's outputs, and the masks of ATT, CMD, CLK.
struct outputs {
    unsigned short address;
    unsigned char att, cmd, clk;
};

outputs outputs_of(int con_port, unsigned short base)
{
    if (con_port == 8)
        return {static_cast<unsigned short>(base + 2), 0x04, KORV_PORT8_CMD_BIT, KORV_PORT8_CLK_BIT};
    static const unsigned char att[7] = {0x02, 0x02, 0x08, 0x10, 0x20, 0x40, 0x80};
    return {base, att[con_port - 1], 0x01, 0x04};
}

} // namespace

std::ostream &operator<<(std::ostream &os, const traced_byte &b)
{
    return os << "{0x" << std::hex << b.sent << std::dec << ", polls " << b.ack_polls << ", pauses " << b.pauses << "}";
}

bus_trace decode_trace(const std::vector<port_access> &log, int con_port, unsigned short base, int delay)
{
    const outputs out = outputs_of(con_port, base);
    const unsigned short data_in = static_cast<unsigned short>(base + 1);
    const unsigned short ack_in = static_cast<unsigned short>(con_port == 2 ? base + 2 : base + 1);
    bus_trace t;
    lines now{true, true, true};
    bool known = false;
    int writes = 0; // plain writes (pauses, CMD changes) since the last edge
    int bit = 0, value = 0;
    bool in_transaction = false, first_edge = false, after_byte = false;
    auto pauses = [&](int fixed) {
        int w = writes - fixed;
        return w % delay == 0 ? w / delay : -1000 - w;
    };
    auto byte_ends = [&](int fixed) { // the pauses after the last byte end here
        int p = pauses(fixed);
        t.bytes.back().pauses = p;
        if (in_transaction && !t.transactions.back().pauses_after.empty())
            t.transactions.back().pauses_after.back() = p;
        after_byte = false;
    };
    for (const port_access &a : log) {
        if (!a.write) {
            if (a.address == data_in && t.cmd_at_falling_clk.size() > static_cast<std::size_t>(t.data_samples)) {
                t.data_samples++;
                if (now.clk)
                    t.samples_while_clk_high++;
            } else if (a.address == ack_in && now.clk && after_byte) {
                t.bytes.back().ack_polls++;
            }
            continue;
        }
        if (a.address != out.address) {
            if (a.address == base) // a pause on the data register for port 8
                writes++;
            continue;
        }
        lines next{(a.value & out.att) != 0, (a.value & out.cmd) != 0, (a.value & out.clk) != 0};
        lines before = now;
        now = next;
        if (!known) { // the lines are what the first write makes them
            known = true;
            writes++;
            continue;
        }
        if (next.cmd != before.cmd && (!before.clk || !next.clk))
            t.cmd_changed_while_clk_low = true;
        if (before.att && !next.att) {
            t.selects++;
            traced_transaction tr;
            // Before: the close of the last one (ATT, CMD, CLK, 1 pause) then
            // the pauses between, then the opening (ATT, CLK, CMD, 5 pauses).
            tr.pauses_before = t.transactions.empty() ? pauses(3 + 5 * delay) : pauses(2 + delay + 3 + 5 * delay);
            t.transactions.push_back(tr);
            in_transaction = first_edge = true;
            bit = value = 0;
        } else if (!before.att && next.att) {
            t.releases++;
            if (after_byte)
                byte_ends(2 * delay); // the two pauses of the close
            in_transaction = false;
        } else if (before.clk && !next.clk) {
            t.cmd_at_falling_clk.push_back(next.cmd);
            if (bit == 0) {
                // Each byte opens with 1 pause and the CMD write of its bit 0.
                if (after_byte)
                    byte_ends(delay + 1);
                if (in_transaction && first_edge)
                    t.transactions.back().opened_right = writes == 5 * delay + 1;
                first_edge = false;
            }
            value |= next.cmd ? 1 << bit : 0;
        } else if (!before.clk && next.clk) {
            if (++bit == 8) {
                t.bytes.push_back({value, 0, 0});
                if (in_transaction) {
                    t.transactions.back().sent.push_back(value);
                    t.transactions.back().pauses_after.push_back(0);
                }
                bit = value = 0;
                after_byte = true;
            }
        } else {
            writes++;
            continue;
        }
        writes = 0;
    }
    return t;
}
