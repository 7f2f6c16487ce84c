/*
 * Plays the controller's side of the serial exchange, a byte at a time. lines() notes the time and
 * hands the signals to the base class, on_byte() chooses the reply that goes out with the next
 * byte, and on_release() applies what the exchange asked for. In between, command_, length_ and
 * new_map_ hold the exchange under way, so the mode and the motor map change at its end.
 */
#include "pad.h"

#include "controller_protocol.h"

namespace {
constexpr uint8_t CMD_POLL = controller::CMD_POLL;
constexpr uint8_t CMD_CONFIG = controller::CMD_CONFIG;
constexpr uint8_t CMD_MOTORS = controller::CMD_MOTORS;
constexpr uint8_t READY = controller::READY; /* second reply of every command */
constexpr uint8_t MAP_SMALL = 0x00;   /* motor map: this poll byte drives the small motor */
constexpr uint8_t MAP_LARGE = 0x01;   /* ... the large motor */
constexpr int FIRST_DATA = 3;         /* index of the first byte that carries data both ways */
} // namespace

sim_pad::sim_pad(int slot, uint8_t id) : identity(id), slot_(slot)
{
    set_buttons(0xFFFF);
    set_sticks(0x80, 0x80, 0x80, 0x80);
    motor_map.fill(UNMAPPED);
}

void sim_pad::lines(bool att, bool cmd, bool clk, uint64_t now)
{
    // Stored before the base class runs, because on_byte and on_release read the time from now_.
    now_ = now;
    sim_serial_device::lines(att, cmd, clk, now);
}

uint8_t sim_pad::data_reply(int i) const
{
    if (i < 0 || i >= MAX_DATA)
        return 0xFF;
    switch (command_) {
    case CMD_MOTORS: return i < 6 ? motor_map[static_cast<std::size_t>(i)] : 0xFF; // the mapping so far
    case CMD_CONFIG: return config_ ? 0x00 : data[static_cast<std::size_t>(i)];    // outside: a poll
    default: return data[static_cast<std::size_t>(i)];
    }
}

sim_serial_device::reply sim_pad::on_byte(int index, uint8_t received)
{
    if (index == 0) {
        if (received != slot_)
            return silent(); // another slot, or a memory card (0x81..)
        addressed_ = true;
        if (config_ && now_ - config_since_ > config_timeout)
            config_ = false; // left alone too long: back to the pad it was
        commands.push_back({received});
        return ack(current_identity());
    }
    commands.back().push_back(received);
    if (index == 1) {
        command_ = received;
        bool known = command_ == CMD_POLL || command_ == CMD_CONFIG || (command_ == CMD_MOTORS && config_);
        if (!known)
            return silent();
        // Two bytes for each unit of the identity's low digit: 0x41 gives 2, 0x73 gives 6. With a
        // zero digit READY is the last byte.
        length_ = data_length();
        motor_driven_ = false;
        config_request_ = false;
        // Starts from the map in force, so an exchange that ends early keeps the entries it did
        // not reach.
        new_map_ = motor_map;
        return length_ > 0 ? ack(READY) : last(READY);
    }

    int j = index - FIRST_DATA; // data position of the byte just received
    if (j >= 0 && j < 6) {
        std::size_t at = static_cast<std::size_t>(j);
        if (command_ == CMD_POLL && motor_map[at] == MAP_SMALL) {
            small_motor = received;
            motor_driven_ = true;
        } else if (command_ == CMD_POLL && motor_map[at] == MAP_LARGE) {
            large_motor = received;
            motor_driven_ = true;
        } else if (command_ == CMD_CONFIG && j == 0) {
            config_request_ = true;
            config_value_ = received;
        } else if (command_ == CMD_MOTORS) {
            new_map_[at] = received;
        }
    }
    // The reply leads the received byte by one, hence 2 here and 3 in FIRST_DATA. With identity
    // 0x41, bytes 2 and 3 fetch data[0] and data[1], and byte 4 ends the exchange.
    if (index < 2 + length_)
        return ack(data_reply(index - 2));
    return silent(); // the last byte: no ACK
}

void sim_pad::on_release()
{
    if (!addressed_)
        return;
    addressed_ = false;
    std::size_t got = commands.back().size();
    if (got > FIRST_DATA - 1 && command_ == CMD_POLL) {
        polls++;
        if (motor_driven_)
            motor_log.emplace_back(small_motor, large_motor);
        advance_walk();
    }
    // Waiting for the release keeps identity and length the same throughout the exchange. A value
    // other than 0 or 1 leaves the mode alone.
    if (command_ == CMD_CONFIG && config_request_) {
        if (config_value_ == 0x01)
            config_ = true;
        else if (config_value_ == 0x00)
            config_ = false;
    }
    if (command_ == CMD_MOTORS && config_ && got > FIRST_DATA)
        motor_map = new_map_;
    if (config_)
        config_since_ = now_;
    command_ = 0;
}

void sim_pad::advance_walk()
{
    if (!walk || polls % walk != 0)
        return;
    // Step 0 gives 0xFFFE, and step 16 comes back to it.
    set_buttons(static_cast<uint16_t>(~(1u << (walk_step_ % 16))));
    walk_step_++;
}
