#include "adapter.h"

#include <cstdio>

sim_device::~sim_device() = default; // out of line: the virtual table in this one file

namespace {

// Data register outputs.
constexpr unsigned char D_CMD = 0x01;   /* D0, CMD of ports 1..7 */
constexpr unsigned char D_CLK = 0x04;   /* D2, CLK of ports 1..7 */
constexpr unsigned char att_bit[9] = {
    0,
    0x02, /* D1, ATT of ports 1 and 2 */
    0x02,
    0x08, /* D3, port 3 */
    0x10, /* D4, port 4 */
    0x20, /* D5, port 5 */
    0x40, /* D6, port 6 */
    0x80, /* D7, port 7 */
    port_lines::CONTROL_ATT_8, /* control nInit, port 8 */
};

// Inputs, pulled up: a line reads 1 unless some device pulls it low.
constexpr unsigned char S_DATA = 0x40;   /* status nAck: DATA of ports 1, 3..8 */
constexpr unsigned char S_SELECT = 0x10; /* status Select: DATA of port 2, ACK of port 8 */
constexpr unsigned char S_ACK = 0x20;    /* status PaperOut: ACK of ports 1, 3..7 */
constexpr unsigned char C_ACK_2 = port_lines::CONTROL_ACK_2; /* control nAutoFeed: ACK of port 2 */

} // namespace

sim_adapter::sim_adapter(int lpt_base, sim_wiring wiring)
    : base_(static_cast<unsigned short>(lpt_base)), wiring_(wiring)
{
}

unsigned char sim_adapter::control_lines() const
{
    unsigned char pins = control_ ^ port_lines::CONTROL_INVERTED;
    return wiring_ == sim_wiring::inverters ? static_cast<unsigned char>(pins ^ port_lines::CONTROL_INVERTED) : pins;
}

void sim_adapter::attach(int con_port, sim_device &device)
{
    plugged_.push_back({con_port, &device});
    drive(con_port, device);
}

void sim_adapter::drive(int con_port, sim_device &device)
{
    if (con_port == 8) {
        unsigned char lines = control_lines();
        device.lines(lines & att_bit[8], lines & KORV_PORT8_CMD_BIT, lines & KORV_PORT8_CLK_BIT, now_);
    } else {
        device.lines(data_ & att_bit[con_port], data_ & D_CMD, data_ & D_CLK, now_);
    }
}

void sim_adapter::drive_changed(unsigned char data_changed, unsigned char control_changed)
{
    for (const plugged &p : plugged_) {
        bool changed = p.con_port == 8
            ? (control_changed & (att_bit[8] | KORV_PORT8_CMD_BIT | KORV_PORT8_CLK_BIT)) != 0
            : (data_changed & (att_bit[p.con_port] | D_CMD | D_CLK)) != 0;
        if (changed)
            drive(p.con_port, *p.device);
    }
}

void sim_adapter::out(unsigned short address, unsigned char value)
{
    now_++;
    if (address == base_) {
        unsigned char changed = data_ ^ value;
        if (!changed)
            return; // a pause: time passes, no line moves
        data_ = value;
        drive_changed(changed, 0);
    } else if (address == base_ + 2) {
        unsigned char changed = control_ ^ value;
        control_ = value;
        if (changed)
            drive_changed(0, changed);
    }
}

unsigned char sim_adapter::in(unsigned short address)
{
    now_++;
    if (address == base_)
        return data_;
    if (address == base_ + 1) {
        unsigned char status = 0xFF;
        for (const plugged &p : plugged_) {
            if (p.device->data_low(now_))
                status &= static_cast<unsigned char>(~(p.con_port == 2 ? S_SELECT : S_DATA));
            if (p.con_port != 2 && p.device->ack_low(now_))
                status &= static_cast<unsigned char>(~(p.con_port == 8 ? S_SELECT : S_ACK));
        }
        return status;
    }
    if (address == base_ + 2) {
        // Pin 14 is open collector: the port pulls it low while nAutoFeed is
        // 1 and otherwise leaves it to the adapter, which drives it with the
        // inverse of port 2's ACK line (inverters) or the line itself
        // (straight; the line is pulled up while no device pulls it low).
        // The register bit reads the inverse of the pin.
        bool ack_low = false;
        for (const plugged &p : plugged_)
            if (p.con_port == 2 && p.device->ack_low(now_))
                ack_low = true;
        bool driven_high = wiring_ == sim_wiring::inverters ? ack_low : !ack_low;
        bool pin_high = !(control_ & C_ACK_2) && driven_high;
        unsigned char control = static_cast<unsigned char>(control_ & ~C_ACK_2);
        return pin_high ? control : static_cast<unsigned char>(control | C_ACK_2);
    }
    return 0xFF;
}

void sim_serial_device::lines(bool att, bool cmd, bool clk, uint64_t now)
{
    bool falling = clk_ && !clk;
    bool rising = !clk_ && clk;
    clk_ = clk;

    if (att) {
        if (selected_) {
            selected_ = false;
            active_ = false;
            data_low_ = false;
            ack_from_ = ack_to_ = 0;
            on_release();
        }
        return;
    }
    if (!selected_) {
        selected_ = true;
        active_ = !pulled_;
        bit_ = 0;
        index_ = 0;
        in_ = 0;
        out_ = 0xFF; // nothing to say during the address byte
        return;
    }
    if (!active_)
        return;
    if (falling) {
        data_low_ = ((out_ >> bit_) & 1) == 0;
        if (faults_.flip_ppm && chance(faults_.flip_ppm)) {
            data_low_ = !data_low_;
            note_fault("flip", index_);
        }
    } else if (rising) {
        if (cmd)
            in_ |= static_cast<uint8_t>(1 << bit_);
        if (++bit_ == 8) {
            reply r = on_byte(index_++, in_);
            bit_ = 0;
            in_ = 0;
            out_ = r.next;
            data_low_ = false;
            if (r.ack_delay >= 0 && faults_.drop_ack_ppm && chance(faults_.drop_ack_ppm)) {
                note_fault("drop-ack", index_ - 1);
            } else if (r.ack_delay >= 0) {
                ack_from_ = now + static_cast<uint64_t>(r.ack_delay);
                ack_to_ = ack_from_ + static_cast<uint64_t>(ack_width);
            }
            if (!r.stay)
                active_ = false;
            if (faults_.pull_after && ++bytes_ >= faults_.pull_after && !pulled_) {
                pulled_ = true; // gone: no DATA, no ACK, from now on
                active_ = false;
                ack_from_ = ack_to_ = 0;
                note_fault("pull", index_ - 1);
            }
        }
    }
}

void sim_serial_device::set_faults(const sim_faults &faults)
{
    faults_ = faults;
    rng_ = faults.seed * 0x9E3779B97F4A7C15ull + 1;
}

bool sim_serial_device::chance(uint32_t ppm)
{
    // xorshift64*: small, fast, the same everywhere.
    rng_ ^= rng_ >> 12;
    rng_ ^= rng_ << 25;
    rng_ ^= rng_ >> 27;
    uint64_t r = rng_ * 0x2545F4914F6CDD1Dull;
    return (r >> 32) % 1000000u < ppm;
}

void sim_serial_device::note_fault(const char *what, long detail) const
{
    if (faults_.log_path.empty())
        return;
    if (FILE *f = std::fopen(faults_.log_path.c_str(), "a")) {
        std::fprintf(f, "%s %ld\n", what, detail);
        std::fclose(f);
    }
}
