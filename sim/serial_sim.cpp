#include "serial_sim.h"

#include "korvane.h"
#include "sim.h"
#include "whole_number.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int LPT_BASE = 0x378; /* the simulated adapter the firmware's card sits on */
constexpr int CARD_AT = 1;      /* controller port 1, slot A */
constexpr int DELAY = 1;
constexpr int REQUEST_MS = 1000;     /* the firmware's wait for the rest of a request */
constexpr int FIRMWARE_END_MS = 2000; /* the wait for the firmware to end after the close */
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
};

long long now_ms()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

void sleep_us(long long us)
{
    timespec t{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

// One option of the reader itself: false when `name` is none; `error` set
// when it is one with a value it does not take.
bool reader_option(reader_options &o, const std::string &name, const std::string &value, std::string &error)
{
    long long n = 0;
    auto need = [&](long long low, long long high, const char *what) {
        if (!whole_number(value, low, high, n, number_form::decimal_or_hex))
            error = "The simulated reader's option '" + name + "=" + value + "' takes " + what + ".";
        return static_cast<int>(n);
    };
    if (name == "boot")
        o.boot_ms = need(0, 60000, "milliseconds, 0..60000");
    else if (name == "version")
        o.version = need(0, 255, "a byte, 0..255");
    else if (name == "id")
        o.identifier = value;
    else if (name == "mute")
        o.mute = need(0, 1, "0 or 1") == 1;
    else if (name == "once")
        o.once = need(0, 1, "0 or 1") == 1;
    else if (name == "model")
        o.model = need(0, 1, "0 or 1") == 1;
    else if (name == "reset-at")
        o.reset_at = need(0, card::CARD_FRAMES - 1, "a frame number, 0..1023");
    else if (name == "lose-at")
        o.lose_at = need(0, card::CARD_FRAMES - 1, "a frame number, 0..1023");
    else if (name == "flip-at")
        o.flip_at = need(0, card::CARD_FRAMES - 1, "a frame number, 0..1023");
    else
        return false;
    return true;
}

// --- the firmware, in the child process -------------------------------------

class firmware {
public:
    firmware(int fd, const reader_options &o, int baud) : fd_(fd), o_(o), baud_(baud) {}

    [[noreturn]] void run()
    {
        boot();
        for (;;) {
            unsigned char command = 0;
            if (!receive(&command, 1, -1))
                _exit(0);
            if (o_.mute)
                continue;
            switch (command) {
            case reader::CMD_IDENTIFIER:
                send(reinterpret_cast<const unsigned char *>(o_.identifier.data()), o_.identifier.size());
                break;
            case reader::CMD_VERSION: {
                unsigned char v = static_cast<unsigned char>(o_.version);
                send(&v, 1);
                break;
            }
            case reader::CMD_READ_FRAME: read_frame(); break;
            case reader::CMD_WRITE_FRAME: write_frame(); break;
            default: {
                unsigned char e = reader::INVALID_COMMAND;
                send(&e, 1);
            }
            }
        }
    }

private:
    // After a reset: nothing is answered, and what arrives is lost, until
    // the firmware runs again.
    void boot()
    {
        long long until = now_ms() + o_.boot_ms;
        unsigned char junk[256];
        for (long long left; (left = until - now_ms()) > 0;) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) > 0) {
                ssize_t r = read(fd_, junk, sizeof junk);
                if (r <= 0 && !(r < 0 && (errno == EINTR || errno == EAGAIN)))
                    _exit(0);
            }
        }
    }

    // `n` bytes, waiting at most `ms` for each (-1: for ever). false when
    // they did not come; the process ends when the tool's side is closed.
    bool receive(unsigned char *buf, std::size_t n, int ms)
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
            if (r <= 0)
                _exit(0); // EIO: the tool has closed the device
            got += static_cast<std::size_t>(r);
        }
        return true;
    }

    void send(const unsigned char *buf, std::size_t n)
    {
        for (std::size_t put = 0; put < n;) {
            ssize_t w = write(fd_, buf + put, n - put);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                _exit(0);
            put += static_cast<std::size_t>(w);
        }
    }

    // The time the frame's bytes take on the wire at the chosen speed.
    void pace() const
    {
        if (o_.model)
            sleep_us(reader::wire_us(reader::FRAME_EXCHANGE_BYTES, baud_));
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
            send(buf, n < RESET_AFTER ? n : RESET_AFTER);
            boot();
            return;
        }
        if (f.lose && n > LOST_BYTES) {
            send(buf, n / 2);
            send(buf + n / 2 + LOST_BYTES, n - n / 2 - LOST_BYTES);
            return;
        }
        send(buf, n);
    }

    void read_frame()
    {
        unsigned char address[2];
        if (!receive(address, 2, REQUEST_MS))
            return;
        int frame = address[0] << 8 | address[1];
        faults f = faults_for(frame);
        pace();
        unsigned char out[reader::READ_ANSWER_BYTES] = {};
        const unsigned char *data = psx_memcard_read_frame(LPT_BASE, CARD_AT, CARD_AT, DELAY, frame);
        if (data)
            std::memcpy(out, data, card::FRAME_BYTES);
        out[card::FRAME_BYTES] = reader::checksum(frame, out);
        out[card::FRAME_BYTES + 1] = data ? reader::END_GOOD : reader::END_BAD_FRAME;
        if (f.flip)
            out[5] ^= 0x10;
        answer(f, out, sizeof out);
    }

    void write_frame()
    {
        unsigned char rest[reader::WRITE_REQUEST_BYTES - 1];
        if (!receive(rest, sizeof rest, REQUEST_MS))
            return;
        int frame = rest[0] << 8 | rest[1];
        unsigned char *data = rest + 2;
        faults f = faults_for(frame);
        pace();
        if (f.flip)
            data[5] ^= 0x10;
        if (f.reset) { // the board resets before the frame reaches the card
            boot();
            return;
        }
        if (f.lose)
            return; // the firmware waits for bytes that never come, and answers nothing
        unsigned char status = reader::END_BAD_CHECKSUM;
        if (reader::checksum(frame, data) == data[card::FRAME_BYTES])
            status = psx_memcard_write_frame(LPT_BASE, CARD_AT, CARD_AT, DELAY, frame, data) == -1
                         ? reader::END_BAD_FRAME
                         : reader::END_GOOD;
        send(&status, 1);
    }

    int fd_;
    reader_options o_;
    int baud_;
};

