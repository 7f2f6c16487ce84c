// A memory card reader on a serial port (a microcontroller board on USB
// serial, /dev/ttyACM0 or /dev/ttyUSB0): a frame back end. The reader moves
// whole frames itself, so the library's bus code is not involved; see
// serial_protocol.h for what goes over the line.
#ifndef KORVANE_PORTS_SERIAL_H
#define KORVANE_PORTS_SERIAL_H

#include "frame_card.h"
#include "link.h"
#include "pocketstation.h"
#include "serial_protocol.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <termios.h>

struct serial_settings {
    std::string device;
    int baud = 0;                     // 115200 or 38400; 0: 115200, then 38400 when the identifier does not come
    bool pace = true;                 // writes paced for the firmware's receive buffer (pace=0: one burst)
    int timeout_ms = 1000;            // the longest wait for one answer
    int ready_ms = reader::READY_MS;  // how long the identifier is retried after the open
};

// Reads NAME=VALUE, one of baud=115200|38400, timeout=MS, ready=MS, pace=0|1, into
// `s`. false when `name` is none of them; `error` gets a sentence when it is
// one but the value is not acceptable.
bool serial_option(serial_settings &s, const std::string &name, const std::string &value, bool &known,
                   std::string &error);

// "DEVICE[,OPTION=VALUE...]", the text behind serial:. false and a sentence
// in `error` when it is malformed.
bool serial_parse(const std::string &argument, serial_settings &s, std::string &error);

// The host's time on the line: the reader's pauses, and when it sends and
// waits. A real line keeps the monotonic clock and sleeps through the
// pauses. The simulated reader's model keeps the time the host would see
// and is told of every byte, pause and wait, so its firmware takes each byte
// in when the host sent it, however late a busy machine runs either side.
// Every write and wait on the line goes through it (serial_reader's send()
// and take()).
class serial_clock {
public:
    virtual ~serial_clock();
    virtual long long now_us();                   // microseconds, CLOCK_MONOTONIC
    virtual void sleep_until_us(long long when);
    virtual void sending(std::size_t bytes, int baud); // `bytes` go on the line at `baud` now
    virtual void awaiting(long long wait_us);     // the host now waits up to `wait_us` for an answer
    virtual void answer_over(bool whole);         // and the answer came whole, or the wait ran out
};

// The reader's frames, and with firmware 0.8 or newer the commands of a
// PocketStation in its slot (serial_pocketstation.cpp).
class serial_reader : public frame_card, public pocketstation_port {
public:
    ~serial_reader() override;
    serial_reader(const serial_reader &) = delete;
    serial_reader &operator=(const serial_reader &) = delete;

    frame_end read_frame(int frame, unsigned char *data) override;
    frame_end write_frame(int frame, const unsigned char *data) override;
    std::string fault() const override { return fault_; }

    std::string refusal() const override;
    bool information(unsigned char *info) override;
    bool bios_part(int part, unsigned char *data) override;
    bool set_clock(const unsigned char *clock) override;

    // "the card reader on /dev/ttyACM0 (firmware 0.7, 115200 bps)"; the
    // speed found says so when 115200 went unanswered, and firmware before
    // 0.6 gets a warning about its writes.
    std::string describe() const;
    const serial_settings &settings() const { return settings_; }
    int firmware_version() const { return version_; }

    // Runs once the device is closed (the simulated reader waits there for
    // its firmware to end).
    std::function<void()> after_close;

private:
    friend std::unique_ptr<serial_reader> serial_open(const serial_settings &s, std::string &error,
                                                      std::unique_ptr<serial_clock> clock);
    serial_reader(const serial_settings &s, int fd, std::unique_ptr<serial_clock> clock);

    // Puts the device's terminal settings back as they were at the open
    // and lets go of its exclusive claim; once only. (On a signal or exit()
    // the exit guard puts the settings back.)
    void restore();
    // Sends the request (its first `head` bytes, then a pause the firmware
    // needs, then the rest; head 0: all at once) and takes the answer.
    bool exchange(const unsigned char *request, std::size_t request_bytes, std::size_t head, unsigned char *answer,
                  std::size_t answer_bytes, const char *what, int frame);
    bool set_speed(int baud, std::string &error);
    // A PocketStation command's request, sent when the firmware looks for
    // the next command; and `n` bytes of its answer, `before` of `whole`
    // having come already. false and fault_ set (`what` names the command).
    bool pocket_send(const unsigned char *request, std::size_t n, const std::string &what);
    bool pocket_take(unsigned char *buf, std::size_t n, std::size_t before, std::size_t whole,
                     const std::string &what);
    // The line's writes and reads, told to the clock: `n` bytes sent before
    // `deadline` (now_ms), or up to `n` taken within `wait_ms`; false or how
    // many came, and `err` as write_exact()/read_exact() give it.
    bool send(const unsigned char *buf, std::size_t n, long long deadline, int &err);
    std::size_t take(unsigned char *buf, std::size_t n, long long wait_ms, int &err);
    bool wait_for_identifier(std::string &error);

    serial_settings settings_;
    int fd_;
    int version_ = -1;
    bool speed_found_ = false;   // no speed was given: 115200 was tried first
    termios raw_{};
    std::unique_ptr<serial_clock> clock_;
    long long answered_us_ = 0;  // when the last answer was complete (clock_)
    std::string fault_;
    bool restored_ = false;
};

// Opens the device (O_NOCTTY), claims it (TIOCEXCL and flock), sets raw 8N1
// at the chosen speed, waits for the board to come out of its reset by
// retrying the identifier, checks it and reads the firmware version.
// nullptr and a sentence in `error` (what failed, what to check) on failure;
// the device is then put back and closed. `clock`: the line's time (none:
// the monotonic clock).
std::unique_ptr<serial_reader> serial_open(const serial_settings &s, std::string &error,
                                           std::unique_ptr<serial_clock> clock = nullptr);

// The link to an opened reader (nullptr for none), described by it in the echo.
std::unique_ptr<card_link> serial_link(std::unique_ptr<serial_reader> reader);

#endif
