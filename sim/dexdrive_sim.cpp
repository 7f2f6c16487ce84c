/*
 * Plays a serial memory card drive on a pseudo-terminal, so that the host's real driver code can
 * talk to it. dexdrive_sim_open() sets up a simulated adapter with the card, then starts a `drive`
 * on the master end and opens the host side on the other. The drive waits for a prefix and a
 * command byte, reads the arguments and answers, fetching and storing frames through the adapter.
 * INIT followed by a timely handshake must come first; until then status, read and write commands
 * get POUT. The options inject faults, such as lost handshakes, missing cards and bad sums.
 */
#include "dexdrive_sim.h"

#include "dexdrive_protocol.h"
#include "korvane.h"
#include "pty_board.h"
#include "serial_line.h"
#include "serial_protocol.h"
#include "reader_sim_options.h"
#include "sim.h"

#include <cerrno>
#include <cstring>
#include <vector>
#include <poll.h>
#include <unistd.h>

namespace {

constexpr int LPT_BASE = 0x378; /* the simulated adapter the drive's card sits on */
// Must name the same slot as the "card@1A=" text in dexdrive_sim_open(), or the drive would look
// for its card in the wrong place.
constexpr int CARD_AT = 1;      /* controller port 1, slot A */
constexpr int DELAY = 1;
constexpr int REQUEST_MS = 1000; /* the drive's wait for the rest of a command */

struct drive_options {
    // 0x46 is 01 0001 10 in binary: 1, then 1, then 2.
    int version = 0x46; // 1.12, as xxyyyyzz
    // How many INIT commands get POUT before one succeeds.
    int pout = 0;
    bool lose_handshake = false, mute = false, once = false, model = false;
    // Frame numbers start at 0, so -1 switches these off.
    int nocard_at = -1, bad_sum_at = -1;
};

// The drive's own options.
using drive_option = own_option<drive_options>;
const drive_option own_options[] = {
    {"version", &drive_options::version, 0, 255, "a byte, 0..255"},
    {"pout", &drive_options::pout, 0, 1000, "a count, 0..1000"},
    {"lose-handshake", &drive_options::lose_handshake},
    {"mute", &drive_options::mute},
    {"once", &drive_options::once},
    {"model", &drive_options::model},
    drive_option::frame("nocard-at", &drive_options::nocard_at),
    drive_option::frame("bad-sum-at", &drive_options::bad_sum_at),
};

// --- the drive's firmware, in the child process --------------------------------

class drive {
public:
    drive(int fd, const drive_options &o) : fd_(fd), o_(o) {}

    [[noreturn]] void run()
    {
        for (;;) {
            unsigned char command = next_command();
            // The command's arguments aren't read in this case; next_command() skips over them as
            // noise.
            if (o_.mute)
                continue;
            switch (command) {
            case dexdrive::CMD_INIT: init(); break;
            case dexdrive::CMD_MAGIC_HANDSHAKE:
                // The time runs from the last ID, so a handshake before any INIT, or a late one,
                // leaves the drive locked.
                if (!o_.lose_handshake && id_at_ >= 0 && now_ms() - id_at_ <= dexdrive::HANDSHAKE_MS)
                    ready_ = true;
                // The same answer goes out whether or not the handshake counted, so the host
                // learns the outcome only from its next command.
                answer(dexdrive::ERROR); // the PSX model's answer to it
                break;
            case dexdrive::CMD_LIGHT: {
                unsigned char on = 0;
                if (!receive(&on, 1))
                    break;
                // A bad argument is reported even before the handshake. Straight after a good
                // handshake the repeated code is ERROR, as that was the last answer; after a good
                // read it is DATA with no frame behind it.
                if (on > 1)
                    answer(dexdrive::ERROR);
                else if (!ready_)
                    answer(dexdrive::POUT);
                else
                    answer(last_, false); // the last answer's code again, without its arguments
                break;
            }
            case dexdrive::CMD_STATUS:
                if (!ready_) {
                    answer(dexdrive::POUT);
                } else {
                    const unsigned char fresh = 0;
                    // card_out_ is set by reads and writes alone, so a status query reports the
                    // card as present until one of them has reached the nocard-at frame.
                    answer(card_out_ ? dexdrive::NOCARD : dexdrive::CARD, true, &fresh, card_out_ ? 0 : 1);
                }
                break;
            case dexdrive::CMD_READ: read_frame(); break;
            case dexdrive::CMD_WRITE: write_frame(); break;
            default: answer(dexdrive::ERROR);
            }
        }
    }

private:
    // Bytes until "IAI" and the command after it (what comes before is
    // dropped, as the drive does with noise on its line).
    unsigned char next_command()
    {
        std::size_t matched = 0;
        for (;;) {
            unsigned char b = 0;
            take(&b, 1, -1);
            if (matched == dexdrive::PREFIX_BYTES)
                return b;
            if (b == dexdrive::PREFIX[matched])
                matched++;
            else
                matched = b == dexdrive::PREFIX[0] ? 1 : 0;
        }
    }

