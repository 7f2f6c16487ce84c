#include "direct.h"

#include "lpt_bases.h"

#include "pace.h"
#include "port_lines.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/ppdev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <sys/io.h>
#define KORVANE_HAVE_PORT_IO 1
#else
#define KORVANE_HAVE_PORT_IO 0
#endif

direct_system::~direct_system() = default; // out of line: the virtual table in this one file

namespace {

struct real_system final : direct_system {
#if KORVANE_HAVE_PORT_IO
    bool available() override { return true; }
    int ioperm(unsigned long from, unsigned long count, int on) override { return ::ioperm(from, count, on); }
    void outb(unsigned char value, unsigned short port) override { ::outb(value, port); }
    unsigned char inb(unsigned short port) override { return ::inb(port); }
#else
    bool available() override { return false; }
    int ioperm(unsigned long, unsigned long, int) override
    {
        errno = ENOSYS;
        return -1;
    }
    void outb(unsigned char, unsigned short) override {}
    unsigned char inb(unsigned short) override { return 0xFF; }
#endif
};

// The bit of this base in direct_system::prepared, by its place in LPT_BASES: 1, 2, 4 and so on. A
// base not in the table gives 0, so it never counts as prepared and clearing its bit changes
// nothing.
int base_bit(int lpt_base)
{
    for (int i = 0; i < LPT_PORTS; i++)
        if (LPT_BASES[i] == lpt_base)
            return 1 << i;
    return 0;
}

std::string range(int lpt_base)
{
    char text[32];
    std::snprintf(text, sizeof text, "0x%x-0x%x", static_cast<unsigned>(lpt_base),
                  static_cast<unsigned>(lpt_base + 2));
    return text;
}

class direct_port final : public korv_hw_port {
public:
    direct_port(direct_system &sys, unsigned short base, int ppdev_fd, unsigned char data_at_exit,
                unsigned char control_at_exit)
        : sys_(sys), ppdev_(sys.ppdev()), base_(base), ppdev_fd_(ppdev_fd), data_at_exit_(data_at_exit),
          control_at_exit_(control_at_exit)
    {
    }
    // The call stands in this class because restore_now is virtual: in a base class destructor
    // this override would no longer be reached. It also empties the guard's slot before the object
    // is gone, so that a signal handler cannot find a dead port.
    ~direct_port() override { korv_exit_release(this); }

    void out(unsigned short address, unsigned char value) override
    {
        unsigned short offset = static_cast<unsigned short>(address - base_);
        if ((offset == 0 || offset == 2) && !finished_.load()) {
            pace_.access();
            sys_.outb(value, address);
        }
    }
    unsigned char in(unsigned short address) override
    {
        unsigned short offset = static_cast<unsigned short>(address - base_);
        if (offset > 2 || finished_.load())
            return 0xFF;
        pace_.access();
        return sys_.inb(address);
    }
    void restore_now() noexcept override
    {
        if (finished_.exchange(true))
            return;
        sys_.outb(data_at_exit_, base_);
        sys_.outb(control_at_exit_, static_cast<unsigned short>(base_ + 2));
        if (ppdev_fd_ >= 0) {
            ppdev_.ioctl(ppdev_fd_, PPRELEASE, nullptr);
            ppdev_.close(ppdev_fd_);
        }
    }
    std::string fault() const override { return ""; } // port instructions cannot fail

private:
    direct_system &sys_;
    ppdev_system &ppdev_;
    port_pace pace_;
    unsigned short base_;
    int ppdev_fd_; // the port's ppdev device, claimed for the run; -1: none
    unsigned char data_at_exit_, control_at_exit_; // the bus released
    std::atomic<bool> finished_{false};
};

// The port's ppdev device, opened (not claimed), or -1 when the kernel
// drives no port at that base or the device cannot be opened.
int open_ppdev(direct_system &sys, int lpt_base)
{
    std::string device = sys.ppdev_device(lpt_base);
    return device.empty() ? -1 : sys.ppdev().open(device.c_str(), O_RDWR | O_CLOEXEC);
}

} // namespace

direct_system &direct_real_system()
{
    static real_system system;
    return system;
}

