/*
 * Drives a memory card reader over a serial line by sending a request, waiting a limited time for
 * a fixed number of answer bytes, and turning what came back into a frame result or a sentence for
 * the user. A back end lambda parses the device text into settings, serial_open() opens the line,
 * finds the speed and reads the version, and serial_link() wraps the reader as a card link. Frame
 * reads, frame writes and the version request all run through exchange(), which shares the settled
 * speed, the time of the last answer and the fault text between calls. The identifier must have
 * been answered before exchange() is used.
 */
#include "serial.h"

#include "exit_guard.h"
#include "serial_line.h"
#include "option_fields.h"
#include "whole_number.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

constexpr int IDENTIFIER_TRY_MS = 250; // one try of the identifier while the board starts

// Any value but BAUD_OLD gives B115200, so callers must pass one of the two speeds serial_option()
// lets through.
speed_t speed_of(int baud) { return baud == reader::BAUD_OLD ? B38400 : B115200; }

const char *const speed_hint = "check that it is a memory card reader running its reader firmware, and its speed "
                               "(baud=115200, or baud=38400 for older firmware)";
const char *const tried_both = "check that it is a memory card reader running its reader firmware (115200 and "
                               "38400 bps were tried)";

} // namespace

// An unknown name also returns true and leaves `s` alone; only `known` tells it apart from an
// option that was set. A false return means the name was known but its value was refused, with
// `error` filled in.
bool serial_option(serial_settings &s, const std::string &name, const std::string &value, bool &known,
                   std::string &error)
{
    long long n = 0;
    known = true;
    if (name == "baud") {
        // baud=0 passes the range but is refused by the comparison, so a baud of 0 in the settings
        // keeps meaning that no speed was given.
        if (!whole_number(value, 0, 10000000, n) || (n != reader::BAUD && n != reader::BAUD_OLD)) {
            error = "The card reader option 'baud=" + value + "' takes 115200 or 38400.";
            return false;
        }
        s.baud = static_cast<int>(n);
    } else if (name == "pace") {
        if (value != "0" && value != "1") {
            error = "The card reader option 'pace=" + value + "' takes 0 or 1.";
            return false;
        }
        s.pace = value == "1";
    } else if (name == "timeout" || name == "ready") {
        // The upper bound of 60000 ms also keeps the narrowing to int below from losing anything.
        if (!whole_number(value, 1, 60000, n)) {
            error = "The card reader option '" + name + "=" + value + "' takes milliseconds, 1..60000.";
            return false;
        }
        (name == "timeout" ? s.timeout_ms : s.ready_ms) = static_cast<int>(n);
    } else {
        known = false;
    }
    return true;
}

bool serial_parse(const std::string &argument, serial_settings &s, std::string &error)
{
    std::size_t comma = argument.find(',');
    // Without a comma, `comma` is npos and substr() takes the whole argument as the device.
    s.device = argument.substr(0, comma);
    // A NUL inside the name would cut it short when it is handed to open() as a C string, so
    // another path than the one given would be opened.
    if (s.device.empty() || s.device.find('\0') != std::string::npos) {
        error = "KORVANE_PORT=serial: names no device; give the reader's, e.g. serial:/dev/ttyACM0.";
        return false;
    }
    // With no comma the defaults in `s` stand. Otherwise the options start just behind it: in
    // "/dev/ttyACM0,pace=0" the comma is at 12 and the options begin at 13.
    return comma == std::string::npos ||
           device_options(argument, comma + 1, "card reader", "baud, timeout, ready, pace",
                          [&](const std::string &name, const std::string &value, bool &known, std::string &err) {
                              return serial_option(s, name, value, known, err);
                          },
                          error);
}

serial_clock::~serial_clock() = default;
// The leading :: is needed: a plain now_us() would find this member first and call itself without
// end. The same holds for sleep_until_us().
long long serial_clock::now_us() { return ::now_us(); }
void serial_clock::sleep_until_us(long long when) { ::sleep_until_us(when); }
// On a real line the time passes by itself, so the three notices do nothing here; they exist for a
// clock that keeps its own time.
void serial_clock::sending(std::size_t, int) {}
void serial_clock::awaiting(long long) {}
void serial_clock::answer_over(bool) {}

