// The simulated adapter: a port back end that turns register writes into the
// ATT, CMD and CLK lines of the eight controller ports, and answers status
// and control reads from the devices plugged into those ports, after the
// library's own wiring table (port_lines.h): the adapter the library drives
// is the one simulated, by construction.
//
// It models the pins of a real PC port: control bits 0x01, 0x02 and 0x08
// reach their pins inverted (port_lines.h). The adapter it models by default
// has one inverter on each of those lines, so the lines carry the register
// levels; a straight-wired one passes the pins through as they are, and
// then port 8's CMD and CLK, and port 2's ACK, come out inverted.
//
// Time is the number of port accesses made so far: at about 1 us per access
// on a real parallel port it is also a rough measure of microseconds.
#ifndef KORVANE_SIM_ADAPTER_H
#define KORVANE_SIM_ADAPTER_H

#include "korvane.h"
#include "port_lines.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// Something plugged into a controller port. It sees only lines, never bytes.
class sim_device {
public:
    virtual ~sim_device();
    // Called whenever a line of the device's controller port changes; true is
    // the level 1 (released). `now` is the access count.
    virtual void lines(bool att, bool cmd, bool clk, uint64_t now) = 0;
    // Open-collector outputs: true while the device pulls the line low.
    virtual bool data_low(uint64_t now) const = 0;
    virtual bool ack_low(uint64_t now) const = 0;
};

// How the adapter joins the port's inverted control pins to the bus.
enum class sim_wiring {
    inverters, // one inverter on each of pins 1, 14 and 17: lines = register levels
    straight,  // wires only: port 8's CMD and CLK and port 2's ACK inverted
};

class sim_adapter : public korv_port {
public:
    explicit sim_adapter(int lpt_base, sim_wiring wiring = sim_wiring::inverters);

    // Plugs a device into controller port 1..8; the adapter keeps it.
    template <class Device, class... Args> Device &emplace(int con_port, Args &&...args)
    {
        return adopt(con_port, std::make_unique<Device>(std::forward<Args>(args)...));
    }
    template <class Device> Device &adopt(int con_port, std::unique_ptr<Device> device)
    {
        Device &ref = *device;
        owned_.push_back(std::move(device));
        attach(con_port, ref);
        return ref;
    }
    // Plugs a device that the caller keeps alive for the adapter's life.
    void attach(int con_port, sim_device &device);

    void out(unsigned short address, unsigned char value) override;
    unsigned char in(unsigned short address) override;

    uint64_t now() const { return now_; }
    // The values last written to the data and control registers.
    unsigned char data_register() const { return data_; }
    unsigned char control_register() const { return control_; }

private:
    struct plugged {
        int con_port;
        sim_device *device;
    };
    void drive(int con_port, sim_device &device);
    void drive_changed(unsigned char data_changed, unsigned char control_changed);
    // Port 8's outputs as its lines carry them, past the adapter's wiring.
    unsigned char control_lines() const;
    // The input bits of register `reg` that some plugged device pulls low.
    unsigned char inputs_low(int reg) const;

    unsigned short base_;
    sim_wiring wiring_;
    unsigned char data_ = port_lines::DATA_RELEASED; // every output of ports 1..7 released
    unsigned char control_ = port_lines::CONTROL_RELEASED; // port 8 released: ATT, CMD and CLK at 1
    uint64_t now_ = 0;
    std::vector<plugged> plugged_;
    std::vector<std::unique_ptr<sim_device>> owned_;
};

// Faults a device can be told to make, drawn from a fixed seed so that a
// run can be repeated exactly. Rates are in parts per million.
struct sim_faults {
    uint32_t seed = 1;
    uint32_t flip_ppm = 0;      // each DATA bit the device drives comes out inverted
    uint32_t drop_ack_ppm = 0;  // an ACK pulse that never comes
    uint64_t pull_after = 0;    // bytes after which the device is pulled out; 0: never
    std::string log_path;       // where each fault is noted, one line each; empty: nowhere
};

// The serial side of a PlayStation device: shifts a byte in on CMD and one
// out on DATA, least significant bit first; DATA changes on the falling
// clock edge and CMD is taken on the rising edge. After each byte the
// device decides its next reply and whether (and when) to pulse ACK.
// ATT high ends the exchange.
class sim_serial_device : public sim_device {
public:
    void lines(bool att, bool cmd, bool clk, uint64_t now) override;
    bool data_low(uint64_t) const override { return data_low_; }
    bool ack_low(uint64_t now) const override { return now >= ack_from_ && now < ack_to_; }

    void set_faults(const sim_faults &faults);

protected:
    // True with the given chance, from the fault seed.
    bool chance(uint32_t ppm);
    // Notes an injected fault in the log, if there is one.
    void note_fault(const char *what, long detail) const;

    struct reply {
        uint8_t next;       // shifted out during the next byte
        int ack_delay;      // accesses until ACK falls; negative: no ACK
        bool stay = true;   // false: the device falls silent until ATT rises
    };
    static reply last(uint8_t next = 0xFF) { return {next, -1, true}; }
    static reply silent() { return {0xFF, -1, false}; }

    // A byte has been received; `index` counts from 0, the address byte.
    virtual reply on_byte(int index, uint8_t received) = 0;
    // ATT rose: the exchange is over, whatever state it was in.
    virtual void on_release() {}

    int ack_width = 3; // accesses that ACK stays low

private:
    bool selected_ = false;
    bool active_ = false;
    bool clk_ = true;
    bool data_low_ = false;
    int bit_ = 0;
    int index_ = 0;
    uint8_t in_ = 0;
    uint8_t out_ = 0xFF;
    uint64_t ack_from_ = 0;
    uint64_t ack_to_ = 0;
    sim_faults faults_;
    uint64_t rng_ = 0x9E3779B97F4A7C16ull; // never 0: xorshift would stay there
    uint64_t bytes_ = 0;
    bool pulled_ = false;
};

#endif
