/*
 * Drives a parallel port through Linux's ppdev device and hands it to the link layer as a register
 * port. A run may first open candidate devices while it still has its rights; ppdev_open then
 * takes the matching descriptor or opens the device itself, claims it, works out the released
 * control value and places the port under the exit guard. From then on a data, status or control
 * access becomes one paced ioctl, until the first failure turns the port silent. Errors while
 * opening become a sentence that says what to do, and later ones are kept for fault() and
 * release_fault().
 */
#include "ppdev.h"

#include "lpt_bases.h"
#include "pace.h"
#include "port_lines.h"
#include "whole_number.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <linux/parport.h>
#include <linux/ppdev.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <dirent.h>

ppdev_system::~ppdev_system() = default; // out of line: the virtual table in this one file

namespace {

struct real_system final : ppdev_system {
    int open(const char *path, int flags) override { return ::open(path, flags); }
    int ioctl(int fd, unsigned long request, void *arg) override { return ::ioctl(fd, request, arg); }
    int close(int fd) override { return ::close(fd); }
    int stat(const char *path, struct stat *st) override { return ::stat(path, st); }
};

const char *const choose_other = "choose another device with KORVANE_PORT=ppdev:/dev/parportN";

std::string hex(int value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(value));
    return text;
}

// The kernel's number for the ppdev character devices (/dev/parportN).
constexpr unsigned PARPORT_MAJOR = 99;

// Returns a clause without a full stop, as open_error adds its "or choose another device" after
// it. A group that has no entry is given by its number, without the usermod command.
std::string group_hint(ppdev_system &sys, const std::string &device)
{
    struct stat st;
    if (sys.stat(device.c_str(), &st) != 0)
        return "Join the group that owns the device";
    // Group advice for a parallel port only: another file's group (say,
    // the owner of /etc/shadow) is nothing to join.
    if (!S_ISCHR(st.st_mode) || major(st.st_rdev) != PARPORT_MAJOR)
        return "It is no parallel port device (a /dev/parportN); leave KORVANE_PORT unset";
    const struct group *gr = getgrgid(st.st_gid);
    std::string name = gr ? gr->gr_name : "number " + std::to_string(st.st_gid);
    std::string hint = "Join the group '" + name + "' that owns it";
    if (gr)
        hint += " (sudo usermod -aG " + name + " $USER, then log in again)";
    return hint;
}

std::string open_error(ppdev_system &sys, const std::string &device, int err)
{
    std::string what = "Cannot open " + device + ": " + std::strerror(err) + ". ";
    switch (err) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
        return what + "Load the parallel port driver (modprobe ppdev) or " + choose_other + ".";
    case EACCES:
    case EPERM:
        return what + group_hint(sys, device) + " or " + choose_other + ".";
    case EBUSY:
        return what + "Another program is using the port; end it, or " + choose_other + ".";
    default:
        return what + "Check the device, or " + choose_other + ".";
    }
}

// `step` is a phrase that fits between "Cannot" and the device: "claim" gives "Cannot claim
// /dev/parport0: ...".
std::string setup_error(const std::string &device, const char *step, int err)
{
    std::string what = "Cannot " + std::string(step) + " " + device + ": " + std::strerror(err) + ". ";
    if (err == ENXIO || err == EBUSY)
        return what + "Check that a parallel port driver is loaded (modprobe parport_pc) and that no other "
                      "driver holds the port (modprobe -r lp), or " + choose_other + ".";
    if (err == ENOTTY || err == EINVAL)
        return what + "It does not look like a ppdev parallel port; " + choose_other + ".";
    return what + "Check the device, or " + choose_other + ".";
}

// Owns the claimed descriptor from construction on. Once restore_now() has run, the descriptor is
// closed and must not be used again; finished_ enforces that for register accesses and for a
// second restore.
class ppdev_port final : public korv_hw_port {
public:
    ppdev_port(ppdev_system &sys, int fd, const std::string &device, unsigned short base,
               unsigned char data_at_exit, unsigned char control_at_exit)
        : sys_(sys), fd_(fd), device_(device), base_(base), data_at_exit_(data_at_exit),
          control_at_exit_(control_at_exit)
    {
    }
    // Must be done here and not in the base destructor, where this class's restore_now() could no
    // longer be reached. When release() came first, finished_ makes this second restore do
    // nothing.
    ~ppdev_port() override { korv_exit_release(this); }

