#include "dexdrive.h"

#include "card_protocol.h"
#include "dexdrive_protocol.h"
#include "serial_line.h"
#include "option_fields.h"
#include "whole_number.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

constexpr int LINE_PIN_MS = 300; /* RTS off, then on, before the start-up */

// How many bytes follow an answer's code.
std::size_t arguments_of(unsigned char code)
{
    switch (code) {
    case dexdrive::ID: return dexdrive::ID_ARGUMENT_BYTES;
    case dexdrive::DATA: return dexdrive::DATA_ARGUMENT_BYTES;
    case dexdrive::CARD: return 1;
    default: return 0;
    }
}

const char *answer_name(unsigned char code)
{
    switch (code) {
    case dexdrive::POUT: return "POUT (not initialised)";
    case dexdrive::ERROR: return "ERROR";
    case dexdrive::NOCARD: return "NOCARD";
    case dexdrive::CARD: return "CARD";
    case dexdrive::WRITE_OK: return "WRITE_OK";
    case dexdrive::WRITE_SAME: return "WRITE_SAME";
    case dexdrive::WAIT: return "WAIT";
    case dexdrive::ID: return "ID";
    case dexdrive::DATA: return "DATA";
    default: return nullptr;
    }
}

std::string answer_text(unsigned char code)
{
    const char *name = answer_name(code);
    return name ? std::string(name) : hex_byte(code);
}

// Pulses RTS and raises DTR as hosts in common use do (some drives take
// their power from DTR). A line without modem pins (a pseudo-terminal) has
// nothing to wait for.
void wake(int fd)
{
    int rts = TIOCM_RTS, dtr = TIOCM_DTR;
    if (ioctl(fd, TIOCMBIC, &rts) != 0)
        return;
    sleep_until_us(now_us() + LINE_PIN_MS * 1000LL);
    ioctl(fd, TIOCMBIS, &rts);
    ioctl(fd, TIOCMBIS, &dtr);
    sleep_until_us(now_us() + LINE_PIN_MS * 1000LL);
}

} // namespace

bool dexdrive_option(dexdrive_settings &s, const std::string &name, const std::string &value, bool &known,
                     std::string &error)
{
    known = name == "timeout" || name == "ready";
    if (!known)
        return true;
    long long n = 0;
    if (!whole_number(value, 1, 60000, n)) {
        error = "The DexDrive option '" + name + "=" + value + "' takes milliseconds, 1..60000.";
        return false;
    }
    (name == "timeout" ? s.timeout_ms : s.ready_ms) = static_cast<int>(n);
    return true;
}

bool dexdrive_parse(const std::string &argument, dexdrive_settings &s, std::string &error)
{
    std::size_t comma = argument.find(',');
    s.device = argument.substr(0, comma);
    if (s.device.empty()) {
        error = "KORVANE_PORT=dexdrive: names no device; give the drive's, e.g. dexdrive:/dev/ttyUSB0.";
        return false;
    }
    return comma == std::string::npos ||
           device_options(argument, comma + 1, "DexDrive", "timeout, ready",
                          [&](const std::string &name, const std::string &value, bool &known, std::string &err) {
                              return dexdrive_option(s, name, value, known, err);
                          },
                          error);
}

dexdrive_reader::~dexdrive_reader()
{
    if (!released_) {
        // The light off, for the drive's owner to see it is done.
        const unsigned char off[] = {0x49, 0x41, 0x49, dexdrive::CMD_LIGHT, 0};
        int err = 0;
        write_exact(fd_, off, sizeof off, now_ms() + 100, err);
        serial_line_release(fd_);
    }
    close(fd_);
    if (after_close)
        after_close();
}

std::string dexdrive_reader::describe() const
{
    char version[16];
    std::snprintf(version, sizeof version, "%d.%d%d", version_ >> 6, (version_ >> 2) & 0x0F, version_ & 0x03);
    return "the DexDrive on " + settings_.device + " (firmware " + version + ")";
}

