// Direct port access against a stand-in system: ioperm before anything else,
// the registers, and the restore.
#include "direct.h"
#include "failing_calls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <linux/ppdev.h>
#include <cerrno>
#include <map>
#include <string>
#include <vector>

using ::testing::HasSubstr;

namespace {

struct fake_direct;

// The ppdev calls of the direct back end, into the same log.
struct fake_ppdev_calls : ppdev_system {
    // Not owned; set by the constructor of fake_direct. open, ioctl and close use it unchecked, so
    // it must be set before the first call.
    fake_direct *owner = nullptr;
    int open(const char *path, int flags) override;
    int ioctl(int fd, unsigned long request, void *arg) override;
    int close(int fd) override;
    int stat(const char *, struct stat *) override { return -1; }
};

struct fake_direct : direct_system, failing_calls {
    bool port_io = true;
    std::vector<std::string> log;
    std::map<int, std::string> devices; // I/O base -> its ppdev device; none by default
    fake_ppdev_calls ppdev_calls;
    // Counts up only when an open succeeds, so the first device gets 10 and the second 11, and the
    // log tells them apart.
    int next_fd = 10;
    // Ties the member to this very object: a copy's ppdev_calls would still log into the original.
    fake_direct() { ppdev_calls.owner = this; }

    std::string ppdev_device(int lpt_base) override
    {
        auto it = devices.find(lpt_base);
        return it == devices.end() ? "" : it->second;
    }
    ppdev_system &ppdev() override { return ppdev_calls; }
    // Data, status and control at base + 0, 1 and 2. 0xCC has bit 4, the interrupt enable, clear.
    unsigned char regs[3] = {0x55, 0x78, 0xCC};
    unsigned short base = 0x378;

    bool available() override { return port_io; }
    int ioperm(unsigned long from, unsigned long count, int on) override
    {
        // Numbers are logged in decimal: 0x378 is 888, 0x278 is 632 and 0x3BC is 956.
        log.push_back("ioperm " + std::to_string(from) + " " + std::to_string(count) + " " + std::to_string(on));
        return failing("ioperm") ? -1 : 0;
    }
    void outb(unsigned char value, unsigned short port) override
    {
        log.push_back("outb " + std::to_string(value) + " " + std::to_string(port));
        // A write outside the three registers is still logged, and one to the status register is
        // stored, so filtering such writes is left to the code under test.
        if (port >= base && port < base + 3)
            regs[port - base] = value;
    }
    unsigned char inb(unsigned short port) override
    {
        log.push_back("inb " + std::to_string(port));
        return port >= base && port < base + 3 ? regs[port - base] : 0xFF;
    }
};

int fake_ppdev_calls::open(const char *path, int)
{
    owner->log.push_back(std::string("open ") + path);
    return owner->failing("open") ? -1 : owner->next_fd++;
}

int fake_ppdev_calls::ioctl(int fd, unsigned long request, void *)
{
    // The name serves both the log and the failure table, so a test fails the claim through
    // fail["PPCLAIM"]; an unlisted request is logged as "?".
    static const std::map<unsigned long, std::string> names = {{PPEXCL, "PPEXCL"}, {PPCLAIM, "PPCLAIM"},
                                                               {PPSETMODE, "PPSETMODE"}, {PPDATADIR, "PPDATADIR"},
                                                               {PPRELEASE, "PPRELEASE"}};
    auto it = names.find(request);
    std::string name = it == names.end() ? "?" : it->second;
    owner->log.push_back(name + " " + std::to_string(fd));
    return owner->failing(name) ? -1 : 0;
}

int fake_ppdev_calls::close(int fd)
{
    owner->log.push_back("close " + std::to_string(fd));
    return 0;
}

TEST(direct_port, gains_access_before_touching_a_register)
{
    fake_direct sys;
    std::string error;
    auto port = direct_open(0x378, error, sys);
    ASSERT_TRUE(port) << error;
    // Control at once: the bus released, the data lines forward, of what was
    // read (0xCC) only the interrupt enable (clear here).
    EXPECT_EQ(sys.log, (std::vector<std::string>{"ioperm 888 3 1", "inb 890", "outb 13 890"}));
    sys.log.clear();
    port->out(0x378, 0xFD);
    port->out(0x379, 0x01); // status has no outputs
    port->out(0x37A, 0x04);
    port->out(0x37B, 0x01);
    EXPECT_EQ(port->in(0x379), 0x78);
    EXPECT_EQ(port->in(0x37C), 0xFF);
    // Six accesses, three in the log: the write to status and the accesses at 0x37B and 0x37C do
    // not reach the system, so the 0xFF read is the port's own answer.
    EXPECT_EQ(sys.log, (std::vector<std::string>{"outb 253 888", "outb 4 890", "inb 889"}));
    sys.log.clear();
    port.reset();
    // The bus left released: data 0xFF, port 8's lines at 1, data forward.
    EXPECT_EQ(sys.log, (std::vector<std::string>{"outb 255 888", "outb 13 890"}));
}

TEST(direct_port, of_a_control_read_only_the_interrupt_enable_is_kept)
{
    // The result is 0x0D plus bit 4 of what was found: 0x30 gives 0x0D | 0x10 = 0x1D, while 0xE2
    // has that bit clear and gives 0x0D.
    struct {
        unsigned char found, written;
    } cases[] = {{0x00, 0x0D}, {0xFF, 0x1D}, {0x30, 0x1D}, {0xE2, 0x0D}};
    for (const auto &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.found));
        fake_direct sys;
        sys.regs[2] = c.found;
        std::string error;
        auto port = direct_open(0x378, error, sys);
        ASSERT_TRUE(port) << error;
        EXPECT_EQ(sys.regs[2], c.written);
        // Changes the register in between, so the last check proves a restore and not an untouched
        // value.
        port->out(0x37A, 0x00);
        port.reset();
        EXPECT_EQ(sys.regs[2], c.written);
    }
}

