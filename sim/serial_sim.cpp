#include "serial_sim.h"

#include "board_line.h"
#include "korvane.h"
#include "pocketstation_sim.h"
#include "pty_board.h"
#include "serial_line.h"
#include "reader_sim_options.h"
#include "sim.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <ctime>
#include <deque>
#include <termios.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int LPT_BASE = 0x378; /* the simulated adapter the firmware's card sits on */
constexpr int CARD_AT = 1;      /* controller port 1, slot A */
constexpr int DELAY = 1;
constexpr int REQUEST_MS = 1000;     /* the firmware's wait for the rest of a request */
constexpr std::size_t RESET_AFTER = 40; /* bytes of an answer sent before a reset */
constexpr std::size_t LOST_BYTES = 3;   /* bytes of an answer lost on the wire */

struct reader_options {
    int boot_ms = 0;
    int version = 0x07;
    std::string identifier = reader::IDENTIFIER;
    bool mute = false;
    int reset_at = -1, lose_at = -1, flip_at = -1;
    bool once = false; // each of those three only the first time its frame is asked for
    bool model = false;
    bool realtime = true; // the model's time waited out on the real clock too
    int board_delay_ms = 0;
    std::string report; // where the model's counts go when the firmware ends
    bool pocketstation = false; // a simulated PocketStation in the slot, not a plain card
    bool pocket_short = false;  // its answers cut short
    int pocket_mute_at = -1;    // the BIOS part where the board falls silent, halfway
    std::string log;            // one line per command byte taken
    std::string pocket_clock;   // where the PocketStation keeps its clock between runs
};

// What the modelled firmware does with each card byte and at the end of a
// frame: about 20 us of waiting after every byte plus the pin writes that
// shift its bits, and a wait for an acknowledge that never comes after the
// end status (about 3000 turns of a loop). With the 5 ms after each command
// and the line time this comes to about 29 ms a frame at 115200 bps, as the
// firmware takes on its own board.
constexpr long long CARD_BYTE_US = 60;
constexpr long long END_WAIT_US = 3000;
constexpr int READ_BUS_BYTES = 140;  /* command to end status of a frame read */
constexpr int WRITE_BUS_BYTES = 138; /* of a frame write */
constexpr int WRITE_BUS_BEFORE_CHECKSUM = 6 + card::FRAME_BYTES;

// The reader's own options.
using reader_option = own_option<reader_options>;
const reader_option own_options[] = {
    {"boot", &reader_options::boot_ms, 0, 60000, "milliseconds, 0..60000"},
    {"version", &reader_options::version, 0, 255, "a byte, 0..255"},
    {"id", &reader_options::identifier},
    {"mute", &reader_options::mute},
    {"once", &reader_options::once},
    {"model", &reader_options::model},
    {"realtime", &reader_options::realtime},
    {"board-delay", &reader_options::board_delay_ms, 0, 1000, "milliseconds, 0..1000"},
    {"report", &reader_options::report},
    {"log", &reader_options::log},
    {"pocket-clock", &reader_options::pocket_clock},
    {"pocketstation", &reader_options::pocketstation},
    {"pocket-short", &reader_options::pocket_short},
    {"pocket-mute-at", &reader_options::pocket_mute_at, 0, pocket::BIOS_PARTS - 1, "a BIOS part, 0..127"},
    reader_option::frame("reset-at", &reader_options::reset_at),
    reader_option::frame("lose-at", &reader_options::lose_at),
    reader_option::frame("flip-at", &reader_options::flip_at),
};

// --- the firmware, in the child process -------------------------------------

class firmware {
public:
    firmware(int fd, int marks, const reader_options &o, int baud)
        : line_(fd, marks, o.model, baud, o.realtime, o.report), o_(o), pocket_(o.pocket_clock)
    {
    }

    [[noreturn]] void run()
    {
        boot();
        for (;;) {
            unsigned char command = 0;
            line_.take(command, -1);
            log_command(command);
            if (command == reader::CMD_READ_FRAME || command == reader::CMD_WRITE_FRAME)
                line_.frame_asked();
            if (o_.mute)
                continue;
            if (o_.model) // delay(5) after the command byte, and whatever else the board is doing
                line_.busy_for(reader::COMMAND_WAIT_US + o_.board_delay_ms * 1000LL);
            switch (command) {
            case reader::CMD_IDENTIFIER:
                line_.send(reinterpret_cast<const unsigned char *>(o_.identifier.data()), o_.identifier.size());
                break;
            case reader::CMD_VERSION: {
                unsigned char v = static_cast<unsigned char>(o_.version);
                line_.send(&v, 1);
                break;
            }
            case reader::CMD_READ_FRAME: read_frame(); break;
            case reader::CMD_WRITE_FRAME: write_frame(); break;
            case pocket::CMD_INFORMATION:
            case pocket::CMD_BIOS_PART:
            case pocket::CMD_SET_CLOCK:
                if (o_.version >= pocket::FIRMWARE_VERSION) {
                    pocket_command(command);
                    break;
                }
                [[fallthrough]];
            default: {
                unsigned char e = reader::INVALID_COMMAND;
                line_.send(&e, 1);
            }
            }
        }
    }

private:
    // After a reset: nothing is answered, and what arrives is lost, until
    // the firmware runs again.
    void boot() { line_.reset_for(o_.boot_ms * 1000LL); }

