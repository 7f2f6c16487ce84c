#include "serial_line.h"

#include "exit_guard.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

long long now_us()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

long long now_ms() { return now_us() / 1000; }

void sleep_until_us(long long when)
{
    for (long long left; (left = when - now_us()) > 0;) {
        timespec t{static_cast<time_t>(left / 1000000), static_cast<long>(left % 1000000) * 1000};
        nanosleep(&t, nullptr);
    }
}

// Waits until `fd` is ready for `events` or `deadline` (now_ms) passes:
// 1 ready, 0 timed out, -1 failed (errno set; EIO for a device that went away).
int wait_ready(int fd, short events, long long deadline)
{
    for (;;) {
        long long left = deadline - now_ms();
        if (left < 0)
            left = 0;
        pollfd p{fd, events, 0};
        int n = poll(&p, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            return 0;
        if ((p.revents & (POLLERR | POLLNVAL)) || ((p.revents & POLLHUP) && !(p.revents & POLLIN))) {
            errno = EIO;
            return -1;
        }
        return 1;
    }
}

// Reads up to `n` bytes before `deadline`; returns how many arrived. `err`
// gets errno when the device failed (0 when it only went quiet).
std::size_t read_exact(int fd, unsigned char *buf, std::size_t n, long long deadline, int &err)
{
    std::size_t got = 0;
    err = 0;
    while (got < n) {
        int ready = wait_ready(fd, POLLIN, deadline);
        if (ready <= 0) {
            err = ready < 0 ? errno : 0;
            return got;
        }
        ssize_t r = read(fd, buf + got, n - got);
        if (r < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (r <= 0) {
            err = r < 0 ? errno : EIO; // 0: hung up
            return got;
        }
        got += static_cast<std::size_t>(r);
    }
    return got;
}

bool write_exact(int fd, const unsigned char *buf, std::size_t n, long long deadline, int &err)
{
    std::size_t put = 0;
    err = 0;
    while (put < n) {
        int ready = wait_ready(fd, POLLOUT, deadline);
        if (ready <= 0) {
            err = ready < 0 ? errno : ETIMEDOUT;
            return false;
        }
        ssize_t w = write(fd, buf + put, n - put);
        if (w < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (w < 0) {
            err = errno;
            return false;
        }
        put += static_cast<std::size_t>(w);
    }
    return true;
}

// What a device answered, as it can be shown: 'TEXT' when it is plain text,
// else its first bytes in hexadecimal.
namespace {

// A character device of the kernel's terminal drivers (serial ports, USB
// serial and ACM readers, pseudo-terminals): what a reader can be. Told
// without opening it, for the advice after a refused open.
bool terminal_device(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode))
        return false;
    unsigned m = major(st.st_rdev);
    return m == 4 || m == 5 || (m >= 136 && m <= 143) || m == 166 || m == 188 || m == 204;
}

} // namespace

int serial_line_open(const std::string &device, speed_t speed, const char *form, const char *example,
                     termios &saved, termios &raw, std::string &error)
{
    int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        error = "Cannot open the card reader " + device + ": " + std::strerror(err) +
                ((err == EACCES || err == EPERM) && !terminal_device(device)
                     ? std::string(". It is no serial device; KORVANE_PORT=") + form +
                           " takes the reader's device, e.g. " + example + "."
                 : err == EACCES || err == EPERM
                     ? ". Serial devices belong to the group dialout: add yourself to it (sudo usermod -aG dialout "
                       "$USER) and log in again."
                 : err == ENOENT ? ". Check that the reader is plugged in (ls /dev/ttyACM* /dev/ttyUSB*)."
                 : err == EBUSY  ? ". Another program holds it; close that program and run again."
                                 : ".");
        return -1;
    }
    if (!isatty(fd) || tcgetattr(fd, &saved) != 0) {
        close(fd);
        error = device + " is not a serial device; KORVANE_PORT=" + form + " takes the reader's device, e.g. " +
                example + ".";
        return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || ioctl(fd, TIOCEXCL) != 0) {
        int err = errno;
        close(fd);
        error = "Cannot claim the card reader " + device + ": " +
                (err == EWOULDBLOCK ? std::string("another program is using it") : std::strerror(err)) +
                ". Close that program and run again.";
        return -1;
    }
    raw = saved;
    cfmakeraw(&raw);
    raw.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | PARENB | CRTSCTS | CSIZE);
    raw.c_cflag |= CS8 | CREAD | CLOCAL;
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    if (cfsetispeed(&raw, speed) != 0 || cfsetospeed(&raw, speed) != 0) {
        error = "Cannot set the speed of " + device + ": " + std::strerror(errno) + ".";
        ioctl(fd, TIOCNXCL);
        close(fd);
        return -1;
    }
    // Guarded before it is switched: whatever ends the run, a signal too,
    // finds the way back to the device's own settings.
    if (!korv_exit_guard_terminal(fd, saved, raw)) {
        error = "Cannot use the card reader " + device + ": too many terminals are in use by this program.";
        ioctl(fd, TIOCNXCL);
        close(fd);
        return -1;
    }
    termios now{};
    if (tcsetattr(fd, TCSANOW, &raw) != 0 || tcgetattr(fd, &now) != 0 || cfgetospeed(&now) != speed ||
        (now.c_cflag & CSIZE) != CS8 || (now.c_cflag & PARENB)) {
        error = "Cannot set " + device + " to raw 8 data bits, no parity: " + std::strerror(errno) + ".";
        serial_line_release(fd);
        close(fd);
        return -1;
    }
    return fd;
}

void serial_line_release(int fd)
{
    // Output still on its way is let go first, so the restore cannot wait on it.
    tcflush(fd, TCIOFLUSH);
    korv_exit_release_terminal(fd); // puts the settings of the open back
    ioctl(fd, TIOCNXCL);
}