    void out(unsigned short address, unsigned char value) override
    {
        // With base 0x378, address 0x37A gives offset 2, the control register. An address below
        // the base wraps to a large offset (0x377 gives 0xFFFF), so it matches neither branch.
        unsigned short offset = static_cast<unsigned short>(address - base_);
        if (offset == 0) {
            pace_.access();
            call(PPWDATA, &value, "PPWDATA");
        } else if (offset == 2) {
            pace_.access();
            call(PPWCONTROL, &value, "PPWCONTROL");
        }
        // The status register has no outputs; other addresses are not ours.
    }

    unsigned char in(unsigned short address) override
    {
        // Indexed by register offset: 0 data, 1 status, 2 control, so the order must not change.
        static const struct {
            unsigned long request;
            const char *name;
        } reads[3] = {{PPRDATA, "PPRDATA"}, {PPRSTATUS, "PPRSTATUS"}, {PPRCONTROL, "PPRCONTROL"}};
        unsigned short offset = static_cast<unsigned short>(address - base_);
        if (offset > 2)
            return 0xFF;
        pace_.access();
        unsigned char value = 0xFF;
        if (!call(reads[offset].request, &value, reads[offset].name))
            return 0xFF; // an empty port reads high: the device layers see no card
        return value;
    }

    void restore_now() noexcept override
    {
        // The exit guard, an explicit release and the destructor can all arrive here; the atomic
        // exchange lets one caller through, so the descriptor is closed only once.
        if (finished_.exchange(true))
            return;
        unsigned char data = data_at_exit_, control = control_at_exit_;
        int results[4];
        int errors[4];
        // The lines are released while the port is still claimed, as ppdev refuses register writes
        // after PPRELEASE. A failed step does not stop the later ones, so the close is still
        // tried. errno is copied after each call because the next may overwrite it.
        results[0] = sys_.ioctl(fd_, PPWDATA, &data);
        errors[0] = errno;
        results[1] = sys_.ioctl(fd_, PPWCONTROL, &control);
        errors[1] = errno;
        results[2] = sys_.ioctl(fd_, PPRELEASE, nullptr);
        errors[2] = errno;
        results[3] = sys_.close(fd_);
        errors[3] = errno;
        static const char *const names[4] = {"PPWDATA", "PPWCONTROL", "PPRELEASE", "close"};
        for (int i = 0; i < 4; i++)
            if (results[i] != 0 && !release_step_) {
                // Only a pointer to a literal and an int are kept, so nothing is allocated in a
                // signal handler; release_fault() builds the sentence later.
                release_step_ = names[i];
                release_errno_ = errors[i];
            }
    }

    std::string release_fault() const override
    {
        if (!release_step_)
            return "";
        return "Could not leave the bus released on " + device_ + " and let go of it (" + release_step_ + ": " +
               std::strerror(release_errno_) +
               "). Its lines may stay as the last transfer left them; check the port before you use it for "
               "anything else.";
    }

    std::string fault() const override
    {
        if (!fault_step_)
            return "";
        return "Lost access to " + device_ + " during the run (" + fault_step_ + ": " + std::strerror(fault_errno_) +
               "). Check the port and the adapter, then run again.";
    }

private:
    // One ioctl. After the first failure the port stops issuing calls: every
    // further write is dropped and every read gives 0xFF, which the device
    // layers see as an absent card, and the fault is kept for the tool.
    bool call(unsigned long request, unsigned char *value, const char *name)
    {
        // After restore_now() the descriptor number may belong to another file, so nothing more
        // may be sent on it. That refusal is not recorded as a fault.
        if (fault_step_ || finished_.load())
            return false;
        if (sys_.ioctl(fd_, request, value) == 0)
            return true;
        note_fault(name, errno);
        return false;
    }
    void note_fault(const char *step, int err) noexcept
    {
        if (!fault_step_) {
            fault_step_ = step;
            fault_errno_ = err;
        }
    }

    ppdev_system &sys_;
    port_pace pace_;
    int fd_;
    std::string device_;
    unsigned short base_;
    unsigned char data_at_exit_, control_at_exit_; // the bus released
    std::atomic<bool> finished_{false};
    const char *fault_step_ = nullptr;
    int fault_errno_ = 0;
    const char *release_step_ = nullptr; // set only by restore_now()
    int release_errno_ = 0;
};

