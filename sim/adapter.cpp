#include "adapter.h"

#include <cstdio>

sim_device::~sim_device() = default; // out of line: the virtual table in this one file

namespace {

using port_lines::line;
using port_lines::REG_CONTROL;
using port_lines::REG_DATA;
using port_lines::REG_STATUS;
using port_lines::wiring_of;

// The bit a line puts on the output register `reg` (0 for a line elsewhere).
unsigned char bit_on(const line &l, int reg) { return l.reg == reg ? l.bit : 0; }

// The outputs of a controller port on register `reg`.
unsigned char outputs_on(int con_port, int reg)
{
    const port_lines::port_wiring &w = wiring_of(con_port);
    return static_cast<unsigned char>(bit_on(w.att, reg) | bit_on(w.cmd, reg) | bit_on(w.clk, reg));
}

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
    const port_lines::port_wiring &w = wiring_of(con_port);
    const unsigned char control = control_lines();
    auto level = [&](const line &l) { return ((l.reg == REG_CONTROL ? control : data_) & l.bit) != 0; };
    device.lines(level(w.att), level(w.cmd), level(w.clk), now_);
}

void sim_adapter::drive_changed(unsigned char data_changed, unsigned char control_changed)
{
    for (const plugged &p : plugged_)
        if ((data_changed & outputs_on(p.con_port, REG_DATA)) || (control_changed & outputs_on(p.con_port, REG_CONTROL)))
            drive(p.con_port, *p.device);
}

void sim_adapter::out(unsigned short address, unsigned char value)
{
    now_++;
    if (address == base_ + REG_DATA) {
        unsigned char changed = data_ ^ value;
        if (!changed)
            return; // a pause: time passes, no line moves
        data_ = value;
        drive_changed(changed, 0);
    } else if (address == base_ + REG_CONTROL) {
        unsigned char changed = control_ ^ value;
        control_ = value;
        if (changed)
            drive_changed(0, changed);
    }
}

unsigned char sim_adapter::inputs_low(int reg) const
{
    // Inputs are pulled up: a line reads 1 unless some device pulls it low.
    unsigned char low = 0;
    for (const plugged &p : plugged_) {
        const port_lines::port_wiring &w = wiring_of(p.con_port);
        if (w.dat.reg == reg && p.device->data_low(now_))
            low |= w.dat.bit;
        if (w.ack.reg == reg && p.device->ack_low(now_))
            low |= w.ack.bit;
    }
    return low;
}

unsigned char sim_adapter::in(unsigned short address)
{
    now_++;
    if (address == base_ + REG_DATA)
        return data_;
    if (address == base_ + REG_STATUS)
        return static_cast<unsigned char>(0xFF & ~inputs_low(REG_STATUS));
    if (address == base_ + REG_CONTROL) {
        // An input on the control register (port 2's ACK, on nAutoFeed, pin
        // 14) is open collector: the port pulls the pin low while the bit is
        // 1 and otherwise leaves it to the adapter, which drives it with the
        // inverse of the line (inverters) or the line itself (straight; the
        // line is pulled up while no device pulls it low). The register bit
        // reads the inverse of the pin.
        const unsigned char low = inputs_low(REG_CONTROL);
        unsigned char control = control_;
        for (unsigned char bit = 1; bit; bit = static_cast<unsigned char>(bit << 1)) {
            if (!(port_lines::CONTROL_INPUTS & bit))
                continue;
            bool driven_high = wiring_ == sim_wiring::inverters ? (low & bit) != 0 : (low & bit) == 0;
            bool pin_high = !(control_ & bit) && driven_high;
            control = pin_high ? static_cast<unsigned char>(control & ~bit) : static_cast<unsigned char>(control | bit);
        }
        return control;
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
