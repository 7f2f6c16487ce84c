/*
 * Runs two virtual clocks against each other: the tool's clock sends a mark for each write, pause
 * and wait, and the firmware's side turns those marks into arrival times for the bytes it reads
 * off the pseudo-terminal. A byte passes from coming_ (announced, with its time) through admit()
 * into held_ (received), and take() or take_now() hands it to the firmware. The firmware's clock
 * moves only when it is busy, waits or sends, and before it moves past a moment the line must know
 * what the tool did up to then. On both sides a mark has to be sent before the bytes it describes,
 * since the reader relies on finding it already queued.
 */
#include "board_line.h"

#include "serial_line.h"
#include "serial_protocol.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A USB serial bridge passes what the host sends on in 1 ms frames.
constexpr long long USB_LATENCY_US = 1000;

long long later(long long a, long long b) { return a > b ? a : b; }

} // namespace

bool board_time::make_mark_sockets(int fds[2], std::string &error)
{
    // SOCK_SEQPACKET keeps message boundaries, so one recv gives one whole mark, and 0 once the
    // other end is closed.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) == 0)
        return true;
    error = std::string("Cannot start the simulated reader's line: ") + std::strerror(errno) + ".";
    return false;
}

// --- the tool's side ----------------------------------------------------------

board_clock::~board_clock() { close(fd_); }