// Takes over `fd`, which the destructor closes, and falls back to the monotonic clock when none is
// given, so clock_ is never null while the reader is in use.
serial_reader::serial_reader(const serial_settings &s, int fd, std::unique_ptr<serial_clock> clock)
    : settings_(s), fd_(fd), clock_(clock ? std::move(clock) : std::make_unique<serial_clock>())
{
}

// The order matters: restore() needs the descriptor still open, and after_close must find the
// device closed. The clock is gone by then too, so after_close must not use it.
serial_reader::~serial_reader()
{
    restore();
    close(fd_);
    clock_.reset();
    if (after_close)
        after_close();
}

// The clock is told before the write, so a clock that models time knows of the bytes before the
// other side can receive them.
bool serial_reader::send(const unsigned char *buf, std::size_t n, long long deadline, int &err)
{
    clock_->sending(n, settings_.baud);
    return write_exact(fd_, buf, n, deadline, err);
}

// Returns how many bytes came, which may be fewer than `n`; `err` then separates a failed device
// from mere silence. A negative wait takes only what has already arrived, as wait_ready() raises
// the time left to 0.
std::size_t serial_reader::take(unsigned char *buf, std::size_t n, long long wait_ms, int &err)
{
    clock_->awaiting(wait_ms * 1000);
    const std::size_t got = read_exact(fd_, buf, n, now_ms() + wait_ms, err);
    clock_->answer_over(got == n);
    return got;
}

void serial_reader::restore()
{
    if (restored_)
        return;
    // Set before the release, so a second call, such as the destructor's after an earlier
    // restore(), does nothing.
    restored_ = true;
    serial_line_release(fd_);
}

std::string serial_reader::describe() const
{
    char version[16];
    // The version byte holds the major number in its high four bits and the minor in its low four:
    // 0x07 prints as 0.7 and 0x12 as 1.2.
    std::snprintf(version, sizeof version, "%d.%d", version_ >> 4, version_ & 0x0F);
    std::string text = "the card reader on " + settings_.device + " (firmware " + version + ", " +
                       std::to_string(settings_.baud) + " bps" +
                       (speed_found_ && settings_.baud != reader::BAUD ? ", found after 115200 bps went unanswered"
                                                                       : "") +
                       ")";
    // Comparing the packed byte is enough to order versions, because the major number sits in the
    // higher bits.
    if (version_ < reader::VERSION_FAST_LINE)
        text += "; firmware before 0.6 is known to fail writes at the edge of its 30 ms wait for the data: update "
                "it before a restore";
    return text;
}

// Returns true only when all `answer_bytes` came, and leaves judging their content to the caller;
// on false, fault_ holds the sentence to show. A negative `frame` keeps the frame number out of
// the messages. Head, rest and answer each get a full timeout_ms, so one call can last about three
// timeouts plus the pauses.
bool serial_reader::exchange(const unsigned char *request, std::size_t request_bytes, std::size_t head,
                             unsigned char *answer, std::size_t answer_bytes, const char *what, int frame)
{
    const std::string who = "The card reader on " + settings_.device;
    const std::string which = frame >= 0 ? " for frame " + std::to_string(frame) : "";
    fault_.clear();
    // The firmware looks for the next command only a while after its last
    // answer; a request sent at once waits in its small buffer.
    if (settings_.pace)
        clock_->sleep_until_us(answered_us_ + reader::AFTER_ANSWER_US);
    tcflush(fd_, TCIFLUSH); // a late answer to an earlier request must not pass for this one
    int err = 0;
    bool sent = true;
    // A head of 0, or one as long as the request, skips the split and everything goes out in the
    // single send below.
    if (head > 0 && head < request_bytes) {
        // The firmware takes the head after its wait; the rest, sent once
        // it is draining its buffer, cannot overflow it.
        sent = send(request, head, now_ms() + settings_.timeout_ms, err);
        // write() returns once the kernel has taken the bytes, not once they have left the line.
        // The sleep therefore covers the head's time on the wire at the current speed and then the
        // firmware's pause.
        if (sent)
            clock_->sleep_until_us(clock_->now_us() + reader::wire_us(head, settings_.baud) +
                                   reader::WRITE_HEAD_PAUSE_US);
        // What is left is the tail: with a request of 10 bytes and a head of 4, the next send
        // starts at byte 4 and carries 6. If the head failed, `sent` is false and the tail is not
        // sent.
        request += head;
        request_bytes -= head;
    }
    if (!sent || !send(request, request_bytes, now_ms() + settings_.timeout_ms, err)) {
        // On a timeout the "within" part already gives the reason, so the system's error text is
        // added only for other failures.
        fault_ = who + " took no " + what + " request" + which + " within " + seconds(settings_.timeout_ms) +
                 (err == ETIMEDOUT ? std::string() : ": " + std::string(std::strerror(err))) +
                 "; check that it is still plugged in.";
        return false;
    }
    std::size_t got = take(answer, answer_bytes, settings_.timeout_ms, err);
    // Stamped for short and missing answers as well, since the next paced request counts its wait
    // from here.
    answered_us_ = clock_->now_us();
    if (got == answer_bytes)
        return true;
    // Checked before the byte count, because a device can fail after part of the answer has
    // arrived.
    if (err) {
        fault_ = "Reading from " + settings_.device + " failed" + which + ": " + std::strerror(err) +
                 "; the reader was unplugged or went away.";
    } else if (got == 0) {
        fault_ = who + " did not answer the " + what + " request" + which + " within " +
                 seconds(settings_.timeout_ms) + "; unplug the reader and plug it in again (a board can hang until "
                 "it is reset), and check its USB cable.";
    } else if (got == 1 && answer[0] == reader::INVALID_COMMAND) {
        fault_ = who + " answered " + hex_byte(answer[0]) + " (unknown command) to the " + what +
                 " request; its firmware does not know it: update the reader's firmware.";
    } else {
        fault_ = who + " sent " + std::to_string(got) + " of the " + std::to_string(answer_bytes) + " bytes" +
                 which + " and then nothing; check the USB cable (bytes were lost, or the reader reset).";
    }
    return false;
}

