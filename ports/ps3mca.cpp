/*
 * Reads and writes PlayStation card frames through the USB adaptor by building the whole bus
 * conversation as one request and picking the card's replies out of the one answer. An argument
 * goes through ps3mca_parse to usb_open_ps3mca, and ps3mca_start lets the resulting card object
 * out only once check_card has accepted the card. From then on read_frame and write_frame both go
 * through exchange, then passed, then their own checks of the card's bytes. The steps share
 * fault_, which exchange clears at its start and the first failing step fills with a sentence for
 * the user.
 */
#include "ps3mca.h"

#include "answer_text.h"
#include "card_protocol.h"
#include "ps3mca_protocol.h"
#include "serial_protocol.h"
#include "usb_libusb.h"
#include "option_fields.h"
#include "whole_number.h"

#include <cstdio>
#include <cstring>

namespace {

// AA 42 and the length of the bus bytes that follow.
void pass_header(unsigned char *request, std::size_t bus_bytes)
{
    // The length goes low byte first, unlike the frame number further on, which goes high byte
    // first. A read's 140 bus bytes give AA 42 8C 00, a write's 138 give AA 42 8A 00.
    request[0] = ps3mca::REQUEST;
    request[1] = ps3mca::CMD_PASS;
    request[2] = static_cast<unsigned char>(bus_bytes & 0xFF);
    request[3] = static_cast<unsigned char>(bus_bytes >> 8);
}

} // namespace

usb_transport::~usb_transport() = default;

// Takes ownership of the transport and sends nothing yet. `usb` must not be null, since the other
// methods use it without a test; ps3mca_open returns before this point when it has none.
ps3mca_card::ps3mca_card(std::unique_ptr<usb_transport> usb, int timeout_ms)
    : usb_(std::move(usb)), timeout_ms_(timeout_ms)
{
}

std::string ps3mca_card::describe() const { return "the PS3 Memory Card Adaptor on " + usb_->where(); }

// The wording of describe() with a capital, for sentences that begin with the adaptor.
std::string ps3mca_card::who() const { return "The PS3 Memory Card Adaptor on " + usb_->where(); }

// Sends the request, then waits for the answer, with the full timeout for either transfer, so one
// call can take about twice timeout_ms_. A negative `frame` means that the request concerns no
// frame and keeps the number out of the sentences. On true, all `want` bytes of `answer` are
// filled, which the callers rely on when they index into it.
bool ps3mca_card::exchange(const unsigned char *request, std::size_t n, unsigned char *answer, std::size_t want,
                           const char *what, int frame)
{
    fault_.clear();
    const std::string which = frame >= 0 ? " for frame " + std::to_string(frame) : "";
    // Gives back false so that a failed transfer can be reported and returned in one statement.
    // `direction` is "to" or "from"; its first letter also chooses between "take the" and "answer
    // the" in the timeout sentence.
    auto failed = [&](usb_result r, const char *direction) {
        std::string detail = usb_->error().empty() ? "" : " (" + usb_->error() + ")";
        if (r == usb_result::gone)
            fault_ = who() + " was unplugged" + which + "; plug it in again and run again.";
        else if (r == usb_result::timeout)
            fault_ = who() + " did not " + (direction[0] == 't' ? "take the " : "answer the ") + what + " request" +
                     which + " within " + seconds(timeout_ms_) +
                     "; unplug it and plug it in again, and check that the card sits firmly in it.";
        else
            fault_ = "The USB transfer " + std::string(direction) + " the PS3 Memory Card Adaptor on " +
                     usb_->where() + " failed" + which + detail + "; unplug it and plug it in again.";
        return false;
    };
    usb_result r = usb_->bulk_out(request, n, timeout_ms_);
    if (r != usb_result::ok)
        return failed(r, "to");
    std::size_t got = 0;
    r = usb_->bulk_in(answer, want, got, timeout_ms_);
    if (r != usb_result::ok)
        return failed(r, "from");
    // A transfer can succeed and still bring fewer bytes than asked for. The offsets read later
    // would then point at bytes that never arrived, so this counts as a failure.
    if (got < want) {
        fault_ = who() + " sent " + std::to_string(got) + " of the " + std::to_string(want) + " bytes of the " + what +
                 " answer" + which + "; check that the card sits firmly in it.";
        return false;
    }
    return true;
}