    // The bytes that follow a command. The modelled firmware takes the
    // address without waiting (0xFF when it is not there yet, as a read of
    // an empty buffer gives); otherwise they are waited for a while.
    bool argument(unsigned char &b)
    {
        if (!o_.model)
            return line_.take(b, line_.now() + REQUEST_MS * 1000LL);
        if (!line_.take_now(b))
            b = 0xFF;
        return true;
    }

    // The time the card's bus takes, modelled.
    void card_bus(int bytes, bool end_status)
    {
        if (o_.model)
            line_.busy_for(bytes * CARD_BYTE_US + (end_status ? END_WAIT_US : 0));
    }

    // After an end status the firmware takes a while before the next command.
    void after_status()
    {
        if (o_.model)
            line_.busy_for(reader::AFTER_STATUS_US);
    }

    // The reader faults that meet this request of `frame`.
    struct faults {
        bool reset, lose, flip;
    };
    faults faults_for(int frame)
    {
        faults f{frame == o_.reset_at, frame == o_.lose_at, frame == o_.flip_at};
        if (o_.once) {
            o_.reset_at = f.reset ? -1 : o_.reset_at;
            o_.lose_at = f.lose ? -1 : o_.lose_at;
            o_.flip_at = f.flip ? -1 : o_.flip_at;
        }
        return f;
    }

    // What a faulty line or board does to an answer on its way out.
    void answer(const faults &f, unsigned char *buf, std::size_t n)
    {
        if (f.reset) {
            line_.send(buf, n < RESET_AFTER ? n : RESET_AFTER);
            boot();
            return;
        }
        if (f.lose && n > LOST_BYTES) {
            line_.send(buf, n / 2);
            line_.send(buf + n / 2 + LOST_BYTES, n - n / 2 - LOST_BYTES);
            return;
        }
        line_.send(buf, n);
    }

    static bool on_card(int frame) { return frame >= 0 && frame < card::CARD_FRAMES; }

    void read_frame()
    {
        unsigned char high = 0, low = 0;
        if (!argument(high) || !argument(low))
            return;
        int frame = high << 8 | low;
        faults f = faults_for(frame);
        unsigned char out[reader::READ_ANSWER_BYTES] = {};
        const unsigned char *data =
            on_card(frame) ? psx_memcard_read_frame(LPT_BASE, CARD_AT, CARD_AT, DELAY, frame) : nullptr;
        card_bus(READ_BUS_BYTES, true);
        if (data)
            std::memcpy(out, data, card::FRAME_BYTES);
        out[card::FRAME_BYTES] = reader::checksum(frame, out);
        out[card::FRAME_BYTES + 1] = data ? reader::END_GOOD : reader::END_BAD_FRAME;
        if (f.flip)
            out[5] ^= 0x10;
        answer(f, out, sizeof out);
        after_status();
    }

    void write_frame()
    {
        unsigned char high = 0, low = 0;
        if (!argument(high) || !argument(low))
            return;
        int frame = high << 8 | low;
        unsigned char data[card::FRAME_BYTES + 1];
        // The firmware's budget for the data; without the model, the wait
        // for the rest of any request.
        long long deadline = line_.now() + (o_.model ? reader::WRITE_DATA_BUDGET_US : REQUEST_MS * 1000LL);
        for (int i = 0; i < card::FRAME_BYTES; i++) {
            if (!line_.take(data[i], deadline)) {
                line_.write_given_up(); // it gives up without answering
                return;
            }
        }
        card_bus(WRITE_BUS_BEFORE_CHECKSUM, false);
        if (!argument(data[card::FRAME_BYTES]))
            return;
        faults f = faults_for(frame);
        if (f.flip)
            data[5] ^= 0x10;
        if (f.reset) { // the board resets before the frame reaches the card
            boot();
            return;
        }
        if (f.lose)
            return; // the firmware waits for bytes that never come, and answers nothing
        unsigned char status = reader::END_BAD_CHECKSUM;
        if (!on_card(frame))
            status = reader::END_BAD_FRAME;
        else if (reader::checksum(frame, data) == data[card::FRAME_BYTES])
            status = psx_memcard_write_frame(LPT_BASE, CARD_AT, CARD_AT, DELAY, frame, data) == -1
                         ? reader::END_BAD_FRAME
                         : reader::END_GOOD;
        card_bus(WRITE_BUS_BYTES - WRITE_BUS_BEFORE_CHECKSUM, true);
        line_.send(&status, 1);
        after_status();
    }

    void log_command(unsigned char command)
    {
        if (o_.log.empty())
            return;
        int fd = open(o_.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0)
            return;
        char text[16];
        int n = std::snprintf(text, sizeof text, "0x%02X\n", command);
        (void)!write(fd, text, static_cast<std::size_t>(n));
        close(fd);
    }