// The devices ppdev_prepare opened, one for each base at most.
struct prepared_device {
    std::string device;
    int fd = -1;
};
// A free slot has fd -1. ppdev_prepare fills the slots and take_prepared empties them all, so only
// the first open after a prepare can find a descriptor here.
prepared_device prepared[LPT_PORTS];
ppdev_system *prepared_system = nullptr;

// The descriptor ppdev_prepare opened for `device`, or -1; the others are
// closed, as no later open will want them.
int take_prepared(ppdev_system &sys, const std::string &device)
{
    int fd = -1;
    for (auto &p : prepared) {
        if (p.fd < 0)
            continue;
        // The system must match too, as a descriptor opened through another ppdev_system means
        // nothing to `sys`. The rest are closed through the system that opened them, which is set
        // before a slot is filled.
        if (fd < 0 && p.device == device && prepared_system == &sys)
            fd = p.fd;
        else
            prepared_system->close(p.fd);
        p = {};
    }
    return fd;
}

// N of an entry "parportN".
bool parse_parport_index(const char *name, long long &index)
{
    // Skips the seven characters of "parport", so "parport12" gives 12; entries with another
    // prefix are refused.
    return std::strncmp(name, "parport", 7) == 0 && whole_number(name + 7, 0, 999, index);
}

} // namespace

// Returns nullptr on success, else the failed step as a phrase for setup_error, with its errno in
// `err`. A failure after the claim releases the port again, but closing `fd` is left to the
// caller.
const char *ppdev_claim(int fd, ppdev_system &sys, int &err)
{
    auto failed = [&](const char *step, bool claimed) {
        err = errno;
        if (claimed)
            sys.ioctl(fd, PPRELEASE, nullptr);
        return step;
    };
    // Exclusive: no other driver may drive the lines between our accesses.
    if (sys.ioctl(fd, PPEXCL, nullptr) != 0)
        return failed("get exclusive use of", false);
    if (sys.ioctl(fd, PPCLAIM, nullptr) != 0)
        return failed("claim", false);
    // Compatibility mode is bookkeeping only (PPNEGOT would run an IEEE 1284
    // negotiation on the very lines the adapter uses); forward direction
    // makes the data register drive its pins.
    int mode = IEEE1284_MODE_COMPAT;
    if (sys.ioctl(fd, PPSETMODE, &mode) != 0)
        return failed("set compatibility mode on", true);
    int forward = 0;
    if (sys.ioctl(fd, PPDATADIR, &forward) != 0)
        return failed("set the data direction of", true);
    return nullptr;
}

std::string ppdev_refuse_con_port(int con_port)
{
    if (con_port != 2)
        return "";
    return "Controller port 2 cannot be used through ppdev: its acknowledge is read on the control register "
           "(pin 14), and ppdev gives back the value last written there, not the pin, so the tools could not "
           "see the card. Use controller port 1 or 3 to 8, or the direct back end (KORVANE_PORT=direct, as root).";
}

ppdev_system &ppdev_real_system()
{
    static real_system system;
    return system;
}

std::string ppdev_device_with_base(int lpt_base, const std::string &proc_dir, const std::string &dev_dir)
{
    // The kernel writes "base\tbase_hi\n" in decimal for every port it drives.
    bool found = false;
    long long best = 0;
    if (DIR *dir = opendir(proc_dir.c_str())) {
        while (const struct dirent *entry = readdir(dir)) {
            long long index, base;
            if (!parse_parport_index(entry->d_name, index))
                continue;
            std::ifstream file(proc_dir + "/" + entry->d_name + "/base-addr");
            std::string first;
            if (!(file >> first) || !whole_number(first, 0, 0xFFFFFFFF, base))
                continue;
            // readdir promises no order, so the lowest N wins when several ports report the same
            // base: parport2 and then parport0 gives parport0.
            if (base == lpt_base && (!found || index < best)) {
                found = true;
                best = index;
            }
        }
        closedir(dir);
    }
    return found ? dev_dir + "/parport" + std::to_string(best) : "";
}