// Judges only whether the adaptor passed the bytes on; what the card itself said is checked by the
// caller afterwards. Call it after exchange has succeeded, as it reads the answer without knowing
// its length.
bool ps3mca_card::passed(const unsigned char *answer, const char *what, int frame)
{
    if (answer[0] == ps3mca::ANSWER && answer[1] == ps3mca::PASSED)
        return true;
    if (answer[0] == ps3mca::ANSWER && answer[1] == ps3mca::REFUSED)
        fault_ = who() + " refused the " + what + " of frame " + std::to_string(frame) +
                 " (0xAF: the card is not ready); check that the card sits firmly in it.";
    else
        fault_ = who() + " answered " + hex_byte(answer[0]) + " " + hex_byte(answer[1]) + " to the " + what +
                 " of frame " + std::to_string(frame) + " where 0x55 0x5A belongs; unplug it and plug it in again.";
    return false;
}

// Failures are told through `error`, not fault_ alone, because the card object is dropped when
// this fails at the start.
bool ps3mca_card::check_card(std::string &error)
{
    const unsigned char request[] = {ps3mca::REQUEST, ps3mca::CMD_CARD_TYPE};
    unsigned char answer[64] = {};
    if (!exchange(request, sizeof request, answer, 2, "card type", -1)) {
        error = fault_;
        return false;
    }
    fault_.clear();
    if (answer[0] == ps3mca::ANSWER && answer[1] == ps3mca::TYPE_PS1)
        return true;
    // The first byte is tested before the type, since the second byte means a card type only in an
    // answer that starts with 0x55.
    if (answer[0] != ps3mca::ANSWER)
        error = who() + " answered " + hex_byte(answer[0]) + " to the card type request where an answer starts "
                "with 0x55; check that it is Sony's PS3 Memory Card Adaptor.";
    else if (answer[1] == ps3mca::TYPE_NONE)
        error = "No memory card is in the PS3 Memory Card Adaptor on " + usb_->where() +
                "; put a PlayStation card in and run again.";
    else if (answer[1] == ps3mca::TYPE_PS2)
        error = who() + " reports a PlayStation 2 card; korvane reads PlayStation cards only. (Some third-party "
                "adaptors report every card as a PlayStation 2 card: use Sony's adaptor then.)";
    else
        error = who() + " answered card type " + hex_byte(answer[1]) + ", which is none it knows; check the card.";
    return false;
}

frame_end ps3mca_card::read_frame(int frame, unsigned char *data)
{
    // Refused before anything goes over USB. exchange is not reached, so fault_ is set here in
    // place of an older sentence.
    if (frame < 0 || frame >= card::CARD_FRAMES) {
        fault_ = "Frame " + std::to_string(frame) + " lies beyond the card.";
        return {false, CARD_END_NONE};
    }
    // The zeros matter: the card answers while it is being sent bytes, so the request must be as
    // long as the whole reply. Bytes 6 and 7 stay 0 as well, as the protocol wants them before the
    // frame number.
    unsigned char request[ps3mca::READ_BYTES] = {};
    pass_header(request, ps3mca::READ_BUS_BYTES);
    request[4] = card::ADDRESS + 1;
    request[5] = card::CMD_READ;
    // High byte first: frame 291 (0x0123) goes out as 01 23.
    request[8] = reader::frame_high(frame);
    request[9] = reader::frame_low(frame);
    unsigned char a[ps3mca::READ_BYTES];
    if (!exchange(request, sizeof request, a, sizeof a, "frame read", frame) || !passed(a, "read", frame))
        return {false, CARD_END_NONE};
    const std::string which = " for frame " + std::to_string(frame);
    const int status = a[ps3mca::READ_END];
    // Without the acknowledge the card did not take the command, so the later bytes mean nothing,
    // and CARD_END_NONE is returned instead of the status byte.
    if (a[ps3mca::READ_ACK] != card::CMD_ACK_1 || a[ps3mca::READ_ACK + 1] != card::CMD_ACK_2) {
        fault_ = who() + ": the card answered " + hex_byte(a[ps3mca::READ_ACK]) + " " +
                 hex_byte(a[ps3mca::READ_ACK + 1]) + " where it acknowledges a read (0x5C 0x5D)" + which +
                 "; check that the card sits firmly in the adaptor.";
        return {false, CARD_END_NONE};
    }
    // Joins the two bytes high first: 01 23 gives 1 * 256 + 35 = 291. A card that misheard the
    // number could send another frame whole and intact, which this comparison catches.
    const int confirmed = a[ps3mca::READ_FRAME] << 8 | a[ps3mca::READ_FRAME + 1];
    if (confirmed != frame) {
        fault_ = who() + ": the card confirmed frame " + std::to_string(confirmed) + " where frame " +
                 std::to_string(frame) + " was asked for; check that the card sits firmly in the adaptor.";
        return {false, CARD_END_NONE};
    }
    // Copied before the last two checks, so after a bad checksum or end status `data` holds the
    // doubtful bytes; the earlier failures leave it untouched. The caller must go by the result,
    // not by the buffer.
    std::memcpy(data, a + ps3mca::READ_DATA, card::FRAME_BYTES);
    const unsigned char sum = reader::checksum(frame, data);
    // The sum is worked out from the frame number asked for as well as the data. On a mismatch the
    // card's own end status is still handed back, so the caller can see how the card closed the
    // transfer.
    if (sum != a[ps3mca::READ_SUM]) {
        fault_ = who() + " sent frame " + std::to_string(frame) + " with checksum " + hex_byte(a[ps3mca::READ_SUM]) +
                 " where its bytes give " + hex_byte(sum) + "; check the card's contacts.";
        return {false, status};
    }
    if (status != card::END_GOOD) {
        fault_ = who() + ": the card ended frame " + std::to_string(frame) + " with status " + hex_byte(status) +
                 " where 'G' (0x47) belongs; check the card's contacts.";
        return {false, status};
    }
    return {true, status};
}

