// Direct port access against a stand-in system: ioperm before anything else,
// the registers, and the restore.
#include "direct.h"
#include "failing_calls.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

namespace {

struct fake_direct : direct_system, failing_calls {
    bool port_io = true;
    std::vector<std::string> log;
    unsigned char regs[3] = {0x55, 0x78, 0xCC};
    unsigned short base = 0x378;

    bool available() override { return port_io; }
    int ioperm(unsigned long from, unsigned long count, int on) override
    {
        log.push_back("ioperm " + std::to_string(from) + " " + std::to_string(count) + " " + std::to_string(on));
        return failing("ioperm") ? -1 : 0;
    }
    void outb(unsigned char value, unsigned short port) override
    {
        log.push_back("outb " + std::to_string(value) + " " + std::to_string(port));
        if (port >= base && port < base + 3)
            regs[port - base] = value;
    }
    unsigned char inb(unsigned short port) override
    {
        log.push_back("inb " + std::to_string(port));
        return port >= base && port < base + 3 ? regs[port - base] : 0xFF;
    }
};

TEST(direct_port, gains_access_before_touching_a_register)
{
    fake_direct sys;
    std::string error;
    auto port = direct_open(0x378, error, sys);
    ASSERT_TRUE(port) << error;
    EXPECT_EQ(sys.log, (std::vector<std::string>{"ioperm 888 3 1", "inb 890"}));
    sys.log.clear();
    port->out(0x378, 0xFD);
    port->out(0x379, 0x01); // status has no outputs
    port->out(0x37A, 0x04);
    port->out(0x37B, 0x01);
    EXPECT_EQ(port->in(0x379), 0x78);
    EXPECT_EQ(port->in(0x37C), 0xFF);
    EXPECT_EQ(sys.log, (std::vector<std::string>{"outb 253 888", "outb 4 890", "inb 889"}));
    sys.log.clear();
    port.reset();
    // The bus left released: data 0xFF, port 8's lines at 1, the port's own
    // control bits (0xC0 here) as found.
    EXPECT_EQ(sys.log, (std::vector<std::string>{"outb 255 888", "outb 205 890"}));
}

TEST(direct_port, refusals_name_the_ports_and_leave_no_access_granted)
{
    {
        fake_direct sys;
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
        EXPECT_NE(error.find("not available on this machine"), std::string::npos) << error;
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
    EXPECT_EQ(sys.log, (std::vector<std::string>{"ioperm 632 3 0", "ioperm 956 3 0", "inb 890"}));
}

} // namespace