std::string ppdev_device_for_base(int lpt_base, std::string &error, const std::string &proc_dir,
                                  const std::string &dev_dir)
{
    std::string device = ppdev_device_with_base(lpt_base, proc_dir, dev_dir);
    if (!device.empty())
        return device;
    // No driver entry names this base, for example because the driver is not loaded, so its place
    // in LPT_BASES is taken as N: the second base gives parport1. That device may not exist;
    // opening it then fails with advice.
    for (int i = 0; i < LPT_PORTS; i++)
        if (LPT_BASES[i] == lpt_base)
            return dev_dir + "/parport" + std::to_string(i);
    error = "No parallel port with I/O base " + hex(lpt_base) + " is known; " + choose_other + ".";
    return "";
}

void ppdev_prepare(ppdev_system &sys, const std::string &proc_dir, const std::string &dev_dir)
{
    prepared_system = &sys;
    for (int i = 0; i < LPT_PORTS; i++) {
        std::string error;
        std::string device = ppdev_device_for_base(LPT_BASES[i], error, proc_dir, dev_dir);
        bool opened = false;
        // Two bases can lead to one device, one through its reported base and the other through
        // its place in the table, so a device already held is not opened again.
        for (const auto &p : prepared)
            opened = opened || (p.fd >= 0 && p.device == device);
        if (device.empty() || opened)
            continue;
        // A failed open is passed over in silence: the run may not want this port, and if it does,
        // ppdev_open tries again and reports the error.
        int fd = sys.open(device.c_str(), O_RDWR | O_CLOEXEC);
        if (fd >= 0)
            prepared[i] = {device, fd};
    }
}

std::unique_ptr<korv_hw_port> ppdev_open(const std::string &device, int lpt_base, std::string &error,
                                         ppdev_system &sys)
{
    // A descriptor opened earlier comes first, as the rights that opened it may have been given up
    // since.
    int fd = take_prepared(sys, device);
    if (fd < 0)
        fd = sys.open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        error = open_error(sys, device, errno);
        return nullptr;
    }
    // For failures between the open and the creation of the port. After that the port owns `fd`,
    // and closing it here as well would close it twice.
    auto give_up = [&](const char *step, int err) {
        sys.close(fd);
        error = setup_error(device, step, err);
        return nullptr;
    };
    int err = 0;
    if (const char *step = ppdev_claim(fd, sys, err))
        return give_up(step, err);
    // At exit the bus is left released, not as parport_pc's probe left it
    // (data 0x00 selects every card of ports 1..7 with CLK low); the port's
    // own control bits are kept.
    unsigned char control = 0;
    if (sys.ioctl(fd, PPRCONTROL, &control) != 0) {
        err = errno;
        sys.ioctl(fd, PPRELEASE, nullptr);
        return give_up("read the control register of", err);
    }
    std::unique_ptr<korv_hw_port> port(new ppdev_port(sys, fd, device, static_cast<unsigned short>(lpt_base),
                                                      port_lines::DATA_RELEASED,
                                                      port_lines::control_released(control)));
    // Guarded before the caller receives it, so no transfer can start while the way out is
    // uncovered.
    if (!korv_exit_guard(port.get())) {
        port.reset(); // restores and closes
        error = "Cannot open " + device + ": too many parallel ports are open in this program.";
        return nullptr;
    }
    return port;
}

// KORVANE_PORT=ppdev (or unset): the device that serves the -lpt port.
extern const backend backend_ppdev = {
    "ppdev", nullptr, false, "the /dev/parportN of the -lpt port (the same as leaving it unset)", true,
    [](const std::string &) { ppdev_prepare(); }, ppdev_refuse_con_port,
    [](const std::string &, const bus_settings &bus, std::string &error) -> std::unique_ptr<card_link> {
        std::string device = ppdev_device_for_base(bus.lpt_base, error);
        if (device.empty())
            return nullptr;
        // When the open fails, bus_link passes the null port on as a null link, with `error`
        // already set.
        return bus_link(ppdev_open(device, bus.lpt_base, error), bus);
    }};

// KORVANE_PORT=ppdev:/dev/parportN.
extern const backend backend_ppdev_device = {
    "ppdev", "/dev/parportN", false, "that ppdev device", true, nullptr, ppdev_refuse_con_port,
    [](const std::string &device, const bus_settings &bus, std::string &error) {
        // The base goes both to the card's library calls and to the port, which subtracts it
        // again. The ioctls go by descriptor, so here the base does not pick the device.
        return bus_link(ppdev_open(device, bus.lpt_base, error), bus);
    }};