void direct_prepare(direct_system &sys)
{
    // Nothing is reported here; direct_open gives the error if this back end is really chosen.
    if (!sys.available())
        return;
    for (int i = 0; i < LPT_PORTS; i++) {
        // A refused base is no failure at this point: its bit stays 0, and direct_open asks again
        // if that base is the one chosen.
        if (sys.ioperm(static_cast<unsigned long>(LPT_BASES[i]), 3, 1) != 0)
            continue;
        sys.prepared |= 1u << i;
        sys.ppdev_fd[i] = open_ppdev(sys, LPT_BASES[i]);
    }
}

std::unique_ptr<korv_hw_port> direct_open(int lpt_base, std::string &error, direct_system &sys)
{
    if (!sys.available()) {
        error = "Direct port access is not available on this machine (x86 only); use the ppdev back end "
                "(leave KORVANE_PORT unset).";
        return nullptr;
    }
    bool prepared = (sys.prepared & static_cast<unsigned>(base_bit(lpt_base))) != 0;
    if (!prepared && sys.ioperm(static_cast<unsigned long>(lpt_base), 3, 1) != 0) {
        int err = errno;
        error = "Cannot get access to I/O ports " + range(lpt_base) + ": " + std::strerror(err) +
                (err == EPERM || err == EACCES ? ". Run as root for direct access, or use"
                                               : ". This system does not grant direct port access; use") +
                " the ppdev back end (leave KORVANE_PORT unset).";
        return nullptr;
    }
    // The ports prepared for the settings that were not chosen are given
    // back (dropping access needs no rights), and their devices closed.
    int ppdev_fd = prepared ? -1 : open_ppdev(sys, lpt_base);
    for (int i = 0; i < LPT_PORTS; i++) {
        if (LPT_BASES[i] == lpt_base && prepared)
            ppdev_fd = sys.ppdev_fd[i];
        else if (sys.ppdev_fd[i] >= 0)
            sys.ppdev().close(sys.ppdev_fd[i]);
        sys.ppdev_fd[i] = -1;
        if (LPT_BASES[i] != lpt_base && (sys.prepared & (1u << i))) {
            sys.ioperm(static_cast<unsigned long>(LPT_BASES[i]), 3, 0);
            sys.prepared &= ~(1u << i);
        }
    }
    // The kernel's own driver of the port keeps off it for the run.
    if (ppdev_fd >= 0) {
        int err = 0;
        if (const char *step = ppdev_claim(ppdev_fd, sys.ppdev(), err)) {
            sys.ppdev().close(ppdev_fd);
            sys.ioperm(static_cast<unsigned long>(lpt_base), 3, 0);
            sys.prepared &= ~static_cast<unsigned>(base_bit(lpt_base));
            std::string device = sys.ppdev_device(lpt_base);
            error = "Cannot " + std::string(step) + " " + device + " for direct access to I/O ports " +
                    range(lpt_base) + ": " + std::strerror(err) +
                    ". Another driver or program is using the port; end it or unload the printer driver "
                    "(modprobe -r lp), then run again.";
            return nullptr;
        }
    }
    auto base = static_cast<unsigned short>(lpt_base);
    // At the open and at exit the control register releases the bus and
    // drives the data lines forward, whatever the firmware or the last
    // program left in it; only its interrupt enable is kept as found.
    const unsigned char control = port_lines::control_forward_released(sys.inb(static_cast<unsigned short>(base + 2)));
    sys.outb(control, static_cast<unsigned short>(base + 2));
    std::unique_ptr<korv_hw_port> port(new direct_port(sys, base, ppdev_fd, port_lines::DATA_RELEASED, control));
    if (!korv_exit_guard(port.get())) {
        port.reset();
        error = "Cannot use I/O ports " + range(lpt_base) + ": too many parallel ports are open in this program.";
        return nullptr;
    }
    return port;
}

// KORVANE_PORT=direct.
extern const backend backend_direct = {
    "direct", nullptr, false, "x86 port instructions after ioperm (root; rights given up at once)",
    true, [](const std::string &) { direct_prepare(); }, nullptr,
    [](const std::string &, const bus_settings &bus, std::string &error) {
        return bus_link(direct_open(bus.lpt_base, error), bus);
    }};
