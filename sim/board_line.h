// The line between the tool and a simulated reader's firmware, in the
// board's time.
//
// The bytes go over a pseudo-terminal, as to a real reader. Beside it runs a
// socket of timing marks: the tool's side (board_clock, the serial reader's
// clock) tells the firmware when it sent each write and at what speed, each
// pause it makes and each wait for an answer; the firmware tells the tool
// when each of its answers is in. Both sides keep a virtual clock from the
// board's start on those marks alone. So the firmware's 63-byte receive
// buffer fills as the host's writes and pauses say, whenever the machine
// runs either process: the same run always gives the same high-water mark,
// the same dropped bytes and the same modelled time.
//
// The firmware never looks ahead of what the host has told it: before it
// decides that nothing came by some time, it waits for a mark from the tool
// that goes past that time (a pause, a wait for an answer, a later write).
#ifndef KORVANE_SIM_BOARD_LINE_H
#define KORVANE_SIM_BOARD_LINE_H

#include "serial.h"

#include <cstddef>
#include <deque>
#include <memory>
#include <string>

namespace board_time {

// One message on the socket of marks.
struct mark {
    enum kind_t : int { BYTES, PAUSE, AWAIT, ANSWER };
    long long at; // BYTES: when sent; PAUSE: nothing sent before; AWAIT: waits until; ANSWER: when its last byte is in
    kind_t kind;
    int bytes;     // BYTES: how many went on the line
    int baud;      // BYTES: at what speed
    int spare = 0; // (no padding goes over the socket)
};
static_assert(sizeof(mark) == sizeof(long long) + 4 * sizeof(int), "a mark has no padding");

// A connected pair of sockets for the marks: [0] the tool's, [1] the board's.
// false and a sentence in `error` when it cannot be made.
bool make_mark_sockets(int fds[2], std::string &error);

} // namespace board_time

// The tool's side: the serial reader's clock for a simulated board.
class board_clock : public serial_clock {
public:
    explicit board_clock(int socket) : fd_(socket) {}
    ~board_clock() override;
    board_clock(const board_clock &) = delete;
    board_clock &operator=(const board_clock &) = delete;

    long long now_us() override { return now_; }
    void sleep_until_us(long long when) override;
    void sending(std::size_t bytes, int baud) override;
    void awaiting(long long wait_us) override;
    void answer_over(bool whole) override;

private:
    void tell(board_time::mark::kind_t kind, long long at, std::size_t bytes = 0, int baud = 0);

    int fd_;
    long long now_ = 0;
    long long wait_ends_ = 0;
};

// The firmware's side of the line. Unmodelled, the firmware takes no time and
// its buffer has no end. Modelled, each byte comes off the line a byte time
// after the one before at the host's speed (and 1 ms after the host sent it:
// a USB serial bridge passes what it gets on in 1 ms frames) into the 63-byte
// receive buffer, and a byte that comes while it is full is lost without
// notice, as on the board. Either way bytes sent at another speed than the
// firmware's never make sense to it: they are lost.
class board_line {
public:
    struct counts {
        std::size_t high_water = 0; // the most bytes the receive buffer held
        long long dropped = 0;      // bytes lost to a full buffer
        long long writes_given_up = 0;
        long long frames = 0;               // frame requests taken
        long long first_frame_at = -1;      // when the first one's command byte was in
        long long last_answer_at = 0;       // when the last answer was in at the host
    };

    // `realtime`: the modelled firmware also waits its time out on the real
    // clock, so a run takes as long as on the board.
    board_line(int pty, int marks, bool model, int baud, bool realtime, const std::string &report);

    // The firmware's clock, in microseconds from the board's start.
    long long now() const { return clock_; }

    // A byte if one is in the receive buffer now (the firmware's read
    // without waiting).
    bool take_now(unsigned char &b);
    // A byte, waiting for it until `deadline` (now(); -1: for ever).
    bool take(unsigned char &b, long long deadline);
    // The firmware is busy for `us` (its waits, the card's bus); what comes
    // meanwhile is received.
    void busy_for(long long us) { clock_ += us; }
    // A reset: whatever is on its way or in the buffer is lost.
    void reset_for(long long us);
    void send(const unsigned char *buf, std::size_t n);

    void write_given_up() { counts_.writes_given_up++; }
    // A frame request's command byte has been taken.
    void frame_asked();

    // The tool's side has closed the line: the firmware ends, and the
    // model leaves its counts where it was asked to.
    [[noreturn]] void end();

private:
    struct coming_byte {
        long long at; // when its stop bit is in
        unsigned char value;
        bool good; // sent at the firmware's speed
    };

    void admit(long long now);
    long long known_until() const;
    // Takes in what the tool has sent; with `wait`, waits until something
    // comes (a byte or a mark).
    void pump(bool wait);
    void take_mark(const board_time::mark &m);

    int fd_, marks_;
    bool model_;
    int baud_;
    bool realtime_;
    std::string report_;
    long long wall_start_;
    long long clock_ = 0;
    std::deque<coming_byte> coming_; // announced by the marks; the last `unread_` not read off the line yet
    std::size_t unread_ = 0;
    std::deque<unsigned char> held_; // the receive buffer
    long long last_at_ = 0;          // when the last byte announced comes in
    long long promised_ = 0;         // the tool sends nothing more that comes in before this
    long long await_until_ = 0;      // nor before this while it waits for an answer
    bool awaiting_ = false;
    bool answered_since_bytes_ = false;
    long long lost_before_ = -1; // what comes in before this (a reset) is lost
    counts counts_;
};

#endif