// Works like read_frame, but the card's verdict comes at the very end of the answer, after the
// data has gone out.
frame_end ps3mca_card::write_frame(int frame, const unsigned char *data)
{
    if (frame < 0 || frame >= card::CARD_FRAMES) {
        fault_ = "Frame " + std::to_string(frame) + " lies beyond the card.";
        return {false, CARD_END_NONE};
    }
    unsigned char request[ps3mca::WRITE_BYTES] = {};
    pass_header(request, ps3mca::WRITE_BUS_BYTES);
    request[4] = card::ADDRESS + 1;
    request[5] = card::CMD_WRITE;
    request[8] = reader::frame_high(frame);
    request[9] = reader::frame_low(frame);
    std::memcpy(request + ps3mca::WRITE_DATA, data, card::FRAME_BYTES);
    // Lands at offset 10 + 128 = 138. The three zeros left at 139..141 give the card time to
    // return its two acknowledge bytes and the end status, which is why the answer holds them at
    // those same offsets.
    request[ps3mca::WRITE_DATA + card::FRAME_BYTES] = reader::checksum(frame, data);
    unsigned char a[ps3mca::WRITE_BYTES];
    if (!exchange(request, sizeof request, a, sizeof a, "frame write", frame) || !passed(a, "write", frame))
        return {false, CARD_END_NONE};
    const std::string which = " for frame " + std::to_string(frame);
    const int status = a[ps3mca::WRITE_END];
    // Checked ahead of the status, so that an end byte is not taken as a verdict when the card
    // never acknowledged the write.
    if (a[ps3mca::WRITE_ACK] != card::CMD_ACK_1 || a[ps3mca::WRITE_ACK + 1] != card::CMD_ACK_2) {
        fault_ = who() + ": the card answered " + hex_byte(a[ps3mca::WRITE_ACK]) + " " +
                 hex_byte(a[ps3mca::WRITE_ACK + 1]) + " where it acknowledges a write (0x5C 0x5D)" + which +
                 "; check that the card sits firmly in the adaptor.";
        return {false, CARD_END_NONE};
    }
    if (status == card::END_GOOD)
        return {true, status};
    // These statuses are the card's own reasons for refusing; they go back to the caller along
    // with the sentence in fault_.
    if (status == card::END_BAD_CHECKSUM)
        fault_ = who() + ": the card ended frame " + std::to_string(frame) +
                 " with status 0x4E (bad checksum): the frame was damaged on its way; check the card's contacts.";
    else if (status == card::END_BAD_FRAME)
        fault_ = who() + ": the card ended frame " + std::to_string(frame) +
                 " with status 0xFF (it refused the frame); check that the card sits firmly in the adaptor.";
    else
        fault_ = who() + ": the card ended frame " + std::to_string(frame) + " with status " + hex_byte(status) +
                 " where 'G' (0x47) belongs; check the card's contacts.";
    return {false, status};
}