bool dexdrive_reader::exchange(unsigned char command, const unsigned char *arguments, std::size_t n,
                               unsigned char &code, unsigned char *answer, std::size_t answer_capacity,
                               const char *what, int frame)
{
    const std::string which = frame >= 0 ? " for frame " + std::to_string(frame) : "";
    fault_.clear();
    tcflush(fd_, TCIFLUSH); // a late answer to an earlier request must not pass for this one
    unsigned char request[dexdrive::PREFIX_BYTES + 1 + dexdrive::WRITE_ARGUMENT_BYTES];
    std::memcpy(request, dexdrive::PREFIX, dexdrive::PREFIX_BYTES);
    request[dexdrive::PREFIX_BYTES] = command;
    if (n)
        std::memcpy(request + dexdrive::PREFIX_BYTES + 1, arguments, n);
    int err = 0;
    if (!write_exact(fd_, request, dexdrive::PREFIX_BYTES + 1 + n, now_ms() + settings_.timeout_ms, err)) {
        fault_ = who() + " took no " + what + " request" + which + " within " + seconds(settings_.timeout_ms) +
                 (err == ETIMEDOUT ? std::string() : ": " + std::string(std::strerror(err))) +
                 "; check that it is still plugged in.";
        return false;
    }
    unsigned char head[dexdrive::PREFIX_BYTES + 1];
    std::size_t got = read_exact(fd_, head, sizeof head, now_ms() + settings_.timeout_ms, err);
    if (got == sizeof head && std::memcmp(head, dexdrive::PREFIX, dexdrive::PREFIX_BYTES) == 0) {
        code = head[dexdrive::PREFIX_BYTES];
        std::size_t more = arguments_of(code);
        if (more > answer_capacity)
            more = answer_capacity;
        got = read_exact(fd_, answer, more, now_ms() + settings_.timeout_ms, err);
        if (got == more)
            return true;
        fault_ = who() + " sent " + std::to_string(got) + " of the " + std::to_string(more) + " bytes of its " +
                 answer_text(code) + " answer" + which + " and then nothing; check the cable.";
        return false;
    }
    if (err)
        fault_ = "Reading from " + settings_.device + " failed" + which + ": " + std::strerror(err) +
                 "; the drive was unplugged or went away.";
    else if (got == 0)
        fault_ = who() + " did not answer the " + what + " request" + which + " within " +
                 seconds(settings_.timeout_ms) + "; check its cable and power, unplug it and plug it in again.";
    else
        fault_ = who() + " answered " + shown(head, got) + " to the " + what + " request" + which +
                 " where its answers start with 'IAI'; check that it is a DexDrive (38400 bps).";
    return false;
}

bool dexdrive_reader::initialise(long long give_up)
{
    unsigned char code = 0, id[dexdrive::ID_ARGUMENT_BYTES] = {};
    const unsigned char init[dexdrive::INIT_ARGUMENT_BYTES] = {};
    const unsigned char on = 1;
    for (;;) {
        if (exchange(dexdrive::CMD_INIT, init, sizeof init, code, id, sizeof id, "start-up", -1) &&
            code == dexdrive::ID) {
            if (std::memcmp(id + 1, "PSX", 3) != 0) {
                fault_ = who() + " is not a PlayStation DexDrive: it names itself " + shown(id + 1, 3) + ".";
                return false;
            }
            version_ = id[4];
            // The handshake at once (the PSX model answers it with ERROR),
            // then the light on, which a drive that took the start-up
            // answers with its last answer's code again, and one that did
            // not with POUT.
            if (!exchange(dexdrive::CMD_MAGIC_HANDSHAKE, nullptr, 0, code, id, 0, "handshake", -1) ||
                !exchange(dexdrive::CMD_LIGHT, &on, 1, code, id, 0, "light", -1))
                return false;
            if (code != dexdrive::POUT) {
                fault_.clear();
                return true;
            }
            fault_ = who() + " answered POUT (not initialised) after its start-up and handshake; unplug it and "
                     "plug it in again.";
        } else if (fault_.empty()) { // an answer, but not the ID: the drive is still starting, or pouts
            fault_ = who() + " answered " + answer_text(code) + " to its start-up (INIT) where ID belongs; "
                     "unplug it and plug it in again.";
        }
        if (now_ms() >= give_up)
            return false;
        sleep_until_us(now_us() + 100000);
    }
}

bool dexdrive_reader::pouted(unsigned char code, int frame)
{
    if (code != dexdrive::POUT)
        return false;
    // The drive forgot its start-up (it was reset, or lost the handshake): once more.
    if (!initialise(now_ms() + settings_.timeout_ms)) {
        fault_ = who() + " answered POUT (not initialised) for frame " + std::to_string(frame) +
                 " and then took no start-up; unplug it and plug it in again.";
        return false;
    }
    return true;
}