// `data` must have room for FRAME_BYTES. It is left untouched when no full answer came, but is
// already filled when the status or checksum turns out bad, so the caller must look at the result
// before using it.
frame_end serial_reader::read_frame(int frame, unsigned char *data)
{
    if (frame < 0 || frame >= card::CARD_FRAMES) {
        fault_ = "Frame " + std::to_string(frame) + " lies beyond the card.";
        return {false, CARD_END_NONE};
    }
    const unsigned char request[reader::READ_REQUEST_BYTES] = {reader::CMD_READ_FRAME, reader::frame_high(frame),
                                                               reader::frame_low(frame)};
    unsigned char answer[reader::READ_ANSWER_BYTES];
    if (!exchange(request, sizeof request, 0, answer, sizeof answer, "frame read", frame))
        return {false, CARD_END_NONE};
    std::memcpy(data, answer, card::FRAME_BYTES);
    // The answer is laid out as the frame's bytes, then the checksum, then the end status.
    const unsigned char sent_sum = answer[card::FRAME_BYTES], status = answer[card::FRAME_BYTES + 1];
    const std::string who = "The card reader on " + settings_.device;
    // The status is judged before the checksum, so that a missing card is reported as such and not
    // as damage on the line.
    if (status != reader::END_GOOD) {
        fault_ = who + " answered end status " + hex_byte(status) + " for frame " + std::to_string(frame) +
                 (status == reader::END_BAD_FRAME ? " (no card, or the card did not answer); check that the card "
                                                    "sits firmly in the reader."
                                                  : ", which is no good end status; check the card's contacts.");
        return {false, status};
    }
    // The frame number goes into the sum along with the data, so both sides must mean the same
    // frame for it to match.
    unsigned char sum = reader::checksum(frame, data);
    if (sum != sent_sum) {
        fault_ = who + " sent frame " + std::to_string(frame) + " with checksum " + hex_byte(sent_sum) +
                 " where its bytes give " + hex_byte(sum) +
                 "; the frame was damaged on its way: check the USB cable and the card's contacts.";
        // The status passed on here is the good one, although the read failed; only the false
        // marks the frame as unusable.
        return {false, status};
    }
    return {true, status};
}