TEST(direct_port, refusals_name_the_ports_and_leave_no_access_granted)
{
    {
        fake_direct sys;
        // EPERM and ENOSYS share the first sentence of the message but not the advice: root helps
        // with the first, not with a missing call.
        sys.fail["ioperm"] = EPERM;
        std::string error;
        EXPECT_FALSE(direct_open(0x278, error, sys));
        EXPECT_EQ(error, "Cannot get access to I/O ports 0x278-0x27a: Operation not permitted. Run as root for "
                         "direct access, or use the ppdev back end (leave KORVANE_PORT unset).");
    }
    {
        fake_direct sys;
        sys.fail["ioperm"] = ENOSYS; // a sandbox without the system call
        std::string error;
        EXPECT_FALSE(direct_open(0x378, error, sys));
        EXPECT_EQ(error, "Cannot get access to I/O ports 0x378-0x37a: Function not implemented. This system does "
                         "not grant direct port access; use the ppdev back end (leave KORVANE_PORT unset).");
    }
    {
        fake_direct sys;
        sys.port_io = false;
        std::string error;
        EXPECT_FALSE(direct_open(0x378, error, sys));
        EXPECT_TRUE(sys.log.empty());
        EXPECT_THAT(error, HasSubstr("not available on this machine"));
    }
}

TEST(direct_port, prepared_before_the_rights_go_it_opens_all_three_bases_and_keeps_only_the_chosen_one)
{
    fake_direct sys;
    direct_prepare(sys);
    EXPECT_EQ(sys.log, (std::vector<std::string>{"ioperm 888 3 1", "ioperm 632 3 1", "ioperm 956 3 1"}));
    sys.log.clear();
    std::string error;
    auto port = direct_open(0x378, error, sys); // ioperm cannot be asked again without root
    ASSERT_TRUE(port) << error;
    // The two ports not chosen are given back before a register is touched.
    EXPECT_EQ(sys.log, (std::vector<std::string>{"ioperm 632 3 0", "ioperm 956 3 0", "inb 890", "outb 13 890"}));
}

// Where the kernel drives the port, its ppdev device is opened while the
// rights are there, claimed for the run before a register is touched, and
// released after the bus; the devices of the other bases are closed.
TEST(direct_port, the_port_s_ppdev_device_is_claimed_for_the_run)
{
    fake_direct sys;
    sys.devices = {{0x378, "/dev/parport0"}, {0x3BC, "/dev/parport1"}};
    direct_prepare(sys);
    EXPECT_EQ(sys.log, (std::vector<std::string>{"ioperm 888 3 1", "open /dev/parport0", "ioperm 632 3 1",
                                                 "ioperm 956 3 1", "open /dev/parport1"}));
    sys.log.clear();
    std::string error;
    auto port = direct_open(0x378, error, sys);
    ASSERT_TRUE(port) << error;
    // PPEXCL must precede PPCLAIM, since ppdev takes the request for exclusive use only before a
    // claim.
    EXPECT_EQ(sys.log, (std::vector<std::string>{"ioperm 632 3 0", "close 11", "ioperm 956 3 0", "PPEXCL 10",
                                                 "PPCLAIM 10", "PPSETMODE 10", "PPDATADIR 10", "inb 890", "outb 13 890"}));
    sys.log.clear();
    port.reset();
    // The register writes come before PPRELEASE; after it another driver may have the port.
    EXPECT_EQ(sys.log, (std::vector<std::string>{"outb 255 888", "outb 13 890", "PPRELEASE 10", "close 10"}));
}

TEST(direct_port, a_port_another_driver_holds_is_refused_with_nothing_left_open)
{
    fake_direct sys;
    sys.devices = {{0x278, "/dev/parport1"}};
    sys.fail["PPCLAIM"] = EBUSY;
    std::string error;
    EXPECT_FALSE(direct_open(0x278, error, sys)); // as root, not prepared
    // Undone in reverse, with no PPRELEASE as the claim was never gained, and no register access
    // at all.
    EXPECT_EQ(sys.log, (std::vector<std::string>{"ioperm 632 3 1", "open /dev/parport1", "PPEXCL 10", "PPCLAIM 10",
                                                 "close 10", "ioperm 632 3 0"}));
    EXPECT_EQ(error, "Cannot claim /dev/parport1 for direct access to I/O ports 0x278-0x27a: Device or resource "
                     "busy. Another driver or program is using the port; end it or unload the printer driver "
                     "(modprobe -r lp), then run again.");
}

TEST(direct_port, a_device_that_cannot_be_opened_leaves_the_firmware_s_set_up)
{
    fake_direct sys;
    sys.devices = {{0x378, "/dev/parport0"}};
    sys.fail["open"] = ENOENT; // listed in /proc, but ppdev is not loaded
    std::string error;
    auto port = direct_open(0x378, error, sys);
    ASSERT_TRUE(port) << error;
    // No descriptor was gained, so no claim and no close follow; the port is used on ioperm alone.
    EXPECT_EQ(sys.log, (std::vector<std::string>{"ioperm 888 3 1", "open /dev/parport0", "inb 890", "outb 13 890"}));
}

} // namespace