frame_end dexdrive_reader::read_frame(int frame, unsigned char *data)
{
    if (frame < 0 || frame >= card::CARD_FRAMES) {
        fault_ = "Frame " + std::to_string(frame) + " lies beyond the card.";
        return {false, CARD_END_NONE};
    }
    const unsigned char address[2] = {dexdrive::low(frame), dexdrive::high(frame)}; // low byte first
    unsigned char answer[dexdrive::DATA_ARGUMENT_BYTES];
    unsigned char code = 0;
    for (int tries = 0; tries < 2; tries++) {
        if (!exchange(dexdrive::CMD_READ, address, sizeof address, code, answer, sizeof answer, "frame read", frame))
            return {false, CARD_END_NONE};
        if (!(tries == 0 && pouted(code, frame)))
            break;
    }
    const std::string which = " for frame " + std::to_string(frame);
    if (code == dexdrive::NOCARD) {
        fault_ = who() + " answered NOCARD" + which + "; check that the card sits firmly in the drive.";
        return {false, CARD_END_NONE};
    }
    if (code != dexdrive::DATA) {
        if (fault_.empty())
            fault_ = who() + " answered " + answer_text(code) + which + " where DATA belongs; unplug it and plug "
                     "it in again.";
        return {false, CARD_END_NONE};
    }
    std::memcpy(data, answer, card::FRAME_BYTES);
    const unsigned char sum = dexdrive::read_sum(frame, data);
    if (sum != answer[card::FRAME_BYTES]) {
        fault_ = who() + " sent frame " + std::to_string(frame) + " with checksum " +
                 hex_byte(answer[card::FRAME_BYTES]) + " where its bytes give " + hex_byte(sum) +
                 "; the frame was damaged on its way: check the cable and the card's contacts.";
        return {false, CARD_END_NONE};
    }
    return {true, card::END_GOOD};
}

frame_end dexdrive_reader::write_frame(int frame, const unsigned char *data)
{
    if (frame < 0 || frame >= card::CARD_FRAMES) {
        fault_ = "Frame " + std::to_string(frame) + " lies beyond the card.";
        return {false, CARD_END_NONE};
    }
    unsigned char arguments[dexdrive::WRITE_ARGUMENT_BYTES];
    dexdrive::write_arguments(frame, data, arguments);
    unsigned char code = 0, none[1];
    for (int tries = 0; tries < 2; tries++) {
        if (!exchange(dexdrive::CMD_WRITE, arguments, sizeof arguments, code, none, 0, "frame write", frame))
            return {false, CARD_END_NONE};
        if (!(tries == 0 && pouted(code, frame)))
            break;
    }
    // WRITE_SAME: the frame already held those bytes, which is as good.
    if (code == dexdrive::WRITE_OK || code == dexdrive::WRITE_SAME)
        return {true, card::END_GOOD};
    const std::string which = " for frame " + std::to_string(frame);
    if (code == dexdrive::NOCARD)
        fault_ = who() + " answered NOCARD" + which + "; check that the card sits firmly in the drive.";
    else if (code == dexdrive::ERROR)
        fault_ = who() + " answered ERROR" + which + ": the frame arrived damaged (its checksum or frame "
                 "number); check the cable.";
    else if (fault_.empty())
        fault_ = who() + " answered " + answer_text(code) + which + " where WRITE_OK belongs; unplug it and "
                 "plug it in again.";
    return {false, CARD_END_NONE};
}

std::unique_ptr<dexdrive_reader> dexdrive_open(const dexdrive_settings &s, std::string &error)
{
    termios saved{}, raw{};
    int fd = serial_line_open(s.device, B38400, "dexdrive:", "dexdrive:/dev/ttyUSB0", saved, raw, error);
    if (fd < 0)
        return nullptr;
    std::unique_ptr<dexdrive_reader> d(new dexdrive_reader(s, fd));
    wake(fd);
    const unsigned char wake_bytes[] = {'X', 'X', 'X', 'X', 'X'};
    int err = 0;
    write_exact(fd, wake_bytes, sizeof wake_bytes, now_ms() + s.timeout_ms, err);
    sleep_until_us(now_us() + 20000);
    if (!d->initialise(now_ms() + s.ready_ms)) {
        error = d->fault_;
        return nullptr;
    }
    return d;
}

std::unique_ptr<card_link> dexdrive_link(std::unique_ptr<dexdrive_reader> drive)
{
    if (!drive)
        return nullptr;
    const std::string description = drive->describe();
    return reader_link(std::move(drive), description);
}

// KORVANE_PORT=dexdrive:DEVICE[,OPTION=VALUE...].
extern const backend backend_dexdrive = {
    "dexdrive", "DEVICE", false, "a DexDrive on a serial port, e.g. dexdrive:/dev/ttyUSB0",
    false, nullptr, nullptr, [](const std::string &argument, const bus_settings &, std::string &error) {
        dexdrive_settings settings;
        if (!dexdrive_parse(argument, settings, error))
            return std::unique_ptr<card_link>();
        return dexdrive_link(dexdrive_open(settings, error));
    }};