    // Fills `buf` with exactly n bytes, or returns false on a timeout with part of it perhaps
    // filled. The wait starts anew after each piece, so `ms` bounds the gaps and not the total; -1
    // waits for ever.
    bool take(unsigned char *buf, std::size_t n, int ms)
    {
        for (std::size_t got = 0; got < n;) {
            pollfd p{fd_, POLLIN, 0};
            int ready = poll(&p, 1, ms);
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready == 0)
                return false;
            ssize_t r = read(fd_, buf + got, n - got);
            if (r < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            // _exit() ends the child without running the exit handlers or flushing the stdio
            // buffers it shares with its parent by inheritance.
            if (r <= 0)
                _exit(0); // EIO: the tool has closed the device
            got += static_cast<std::size_t>(r);
        }
        return true;
    }
    // On false the callers return without an answer, and the drive goes back to looking for a
    // prefix.
    bool receive(unsigned char *buf, std::size_t n) { return take(buf, n, REQUEST_MS); }

    void answer(unsigned char code, bool remember = true, const unsigned char *arguments = nullptr, std::size_t n = 0,
                std::size_t request_bytes = 4)
    {
        // Sized for a DATA answer, so n must not exceed DATA_ARGUMENT_BYTES. `request_bytes`
        // serves only the timing of the model option; its default of 4 is the prefix and the
        // command.
        unsigned char out[dexdrive::PREFIX_BYTES + 1 + dexdrive::DATA_ARGUMENT_BYTES];
        std::memcpy(out, dexdrive::PREFIX, dexdrive::PREFIX_BYTES);
        out[dexdrive::PREFIX_BYTES] = code;
        // memcpy() must not be given the null pointer that answers without arguments pass, not
        // even for zero bytes.
        if (n)
            std::memcpy(out + dexdrive::PREFIX_BYTES + 1, arguments, n);
        const std::size_t total = dexdrive::PREFIX_BYTES + 1 + n;
        if (o_.model) // both ways on the line at 38400 bps
            sleep_until_us(now_us() + reader::wire_us(request_bytes + total, dexdrive::BAUD));
        // write() may take only part of the answer, so the rest is sent in further rounds.
        for (std::size_t put = 0; put < total;) {
            ssize_t w = write(fd_, out + put, total - put);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                _exit(0);
            put += static_cast<std::size_t>(w);
        }
        if (remember)
            last_ = code;
    }

    void init()
    {
        unsigned char arguments[dexdrive::INIT_ARGUMENT_BYTES];
        if (!receive(arguments, sizeof arguments))
            return;
        // Every complete INIT locks the drive again, even one that is then refused, so a new
        // handshake is needed each time.
        ready_ = false;
        if (o_.pout > 0) {
            o_.pout--;
            answer(dexdrive::POUT);
            return;
        }
        const unsigned char id[dexdrive::ID_ARGUMENT_BYTES] = {0x00, 'P', 'S', 'X',
                                                               static_cast<unsigned char>(o_.version)};
        answer(dexdrive::ID, true, id, sizeof id);
        // Taken after the answer has been written, so the delay of the model option doesn't eat
        // into the handshake time.
        id_at_ = now_ms();
    }

    bool card_missing(int frame)
    {
        // The card stays out once this has struck. With nocard-at=100, frame 99 works until frame
        // 100 is asked for, and fails from then on.
        if (o_.nocard_at >= 0 && frame >= o_.nocard_at)
            card_out_ = true;
        return card_out_;
    }

    bool bad_sum(int frame)
    {
        if (frame != o_.bad_sum_at)
            return false;
        // With the once option the first hit disarms the fault, so a retry of the same frame
        // succeeds. A call can use the fault up, so ask once per command.
        if (o_.once)
            o_.bad_sum_at = -1;
        return true;
    }