// The request is the command, the frame number high byte first, the data, and a checksum over
// number and data. The reader answers with a single status byte, which decides the result.
frame_end serial_reader::write_frame(int frame, const unsigned char *data)
{
    if (frame < 0 || frame >= card::CARD_FRAMES) {
        fault_ = "Frame " + std::to_string(frame) + " lies beyond the card.";
        return {false, CARD_END_NONE};
    }
    unsigned char request[reader::WRITE_REQUEST_BYTES];
    request[0] = reader::CMD_WRITE_FRAME;
    request[1] = reader::frame_high(frame);
    request[2] = reader::frame_low(frame);
    std::memcpy(request + 3, data, card::FRAME_BYTES);
    request[3 + card::FRAME_BYTES] = reader::checksum(frame, data);
    unsigned char status = 0;
    // The split is made only when pacing is on and the current speed calls for it; otherwise the
    // request goes out in one burst.
    const bool pause = settings_.pace && reader::write_needs_pause(settings_.baud);
    if (!exchange(request, sizeof request, pause ? reader::WRITE_HEAD_BYTES : 0, &status, 1, "frame write", frame))
        return {false, CARD_END_NONE};
    if (status == reader::END_GOOD)
        return {true, status};
    const std::string who = "The card reader on " + settings_.device;
    const std::string frame_text = " for frame " + std::to_string(frame);
    if (status == reader::END_BAD_CHECKSUM)
        fault_ = who + " answered end status 0x4E (bad checksum)" + frame_text +
                 ": the frame was damaged on its way to the card; check the USB cable.";
    else if (status == reader::END_BAD_FRAME)
        fault_ = who + " answered end status 0xFF" + frame_text +
                 " (no card, or the card refused the frame); check that the card sits firmly in the reader.";
    else if (status == reader::INVALID_COMMAND)
        fault_ = who + " answered 0xE0 (unknown command) to the frame write; its firmware does not know it: "
                       "update the reader's firmware.";
    else
        fault_ = who + " answered " + hex_byte(status) + frame_text + " where an end status belongs; " + speed_hint +
                 ".";
    // Hands on the reader's own status byte, whereas CARD_END_NONE above stands for no status
    // having come at all.
    return {false, static_cast<int>(status)};
}

// Switches the line and reads the settings back, because tcsetattr() reports success when it could
// make only some of the changes. The speed is written into raw_, so that must already hold the
// settings of the open.
bool serial_reader::set_speed(int baud, std::string &error)
{
    termios now{};
    if (cfsetispeed(&raw_, speed_of(baud)) != 0 || cfsetospeed(&raw_, speed_of(baud)) != 0 ||
        tcsetattr(fd_, TCSANOW, &raw_) != 0 || tcgetattr(fd_, &now) != 0 || cfgetospeed(&now) != speed_of(baud) ||
        (now.c_cflag & CSIZE) != CS8 || (now.c_cflag & PARENB)) {
        error = "Cannot set " + settings_.device + " to " + std::to_string(baud) + " bps, 8 data bits, no parity: " +
                std::strerror(errno) + ".";
        return false;
    }
    // Recorded only after the line is confirmed, since the wire times and the messages are worked
    // out from it.
    settings_.baud = baud;
    return true;
}

// Asks for the identifier until it comes whole and correct or ready_ms has passed, with at least
// one try in any case. On success the line stays at the speed that was answered, and
// settings_.baud names it.
bool serial_reader::wait_for_identifier(std::string &error)
{
    const unsigned char request = reader::CMD_IDENTIFIER;
    unsigned char answer[reader::IDENTIFIER_BYTES], heard[reader::IDENTIFIER_BYTES];
    std::size_t heard_bytes = 0; // the last answer that was not silence: what the device says
    const long long give_up = now_ms() + settings_.ready_ms;
    const bool both = speed_found_; // no speed given: each try at the other speed
    int err = 0, tries = 0;
    do {
        // Even tries use 115200 and odd ones 38400. With 250 ms a try, a ready time of 1000 ms
        // gives about four silent tries, two at each speed.
        if (both && !set_speed(tries % 2 ? reader::BAUD_OLD : reader::BAUD, error))
            return false;
        tries++;
        // A board that has just been reset by the open ignores what comes
        // before its firmware runs: ask again until it answers. (What was
        // sent before has long gone out to the board: only a late answer
        // is let go.)
        tcflush(fd_, TCIFLUSH);
        // A send that merely timed out is no reason to stop: take() below clears `err`, and the
        // loop condition decides whether to go on. Other errors end the loop with `err` set for
        // the message.
        if (!send(&request, 1, give_up, err) && err != ETIMEDOUT)
            break;
        const long long left = give_up - now_ms();
        // The last try is cut to the time left: with 100 ms to go it waits 100 ms, not 250.
        std::size_t got = take(answer, sizeof answer, left < IDENTIFIER_TRY_MS ? left : IDENTIFIER_TRY_MS, err);
        if (err)
            break;
        if (got == sizeof answer && std::memcmp(answer, reader::IDENTIFIER, sizeof answer) == 0)
            return true;
        // Kept across later silent tries, so the message can show what the device said and not
        // claim that it was mute.
        if (got > 0) {
            std::memcpy(heard, answer, got);
            heard_bytes = got;
        }
    } while (now_ms() < give_up);
    const std::string who = "The device " + settings_.device;
    const char *hint = both ? tried_both : speed_hint;
    if (err)
        error = "Reading from " + settings_.device + " failed: " + std::strerror(err) +
                "; check that the reader is plugged in.";
    else if (heard_bytes == 0)
        error = who + " did not answer within " + seconds(settings_.ready_ms) + " (a board takes about 2 s to start "
                "after the open); " + hint + ".";
    else
        error = who + " answered " + shown(heard, heard_bytes) + " where a card reader answers 'MCDINO'; " + hint +
                ".";
    return false;
}

