// The DexDrive on a serial port: a frame back end over the same serial line
// as the microcontroller readers (serial_line.h), speaking the DexDrive's
// own protocol (dexdrive_protocol.h).
#ifndef KORVANE_PORTS_DEXDRIVE_H
#define KORVANE_PORTS_DEXDRIVE_H

#include "frame_card.h"
#include "link.h"

#include <functional>
#include <memory>
#include <string>
#include <termios.h>

struct dexdrive_settings {
    std::string device;
    int timeout_ms = 1000; // the longest wait for one answer
    int ready_ms = 3000;   // how long the start-up is tried
};

// timeout=MS, ready=MS. false when `name` is none (`known` false) or the
// value is not acceptable (`error` set).
bool dexdrive_option(dexdrive_settings &s, const std::string &name, const std::string &value, bool &known,
                     std::string &error);
// "DEVICE[,OPTION=VALUE...]", the text behind dexdrive:.
bool dexdrive_parse(const std::string &argument, dexdrive_settings &s, std::string &error);

class dexdrive_reader final : public frame_card {
public:
    ~dexdrive_reader() override;
    dexdrive_reader(const dexdrive_reader &) = delete;
    dexdrive_reader &operator=(const dexdrive_reader &) = delete;

    frame_end read_frame(int frame, unsigned char *data) override;
    frame_end write_frame(int frame, const unsigned char *data) override;
    std::string fault() const override { return fault_; }
    // "the DexDrive on /dev/ttyUSB0 (firmware 1.12)"
    std::string describe() const;
    const dexdrive_settings &settings() const { return settings_; }

    // Runs once the device is closed (the simulated drive waits there).
    std::function<void()> after_close;

private:
    friend std::unique_ptr<dexdrive_reader> dexdrive_open(const dexdrive_settings &s, std::string &error);
    dexdrive_reader(const dexdrive_settings &s, int fd) : settings_(s), fd_(fd) {}

    // Sends IAI, the command and its arguments; takes the answer's code and
    // its arguments. false with fault_ set when a transfer fails.
    bool exchange(unsigned char command, const unsigned char *arguments, std::size_t n, unsigned char &code,
                  unsigned char *answer, std::size_t answer_capacity, const char *what, int frame);
    // INIT, the handshake and the light; false with fault_ set.
    bool initialise(long long give_up);
    // Sends a frame's command again after the drive pouted, once initialised anew.
    bool pouted(unsigned char code, int frame);
    std::string who() const { return "The DexDrive on " + settings_.device; }

    dexdrive_settings settings_;
    int fd_;
    int version_ = 0;
    std::string fault_;
    bool released_ = false;
};

// Opens the device at 38400 bps, toggles RTS and raises DTR as the drive
// needs, initialises it and turns its light on. nullptr and a sentence in
// `error` on failure; the device is then put back and closed.
std::unique_ptr<dexdrive_reader> dexdrive_open(const dexdrive_settings &s, std::string &error);

std::unique_ptr<card_link> dexdrive_link(std::unique_ptr<dexdrive_reader> drive);

#endif
