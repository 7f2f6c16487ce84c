// A simulated PlayStation controller: answers the poll (0x42), the
// configuration mode command (0x43) and the motor mapping (0x4D) byte for
// byte as a vibration pad does, on its own address 0x01..0x04 only, with
// ACK after every byte but the last.
//
// A poll is: address -> 0xFF, 0x42 -> identity, 0x00 -> 0x5A, then one
// reply per data byte. In configuration mode the identity is 0xF3 (six
// data bytes) whatever the pad is; a pad left there falls back after about
// a second.
#ifndef KORVANE_SIM_PAD_H
#define KORVANE_SIM_PAD_H

#include "adapter.h"

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

class sim_pad : public sim_serial_device {
public:
    static constexpr int MAX_DATA = 28;
    static constexpr uint8_t CONFIG_IDENTITY = 0xF3;
    static constexpr uint8_t UNMAPPED = 0xFF;

    // A controller in multitap slot 1..4 (A..D) with identity byte `identity`
    // (0x41 digital pad, 0x73 analog pad, ...). The identity is whatever it
    // is told, valid or not: a test may want a pad that lies.
    sim_pad(int slot, uint8_t identity);

    // The data bytes of a poll: buttons (two bytes, active low: 0xFFFF is
    // nothing pressed, bit 0 of the first byte Select), then the sticks
    // (right X, right Y, left X, left Y; 0x80 is the centre), then whatever
    // the identity asks for beyond that. Only the first (identity & 0x0F) * 2
    // go out.
    std::array<uint8_t, MAX_DATA> data{};
    void set_buttons(uint16_t active_low)
    {
        data[0] = static_cast<uint8_t>(active_low & 0xFF);
        data[1] = static_cast<uint8_t>(active_low >> 8);
    }
    void set_sticks(uint8_t right_x, uint8_t right_y, uint8_t left_x, uint8_t left_y)
    {
        data[2] = right_x;
        data[3] = right_y;
        data[4] = left_x;
        data[5] = left_y;
    }

    uint8_t identity = 0;

    // Pace and behaviour, in port accesses.
    int ack_delay = 8;                 // after every byte but the last
    uint64_t config_timeout = 1000000; // idle time in configuration mode before the fall back
    // Non-zero: walks one pressed button through the sixteen, moving on
    // every `walk` polls (a wiring check that shows changes by itself).
    unsigned walk = 0;

    // What the pad has been told, for tests.
    bool in_config() const { return config_; }
    std::array<uint8_t, 6> motor_map{};   // per poll byte 4..9: 0x00 small motor, 0x01 large, 0xFF none
    uint8_t small_motor = 0;              // last value of the mapped poll bytes
    uint8_t large_motor = 0;
    std::vector<std::pair<uint8_t, uint8_t>> motor_log; // (small, large) after each poll that drove a motor
    unsigned long polls = 0;              // 0x42 exchanges with this pad that reached the data
    std::vector<std::vector<uint8_t>> commands; // every exchange addressed to this pad, bytes as received

    void lines(bool att, bool cmd, bool clk, uint64_t now) override;

protected:
    reply on_byte(int index, uint8_t received) override;
    void on_release() override;

private:
    reply ack(uint8_t next) const { return {next, ack_delay, true}; }
    uint8_t current_identity() const { return config_ ? CONFIG_IDENTITY : identity; }
    int data_length() const { return (current_identity() & 0x0F) * 2; }
    uint8_t data_reply(int i) const;
    void advance_walk();

    int slot_;
    uint64_t now_ = 0;
    uint64_t config_since_ = 0;
    bool config_ = false;
    bool addressed_ = false;
    uint8_t command_ = 0;
    int length_ = 0;       // data bytes of the exchange under way
    bool motor_driven_ = false;
    bool config_request_ = false;
    uint8_t config_value_ = 0;
    std::array<uint8_t, 6> new_map_{};
    unsigned walk_step_ = 0;
};

#endif
