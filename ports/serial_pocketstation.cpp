// The serial reader's PocketStation commands (firmware 0.8 and newer): each
// answer byte is checked as it comes, so a plain card in the slot, old
// firmware or a cut line is told apart, and the clock's bytes go out only
// once the firmware has said the PocketStation takes them.
#include "serial.h"

#include "serial_line.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <termios.h>

namespace {

// Asks the reader for the PocketStation's information block or one part of its BIOS, or sets its
// clock. Each command goes out through pocket_send, which first refuses firmware that is too old;
// the answer then comes in pieces through pocket_take, and wrong_byte judges the header bytes
// before the next step. A step that fails leaves its sentence in fault_ and the command returns
// false; success leaves fault_ empty. The order of the steps is the order of the bytes on the
// line, since a byte is known only by its position.
const char *const plain_card = "check that a PocketStation, not a plain memory card, sits in the reader's slot";

// The major number is in the high four bits and the minor in the low four: 0x08 gives "0.8" and
// 0x1A gives "1.10".
std::string version_text(int version)
{
    char text[16];
    std::snprintf(text, sizeof text, "%d.%d", version >> 4 & 0x0F, version & 0x0F);
    return text;
}

// "" when `got` is `wanted`; else the sentence about the `name` byte of the
// answer to `what` (`first`: the answer's first byte, where old firmware
// answers 0xE0 to what it does not know). `after` ends the sentence.
std::string wrong_byte(const std::string &device, unsigned char got, unsigned char wanted, const char *name,
                       const std::string &what, bool first, const char *after)
{
    if (got == wanted)
        return "";
    const std::string who = "The card reader on " + device;
    // Only the first byte can be a refusal of the command itself. Later in an answer 0xE0 is a
    // wrong byte like another and gets the sentence below.
    if (first && got == reader::INVALID_COMMAND)
        return who + " answered 0xE0 (unknown command) to the " + what +
               " request; its firmware does not have the PocketStation commands: update it to 0.8 or newer." + after;
    // `after` is joined on without a space, so a caller's text has to bring its own leading one.
    return who + " answered the " + name + " " + hex_byte(got) + " to the " + what +
           " request where a PocketStation answers " + hex_byte(wanted) + (got == 0xFF ? " (nothing answered)" : "") +
           "; " + plain_card + "." + after;
}

} // namespace

std::string serial_reader::refusal() const
{
    // The version byte can be compared whole because the major number is in the high bits: 0x10
    // (1.0) ranks above 0x08 (0.8).
    if (version_ >= pocket::FIRMWARE_VERSION)
        return "";
    return "The card reader on " + settings_.device + " runs firmware " + version_text(version_) +
           "; the PocketStation commands need firmware 0.8 or newer: update the reader's firmware.";
}

bool serial_reader::pocket_send(const unsigned char *request, std::size_t n, const std::string &what)
{
    // This also clears the sentence of an earlier command, so that fault_ speaks only of the
    // current one.
    fault_ = refusal();
    if (!fault_.empty())
        return false;
    // As for a frame: the firmware looks for a command only a while after
    // its last answer, and nothing left of an earlier answer may count.
    if (settings_.pace)
        clock_->sleep_until_us(answered_us_ + reader::AFTER_ANSWER_US);
    // Flushed after the pause, not before it, so that late bytes which arrive during the sleep are
    // dropped too.
    tcflush(fd_, TCIFLUSH);
    int err = 0;
    if (send(request, n, now_ms() + settings_.timeout_ms, err))
        return true;
    // A timeout adds no system error text, because "within" and the time already say it.
    fault_ = "The card reader on " + settings_.device + " took no " + what + " request within " +
             seconds(settings_.timeout_ms) + (err == ETIMEDOUT ? std::string() : ": " + std::string(std::strerror(err))) +
             "; check that it is still plugged in.";
    return false;
}

// Takes the next `n` bytes of an answer. `before` counts the bytes of the same answer taken by
// earlier calls and `whole` is its full length; both serve only the messages. If the clock's end
// byte does not come, `before` is 2 and `whole` 3, so the sentence says "sent 2 of the 3 bytes".
bool serial_reader::pocket_take(unsigned char *buf, std::size_t n, std::size_t before, std::size_t whole,
                                const std::string &what)
{
    int err = 0;
    const std::size_t got = take(buf, n, settings_.timeout_ms, err);
    // Noted after a short read as well, since pocket_send measures its pause before the next
    // request from here.
    answered_us_ = clock_->now_us();
    if (got == n)
        return true;
    const std::string who = "The card reader on " + settings_.device;
    if (err)
        fault_ = "Reading from " + settings_.device + " failed during the " + what + ": " + std::strerror(err) +
                 "; the reader was unplugged or went away.";
    else if (before + got == 0)
        fault_ = who + " did not answer the " + what + " request within " + seconds(settings_.timeout_ms) +
                 "; unplug the reader and plug it in again (a board can hang until it is reset), and check its USB "
                 "cable.";
    else
        fault_ = who + " sent " + std::to_string(before + got) + " of the " + std::to_string(whole) + " bytes of the " +
                 what + " and then nothing; check that the PocketStation sits firmly in the slot, and the USB cable.";
    return false;
}