std::unique_ptr<serial_reader> serial_open(const serial_settings &s, std::string &error,
                                           std::unique_ptr<serial_clock> clock)
{
    const int first_baud = s.baud ? s.baud : reader::BAUD;
    termios saved{}, raw{};
    int fd = serial_line_open(s.device, speed_of(first_baud), "serial:", "serial:/dev/ttyACM0", saved, raw, error);
    if (fd < 0)
        return nullptr;
    // From here the reader owns `fd`, and an early return puts the line back and closes it through
    // the destructor. The constructor is private, which std::make_unique could not reach; this
    // function is a friend.
    std::unique_ptr<serial_reader> r(new serial_reader(s, fd, std::move(clock)));
    // Must be set before wait_for_identifier(), which reads it to decide whether to alternate
    // speeds.
    r->speed_found_ = s.baud == 0;
    r->raw_ = raw;
    // This first set_speed() also replaces a baud of 0 in the reader's settings with a real speed.
    if (!r->set_speed(first_baud, error) || !r->wait_for_identifier(error))
        return nullptr;
    if (r->settings_.baud != first_baud) {
        // The guard takes up the speed found after a stop, not the first one.
        korv_exit_release_terminal(fd);
        // The release before this puts the device's own settings back, so the found speed has to
        // be set on the line once more after the guard is taken again.
        if (!korv_exit_guard_terminal(fd, saved, r->raw_) || !r->set_speed(r->settings_.baud, error)) {
            // set_speed() writes its own sentence, so an empty `error` means it was the guard that
            // refused.
            if (error.empty())
                error = "Cannot use the card reader " + s.device + ": too many terminals are in use by this program.";
            r->restored_ = true;
            return nullptr;
        }
    }
    const unsigned char request = reader::CMD_VERSION;
    unsigned char version = 0;
    if (!r->exchange(&request, 1, 0, &version, 1, "firmware version", -1)) {
        // Copied out before returning, as the reader and its fault_ are destroyed on the way out.
        error = r->fault_;
        return nullptr;
    }
    r->version_ = version;
    r->fault_.clear();
    return r;
}

std::unique_ptr<card_link> serial_link(std::unique_ptr<serial_reader> reader)
{
    if (!reader)
        return nullptr;
    // The description and the plain pointer are taken before the move empties `reader`. `pocket`
    // owns nothing and points at the same object that is handed over.
    const std::string description = reader->describe();
    pocketstation_port *pocket = reader.get();
    return reader_link(std::move(reader), description, pocket);
}

// KORVANE_PORT=serial:DEVICE[,OPTION=VALUE...].
extern const backend backend_serial = {
    "serial", "DEVICE", false, "a card reader on USB serial, e.g. serial:/dev/ttyACM0,baud=38400",
    false, nullptr, nullptr,
    [](const std::string &argument, const bus_settings &, std::string &error) -> std::unique_ptr<card_link> {
        serial_settings settings;
        if (!serial_parse(argument, settings, error))
            return nullptr;
        // A failed open needs no check here: serial_link() turns the null reader into a null link,
        // and `error` already holds the reason.
        return serial_link(serial_open(settings, error));
    },
    true};