// MSG_NOSIGNAL turns a closed board side into an error return instead of a SIGPIPE that would kill
// the tool; only an interrupted send is tried again.
void board_clock::tell(board_time::mark::kind_t kind, long long at, std::size_t bytes, int baud)
{
    const board_time::mark m{at, kind, static_cast<int>(bytes), baud};
    while (::send(fd_, &m, sizeof m, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
}

// A time already passed sends no mark, so the clock never runs backwards.
void board_clock::sleep_until_us(long long when)
{
    if (when <= now_)
        return;
    now_ = when;
    tell(board_time::mark::PAUSE, now_);
}

void board_clock::sending(std::size_t bytes, int baud) { tell(board_time::mark::BYTES, now_, bytes, baud); }

// The clock stays where it is; answer_over() moves it once the outcome is known.
void board_clock::awaiting(long long wait_us)
{
    wait_ends_ = now_ + wait_us;
    tell(board_time::mark::AWAIT, wait_ends_);
}

// Empties the socket without blocking and keeps the latest ANSWER time. With no such mark queued,
// a whole answer leaves the clock as it was.
void board_clock::answer_over(bool whole)
{
    // The board tells when an answer is in before it sends it: what has
    // been read is told of already.
    long long in = -1;
    board_time::mark m{};
    for (;;) {
        ssize_t n = recv(fd_, &m, sizeof m, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n != static_cast<ssize_t>(sizeof m))
            break;
        if (m.kind == board_time::mark::ANSWER)
            in = later(in, m.at);
    }
    if (whole && in >= 0)
        now_ = later(now_, in);
    else if (!whole)
        now_ = later(now_, wait_ends_); // the host waited its wait out
}

// --- the firmware's side ------------------------------------------------------

board_line::board_line(int pty, int marks, bool model, int baud, bool realtime, const std::string &report)
    : fd_(pty), marks_(marks), model_(model), baud_(baud), realtime_(model && realtime), report_(report),
      wall_start_(now_us())
{
}

// The await limit counts only while a wait is open, because after an answer the tool may write
// again before that limit.
long long board_line::known_until() const
{
    return later(later(promised_, last_at_), awaiting_ ? await_until_ : 0);
}

void board_line::take_mark(const board_time::mark &m)
{
    const long long latency = model_ ? USB_LATENCY_US : 0;
    switch (m.kind) {
    case board_time::mark::BYTES: {
        answered_since_bytes_ = false;
        awaiting_ = false;
        const long long byte_us = model_ ? reader::wire_us(1, m.baud) : 0;
        promised_ = later(promised_, m.at + latency);
        // Bytes queue behind those still on the line. With a byte time of 100 us and a latency of
        // 1000, two bytes marked at 5000 come in at 6100 and 6200; were last_at_ already 6500,
        // they would come in at 6600 and 6700.
        for (int i = 0; i < m.bytes; i++) {
            last_at_ = later(last_at_, m.at + latency) + byte_us;
            coming_.push_back({last_at_, 0, m.baud == baud_});
            unread_++;
        }
        break;
    }
    case board_time::mark::PAUSE: promised_ = later(promised_, m.at + latency); break;
    case board_time::mark::AWAIT:
        // A wait for an answer already sent is over.
        if (!answered_since_bytes_) {
            awaiting_ = true;
            await_until_ = m.at + latency;
        }
        break;
    case board_time::mark::ANSWER: break;
    }
}

void board_line::pump(bool wait)
{
    for (;;) {
        pollfd p[2] = {{marks_, POLLIN, 0}, {fd_, POLLIN, 0}};
        int ready = poll(p, 2, wait ? -1 : 0);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return;
        unsigned char buf[512];
        ssize_t got = 0;
        // The bytes are read before the marks are drained: the other way round, a write landing in
        // between would give bytes whose mark is not yet counted in unread_.
        if (p[1].revents) {
            got = read(fd_, buf, sizeof buf);
            if (got < 0 && (errno == EINTR || errno == EAGAIN))
                got = 0;
            else if (got <= 0)
                end(); // EIO: the tool has closed the device
        }
        // The tool marks a write before it makes it: every mark of the
        // bytes just read is in the socket now.
        for (;;) {
            board_time::mark m{};
            ssize_t n = recv(marks_, &m, sizeof m, MSG_DONTWAIT);
            if (n < 0 && errno == EINTR)
                continue;
            if (n == 0)
                end(); // the tool's side is gone
            if (n != static_cast<ssize_t>(sizeof m))
                break;
            take_mark(m);
        }
        for (ssize_t i = 0; i < got; i++) {
            if (unread_ > 0) {
                // The unread entries are the tail of coming_, filled oldest first: with 5 entries
                // and 2 unread, the next value goes to index 3, then 4.
                coming_[coming_.size() - unread_].value = buf[i];
                unread_--;
            } else { // written past the clock: taken as in at once
                last_at_ = later(last_at_, clock_);
                coming_.push_back({last_at_, buf[i], true});
            }
        }
        return;
    }
}

// First waits until the tool's marks reach `now`, then moves what has arrived into the receive
// buffer. coming_ is in time order, so the first later byte ends the loop.
void board_line::admit(long long now)
{
    while (known_until() < now)
        pump(true);
    while (!coming_.empty() && coming_.front().at <= now) {
        while (unread_ == coming_.size()) // announced, not yet off the pseudo-terminal
            pump(true);
        const coming_byte c = coming_.front();
        coming_.pop_front();
        // Bytes lost to a wrong speed or a reset do not count as dropped.
        if (!c.good || c.at < lost_before_)
            continue;
        if (!model_ || held_.size() < reader::RECEIVE_BUFFER_BYTES) {
            held_.push_back(c.value);
            if (held_.size() > counts_.high_water)
                counts_.high_water = held_.size();
        } else {
            counts_.dropped++;
        }
    }
}

bool board_line::take_now(unsigned char &b)
{
    admit(clock_);
    if (held_.empty())
        return false;
    b = held_.front();
    held_.pop_front();
    return true;
}

// With the clock at 1000 and a deadline of 5000, a byte due at 3000 moves the clock to 3000 and is
// taken; one due at 6000 moves it to 5000, gives false and stays queued. A byte due exactly at the
// deadline is still taken.
bool board_line::take(unsigned char &b, long long deadline)
{
    for (;;) {
        if (take_now(b))
            return true;
        if (!coming_.empty()) { // on its way: the firmware spins until it is in
            const long long at = coming_.front().at;
            if (deadline >= 0 && at > deadline) {
                clock_ = later(clock_, deadline);
                return false;
            }
            clock_ = later(clock_, at);
            continue;
        }
        if (deadline >= 0 && known_until() >= deadline) { // nothing comes in time
            clock_ = later(clock_, deadline);
            return false;
        }
        pump(true);
    }
}

// The clock moves first, so lost_before_ marks the end of the reset. coming_ is left alone: its
// announced bytes must still be matched with those read off the pseudo-terminal, and admit()
// discards them.
void board_line::reset_for(long long us)
{
    busy_for(us);
    lost_before_ = clock_;
    held_.clear();
}

void board_line::send(const unsigned char *buf, std::size_t n)
{
    if (model_)
        clock_ += reader::wire_us(n, baud_);
    // An AWAIT mark read after this belongs to a wait this answer has ended, and take_mark()
    // ignores it until new bytes are announced.
    answered_since_bytes_ = true;
    awaiting_ = false;
    counts_.last_answer_at = clock_;
    const board_time::mark m{clock_, board_time::mark::ANSWER, static_cast<int>(n), baud_};
    while (::send(marks_, &m, sizeof m, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
    if (realtime_)
        sleep_until_us(wall_start_ + clock_);
    for (std::size_t put = 0; put < n;) {
        ssize_t w = write(fd_, buf + put, n - put);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            end();
        put += static_cast<std::size_t>(w);
    }
}

void board_line::frame_asked()
{
    counts_.frames++;
    if (counts_.first_frame_at < 0)
        counts_.first_frame_at = clock_;
}

void board_line::end()
{
    if (!report_.empty()) {
        int fd = open(report_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
            // Stays 0 when no frame was requested, as first_frame_at is then still -1.
            const long long frames_us = counts_.first_frame_at < 0 ? 0 : counts_.last_answer_at - counts_.first_frame_at;
            char text[400];
            int n = std::snprintf(text, sizeof text,
                                  "receive buffer high-water mark: %zu of %zu bytes\nbytes dropped: %lld\n"
                                  "writes given up: %lld\nframe requests: %lld\n"
                                  "board time from the first frame request to the last answer: %lld us\n",
                                  counts_.high_water, reader::RECEIVE_BUFFER_BYTES, counts_.dropped,
                                  counts_.writes_given_up, counts_.frames, frames_us);
            (void)!write(fd, text, static_cast<std::size_t>(n));
            close(fd);
        }
    }
    // _exit ends the process at once, without running destructors, atexit handlers or stdio
    // flushes.
    _exit(0);
}