// Waits for the firmware to end after the tool's side closed, for a while.
void reap(pid_t pid)
{
    long long until = now_ms() + FIRMWARE_END_MS;
    while (waitpid(pid, nullptr, WNOHANG) == 0) {
        if (now_ms() > until) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return;
        }
        sleep_us(2000);
    }
}

} // namespace

std::unique_ptr<serial_reader> serial_sim_open(const std::string &argument, std::string &error)
{
    serial_settings host;
    reader_options options;
    std::string card_path, card_options;
    std::size_t start = 0;
    for (;;) {
        std::size_t comma = argument.find(',', start);
        std::string field = argument.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        std::size_t eq = field.find('=');
        if (eq == std::string::npos || eq == 0) {
            error = "Malformed option '" + field + "' of the simulated reader in KORVANE_PORT (expected NAME=VALUE, "
                    "e.g. serial-sim:card=card.mcr).";
            return nullptr;
        }
        std::string name = field.substr(0, eq), value = field.substr(eq + 1);
        bool known = false;
        if (name == "card" && card_path.empty()) {
            card_path = value;
        } else if (reader_option(options, name, value, error)) {
            if (!error.empty())
                return nullptr;
        } else if (!serial_option(host, name, value, known, error)) {
            return nullptr;
        } else if (!known) {
            card_options += "," + field; // the simulated card's, checked by the simulated adapter
        }
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    if (card_path.empty()) {
        error = "The simulated reader in KORVANE_PORT needs its card: serial-sim:card=PATH.";
        return nullptr;
    }
    // The card and its faults are checked here, before anything starts.
    std::unique_ptr<korv_port> adapter = sim_open("card@1A=" + card_path + card_options, LPT_BASE, error);
    if (!adapter)
        return nullptr;

    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || !ptsname(master)) {
        error = std::string("Cannot make a pseudo-terminal for the simulated reader: ") + std::strerror(errno) + ".";
        if (master >= 0)
            close(master);
        return nullptr;
    }
    host.device = ptsname(master);
    // Held open until the tool's side is open, so the firmware never sees
    // a closed line before the tool came.
    int holder = open(host.device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    std::fflush(nullptr);
    pid_t pid = holder < 0 ? -1 : fork();
    if (pid < 0) {
        error = std::string("Cannot start the simulated reader: ") + std::strerror(errno) + ".";
        close(master);
        if (holder >= 0)
            close(holder);
        return nullptr;
    }
    if (pid == 0) {
        close(holder);
        // The firmware holds none of the tool's standard streams (a pipe
        // stays open while it runs) and takes none of its signal handlers.
        int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        for (int fd = 0; null >= 0 && fd <= 2; fd++)
            dup2(null, fd);
        for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGTSTP, SIGCONT})
            std::signal(sig, SIG_DFL);
        korv_port_install(adapter.get());
        firmware(master, options, host.baud).run();
    }
    close(master);
    adapter.reset();
    std::unique_ptr<serial_reader> r = serial_open(host, error);
    close(holder);
    if (!r) {
        reap(pid);
        return nullptr;
    }
    r->after_close = [pid] { reap(pid); };
    return r;
}

// KORVANE_PORT=serial-sim:card=PATH[,OPTION=VALUE...].
extern const backend backend_serial_sim = {
    "serial-sim", "card=PATH", false, "the simulated card reader on a pseudo-terminal (see doc/simulator.md)", false, nullptr,
    nullptr, [](const std::string &argument, const bus_settings &, std::string &error) {
        return serial_link(serial_sim_open(argument, error));
    }};