    void read_frame()
    {
        unsigned char address[2];
        if (!receive(address, sizeof address))
            return;
        if (!ready_) {
            answer(dexdrive::POUT);
            return;
        }
        // Bytes 2C 01 mean frame 0x012C = 300.
        const int frame = address[0] | address[1] << 8; // low byte first
        const unsigned char *data = nullptr;
        // A frame number beyond the card leaves `data` null as well and ends in NOCARD, as does a
        // failed read.
        if (!card_missing(frame) && frame < card::CARD_FRAMES)
            data = psx_memcard_read_frame(LPT_BASE, CARD_AT, CARD_AT, DELAY, frame);
        if (!data) {
            answer(dexdrive::NOCARD);
            return;
        }
        unsigned char out[dexdrive::DATA_ARGUMENT_BYTES];
        std::memcpy(out, data, card::FRAME_BYTES);
        // Flipping one bit makes the sum wrong for certain, while the frame data stays right.
        out[card::FRAME_BYTES] = static_cast<unsigned char>(dexdrive::read_sum(frame, out) ^ (bad_sum(frame) ? 0x01 : 0));
        answer(dexdrive::DATA, true, out, sizeof out, 6);
    }

    void write_frame()
    {
        unsigned char in[dexdrive::WRITE_ARGUMENT_BYTES];
        if (!receive(in, sizeof in))
            return;
        if (!ready_) {
            answer(dexdrive::POUT);
            return;
        }
        // Frame 300 arrives as 01 2C here, the other way round from a read.
        const int frame = in[0] << 8 | in[1]; // high byte first
        unsigned char sum = 0;
        // The last byte is the sum itself and stays out of the XOR.
        for (std::size_t i = 0; i + 1 < sizeof in; i++)
            sum ^= in[i];
        const std::size_t request = 4 + sizeof in;
        // bad_sum() comes after the real checks, so a request that is damaged anyway doesn't use
        // up a one-time fault. A frame off the card is refused here, before card_missing() can
        // take the card out.
        if (sum != in[sizeof in - 1] || in[2] != dexdrive::reversed(in[0]) || in[3] != dexdrive::reversed(in[1]) ||
            bad_sum(frame) || frame >= card::CARD_FRAMES) {
            answer(dexdrive::ERROR, true, nullptr, 0, request);
            return;
        }
        if (card_missing(frame)) {
            answer(dexdrive::NOCARD, true, nullptr, 0, request);
            return;
        }
        const unsigned char *data = in + 4;
        // The old contents are read first, and an equal frame is answered with WRITE_SAME and not
        // written. If this read fails, the write is still tried and its result decides.
        const unsigned char *now = psx_memcard_read_frame(LPT_BASE, CARD_AT, CARD_AT, DELAY, frame);
        if (now && std::memcmp(now, data, card::FRAME_BYTES) == 0) {
            answer(dexdrive::WRITE_SAME, true, nullptr, 0, request);
            return;
        }
        if (psx_memcard_write_frame(LPT_BASE, CARD_AT, CARD_AT, DELAY, frame, data) == -1)
            answer(dexdrive::NOCARD, true, nullptr, 0, request);
        else
            answer(dexdrive::WRITE_OK, true, nullptr, 0, request);
    }

    int fd_;
    drive_options o_;
    bool ready_ = false;     // initialised: INIT, then the handshake in time
    bool card_out_ = false;  // nocard-at has struck
    long long id_at_ = -1;   // when the last ID went out
    // Starts as a valid code, though LIGHT repeats it only after the handshake, when an answer has
    // already replaced it.
    unsigned char last_ = dexdrive::ERROR;
};

} // namespace

std::unique_ptr<dexdrive_reader> dexdrive_sim_open(const std::string &argument, std::string &error)
{
    dexdrive_settings host;
    drive_options options;
    std::string card_path, card_options;
    if (!reader_sim_options(
            argument, "simulated DexDrive", "dexdrive-sim", own_options, options,
            [&](const option_field &f, bool &known, std::string &err) {
                // One argument string serves both ends: this lambda fills the host's settings, and
                // own_options fills the drive's.
                return dexdrive_option(host, f.name, f.value, known, err);
            },
            card_path, card_options, error))
        return nullptr;
    // The adapter is opened before the pseudo-terminal, so a failure here returns before any drive
    // is started.
    std::unique_ptr<korv_port> adapter = sim_open("card@1A=" + card_path + card_options, LPT_BASE, error);
    if (!adapter)
        return nullptr;
    // The drive copies `options`, so its countdowns change only its own copy. run() never returns;
    // the drive ends through _exit() when its line closes.
    return pty_board_open(
        std::move(adapter), [&](int master) { drive(master, options).run(); }, host,
        [](const auto &settings, std::string &why) { return dexdrive_open(settings, why); }, error);
}

// KORVANE_PORT=dexdrive-sim:card=PATH[,OPTION=VALUE...].
extern const backend backend_dexdrive_sim = {
    "dexdrive-sim", "card=PATH", false, "the simulated DexDrive on a pseudo-terminal", false,
    nullptr, nullptr, [](const std::string &argument, const bus_settings &, std::string &error) {
        return dexdrive_link(dexdrive_sim_open(argument, error));
    }};