bool ps3mca_option(ps3mca_settings &s, const std::string &name, const std::string &value, bool &known,
                   std::string &error)
{
    // An unknown name is no error here: it returns true with `known` false and leaves the
    // complaint to the caller. A bad value for a known name returns false and leaves the settings
    // as they were.
    known = name == "timeout";
    if (!known)
        return true;
    long long n = 0;
    if (!whole_number(value, 1, 60000, n)) {
        error = "The adaptor option 'timeout=" + value + "' takes milliseconds, 1..60000.";
        return false;
    }
    s.timeout_ms = static_cast<int>(n);
    return true;
}

bool ps3mca_parse(const std::string &argument, ps3mca_settings &s, std::string &error)
{
    // With "1-4,timeout=500" the comma is at 3, so the place is "1-4" and the options start at 4.
    // Without a comma substr takes the whole text and the timeout keeps its default. An empty
    // place passes the loop below and stands for the first adaptor found.
    std::size_t comma = argument.find(',');
    s.where = argument.substr(0, comma);
    for (char c : s.where) {
        if (!(c >= '0' && c <= '9') && c != '-' && c != '.') {
            error = "KORVANE_PORT=ps3mca:" + s.where + " is no USB place; give BUS-PORT as lsusb -t shows it "
                    "(e.g. ps3mca:1-4), or leave it out for the first adaptor found.";
            return false;
        }
    }
    return comma == std::string::npos ||
           device_options(argument, comma + 1, "adaptor", "timeout",
                          [&](const std::string &name, const std::string &value, bool &known, std::string &err) {
                              return ps3mca_option(s, name, value, known, err);
                          },
                          error);
}

// The card object owns the transport from here on, so when the check fails both are destroyed on
// return and only `error` is left.
std::unique_ptr<ps3mca_card> ps3mca_start(std::unique_ptr<usb_transport> usb, int timeout_ms, std::string &error)
{
    std::unique_ptr<ps3mca_card> c(new ps3mca_card(std::move(usb), timeout_ms));
    if (!c->check_card(error))
        return nullptr;
    return c;
}

// The argument is parsed in full before USB is touched, so a mistyped option is reported even when
// no adaptor is plugged in.
std::unique_ptr<ps3mca_card> ps3mca_open(const std::string &argument, std::string &error)
{
    ps3mca_settings s;
    if (!ps3mca_parse(argument, s, error))
        return nullptr;
    std::unique_ptr<usb_transport> usb = usb_open_ps3mca(s.where, error);
    if (!usb)
        return nullptr;
    return ps3mca_start(std::move(usb), s.timeout_ms, error);
}

// Passes a null adaptor on as a null link, so the back ends below can chain it straight onto
// ps3mca_open; the reason is already in `error` by then.
std::unique_ptr<card_link> ps3mca_link(std::unique_ptr<ps3mca_card> adaptor)
{
    if (!adaptor)
        return nullptr;
    // Fetched before the move, because `adaptor` may no longer hold the card afterwards.
    const std::string description = adaptor->describe();
    return reader_link(std::move(adaptor), description);
}

// KORVANE_PORT=ps3mca: the first adaptor found.
extern const backend backend_ps3mca = {
    "ps3mca", nullptr, false, "the first PS3 Memory Card Adaptor found on USB (054C:02EA)",
    false, nullptr, nullptr, [](const std::string &, const bus_settings &, std::string &error) {
        // The empty argument parses to an empty place and the default timeout of 1000 ms.
        return ps3mca_link(ps3mca_open("", error));
    }};

// KORVANE_PORT=ps3mca:BUS-PORT[,timeout=MS].
extern const backend backend_ps3mca_place = {
    "ps3mca", "BUS-PORT", false, "the adaptor at that USB place (lsusb -t), e.g. ps3mca:1-4", false,
    nullptr, nullptr, [](const std::string &argument, const bus_settings &, std::string &error) {
        return ps3mca_link(ps3mca_open(argument, error));
    }};