bool serial_reader::information(unsigned char *info)
{
    const std::string what = "PocketStation information";
    const std::size_t whole = 1 + pocket::INFORMATION_BYTES;
    const unsigned char request = pocket::CMD_INFORMATION;
    unsigned char length = 0;
    if (!pocket_send(&request, 1, what) || !pocket_take(&length, 1, 0, whole, what))
        return false;
    // The length byte is checked before the block is read, so `info` is not filled from an answer
    // of another shape. It must have room for INFORMATION_BYTES.
    fault_ = wrong_byte(settings_.device, length, pocket::INFORMATION_LENGTH, "length byte", what, true, "");
    return fault_.empty() && pocket_take(info, pocket::INFORMATION_BYTES, 1, whole, what);
}

bool serial_reader::bios_part(int part, unsigned char *data)
{
    // Checked before anything is sent, because the part travels as one byte: 256 would be cut to 0
    // and fetch the wrong part.
    if (part < 0 || part >= pocket::BIOS_PARTS) {
        fault_ = "Part " + std::to_string(part) + " lies beyond the PocketStation's BIOS (parts 0..127).";
        return false;
    }
    const std::string what = "PocketStation BIOS part " + std::to_string(part);
    // Two header bytes, the data and the end byte. The calls below pass 0, 1, 2 and whole - 1 as
    // the count already taken, so a change to the layout must change them too.
    const std::size_t whole = 2 + pocket::BIOS_PART_BYTES + 1;
    const unsigned char request[2] = {pocket::CMD_BIOS_PART, static_cast<unsigned char>(part)};
    unsigned char size = 0;
    if (!pocket_send(request, sizeof request, what) || !pocket_take(&size, 1, 0, whole, what))
        return false;
    fault_ = wrong_byte(settings_.device, size, pocket::BIOS_PARAMETER_SIZE, "parameter size", what, true, "");
    if (!fault_.empty() || !pocket_take(&size, 1, 1, whole, what))
        return false;
    fault_ = wrong_byte(settings_.device, size, pocket::BIOS_DATA_SIZE, "data size", what, false, "");
    if (!fault_.empty())
        return false;
    const std::string who = "The card reader on " + settings_.device;
    unsigned char end = 0;
    if (!pocket_take(data, pocket::BIOS_PART_BYTES, 2, whole, what) ||
        !pocket_take(&end, 1, whole - 1, whole, what))
        return false;
    // The end byte comes after the data, so `data` is already overwritten when this fails; a
    // caller may use it only after true.
    if (end != pocket::END_GOOD) {
        fault_ = who + " ended the " + what + " with " + hex_byte(end) + " where " + hex_byte(pocket::END_GOOD) +
                 " belongs; bytes were lost on the way: check the USB cable and that the PocketStation sits firmly "
                 "in the slot.";
        return false;
    }
    return true;
}

bool serial_reader::set_clock(const unsigned char *clock)
{
    const std::string what = "PocketStation clock";
    // Counts only what the reader sends: parameter size, data size and end byte. The clock bytes
    // go the other way.
    const std::size_t whole = 3;
    const unsigned char request = pocket::CMD_SET_CLOCK;
    unsigned char size = 0;
    if (!pocket_send(&request, 1, what) || !pocket_take(&size, 1, 0, whole, what))
        return false;
    const char *unset = " The clock was not changed.";
    // These words hold only while no clock byte has been sent, so both header checks carry them
    // and the later messages do not.
    fault_ = wrong_byte(settings_.device, size, pocket::CLOCK_PARAMETER_SIZE, "parameter size", what, true, unset);
    if (!fault_.empty() || !pocket_take(&size, 1, 1, whole, what))
        return false;
    fault_ = wrong_byte(settings_.device, size, pocket::CLOCK_DATA_SIZE, "data size", what, false, unset);
    if (!fault_.empty())
        return false;
    const std::string who = "The card reader on " + settings_.device;
    // Only now: had the firmware stopped, these would be taken as commands.
    int err = 0;
    // Uses send directly, because this is the middle of a command: the pause and the input flush
    // of pocket_send belong only before a new one. The wait gets a fresh timeout.
    if (!send(clock, pocket::CLOCK_BYTES, now_ms() + settings_.timeout_ms, err)) {
        fault_ = who + " took no clock bytes within " + seconds(settings_.timeout_ms) +
                 (err == ETIMEDOUT ? std::string() : ": " + std::string(std::strerror(err))) +
                 "; check that it is still plugged in.";
        return false;
    }
    unsigned char end = 0;
    if (!pocket_take(&end, 1, 2, whole, what))
        return false;
    // The clock bytes are out by now, so a bad end byte leaves open whether the clock was set, and
    // the sentence says no more than that.
    if (end != pocket::END_GOOD) {
        fault_ = who + " ended the " + what + " with " + hex_byte(end) + " where " + hex_byte(pocket::END_GOOD) +
                 " belongs; the clock may not be set: check the USB cable and try again.";
        return false;
    }
    return true;
}