    // The PocketStation commands of firmware 0.8. The firmware hands on
    // what the device in the slot answers: a plain card knows none of them
    // and leaves its data line high, so every byte reads 0xFF, and the
    // firmware stops where a size byte is wrong (0xB0 always sends its 19).
    void pocket_command(unsigned char command)
    {
        const bool there = o_.pocketstation;
        if (command == pocket::CMD_INFORMATION) {
            unsigned char out[1 + pocket::INFORMATION_BYTES];
            std::memset(out, 0xFF, sizeof out);
            if (there) {
                out[0] = pocket::INFORMATION_LENGTH;
                pocket_.information(out + 1);
            }
            card_bus(static_cast<int>(sizeof out) + 2, false);
            line_.send(out, there && o_.pocket_short ? sizeof out / 2 : sizeof out);
        } else if (command == pocket::CMD_BIOS_PART) {
            unsigned char part = 0;
            if (!argument(part))
                return;
            const unsigned char none = 0xFF;
            if (!there || part >= pocket::BIOS_PARTS) {
                card_bus(3, false);
                line_.send(&none, 1);
                return;
            }
            unsigned char out[2 + pocket::BIOS_PART_BYTES + 1];
            out[0] = pocket::BIOS_PARAMETER_SIZE;
            out[1] = pocket::BIOS_DATA_SIZE;
            std::memcpy(out + 2, pocket_.bios().data() + part * pocket::BIOS_PART_BYTES, pocket::BIOS_PART_BYTES);
            out[sizeof out - 1] = pocket::END_GOOD;
            card_bus(static_cast<int>(sizeof out) + 4, true);
            if (part == o_.pocket_mute_at) { // halfway through, the board says no more
                line_.send(out, sizeof out / 2);
                o_.mute = true;
                return;
            }
            line_.send(out, o_.pocket_short ? sizeof out / 2 : sizeof out);
            after_status();
        } else {
            const unsigned char none = 0xFF, sizes[2] = {pocket::CLOCK_PARAMETER_SIZE, pocket::CLOCK_DATA_SIZE};
            card_bus(3, false);
            if (!there) {
                line_.send(&none, 1);
                return;
            }
            line_.send(sizes, sizeof sizes);
            unsigned char clock[pocket::CLOCK_BYTES];
            const long long deadline =
                line_.now() + (o_.model ? pocket::CLOCK_DATA_BUDGET_US : REQUEST_MS * 1000LL);
            for (unsigned char &b : clock)
                if (!line_.take(b, deadline))
                    return; // it gives up without answering
            card_bus(static_cast<int>(sizeof clock) + 1, true);
            if (o_.pocket_short)
                return;
            const unsigned char end = pocket_.set_clock(clock) ? pocket::END_GOOD : reader::END_BAD_FRAME;
            line_.send(&end, 1);
            after_status();
        }
    }

    board_line line_;
    reader_options o_;
    pocket_sim::pocketstation pocket_;
};

} // namespace

std::unique_ptr<serial_reader> serial_sim_open(const std::string &argument, std::string &error)
{
    serial_settings host;
    reader_options options;
    std::string card_path, card_options;
    bool pace_given = false;
    if (!reader_sim_options(
            argument, "simulated reader", "serial-sim", own_options, options,
            [&](const option_field &f, bool &known, std::string &err) {
                pace_given = pace_given || f.name == "pace";
                return serial_option(host, f.name, f.value, known, err);
            },
            card_path, card_options, error))
        return nullptr;
    // Unmodelled, the firmware takes no time and its buffer has no end: the
    // pauses a real board needs would only slow whole-card tests down.
    if (!pace_given)
        host.pace = options.model;
    // The card and its faults are checked here, before anything starts.
    std::unique_ptr<korv_port> adapter = sim_open("card@1A=" + card_path + card_options, LPT_BASE, error);
    if (!adapter)
        return nullptr;

    // The firmware's own speed: 38400 bps before version 0.6.
    const int firmware_baud = options.version < reader::VERSION_FAST_LINE ? reader::BAUD_OLD : reader::BAUD;
    // The line's timing marks (board_line.h): the tool's end to its clock,
    // the board's to the firmware.
    int marks[2];
    if (!board_time::make_mark_sockets(marks, error))
        return nullptr;
    auto clock = std::make_unique<board_clock>(marks[0]);
    bool board_end_open = true;
    auto reader = pty_board_open(
        std::move(adapter),
        [&](int master) {
            close(marks[0]);
            firmware(master, marks[1], options, firmware_baud).run();
        },
        host,
        [&](const auto &settings, std::string &why) {
            close(marks[1]);
            board_end_open = false;
            return serial_open(settings, why, std::move(clock));
        },
        error);
    if (board_end_open)
        close(marks[1]);
    return reader;
}

// KORVANE_PORT=serial-sim:card=PATH[,OPTION=VALUE...].
extern const backend backend_serial_sim = {
    "serial-sim", "card=PATH", false, "the simulated card reader on a pseudo-terminal", false, nullptr,
    nullptr, [](const std::string &argument, const bus_settings &, std::string &error) {
        return serial_link(serial_sim_open(argument, error));
    },
    true};
