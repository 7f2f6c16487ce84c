// Direct port access against a stand-in system: ioperm before anything else,
// the rights of a set-uid or sudo process given up and checked, the
// registers, and the restore.
#include "direct.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

namespace {

struct fake_direct : direct_system {
    bool port_io = true;
    std::map<std::string, int> fail; // call name -> errno
    bool setresuid_changes_nothing = false;
    bool root_can_be_taken_back = false;
    uid_t uid[3] = {1000, 1000, 1000};
    gid_t gid[3] = {1000, 1000, 1000};
    std::map<std::string, std::string> env;
    std::vector<std::string> log;
    unsigned char regs[3] = {0x55, 0x78, 0xCC};
    unsigned short base = 0x378;

    bool failing(const std::string &name)
    {
        auto it = fail.find(name);
        if (it == fail.end())
            return false;
        errno = it->second;
        return true;
    }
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
    const char *getenv(const char *name) override
    {
        auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
    }
    int getresuid(uid_t *r, uid_t *e, uid_t *s) override
    {
        *r = uid[0], *e = uid[1], *s = uid[2];
        return 0;
    }
    int getresgid(gid_t *r, gid_t *e, gid_t *s) override
    {
        *r = gid[0], *e = gid[1], *s = gid[2];
        return 0;
    }
    int setgroups(std::size_t count, const gid_t *groups) override
    {
        log.push_back("setgroups " + std::to_string(count) + " " + std::to_string(groups[0]));
        return failing("setgroups") ? -1 : 0;
    }
    int setresgid(gid_t r, gid_t e, gid_t s) override
    {
        log.push_back("setresgid " + std::to_string(r) + " " + std::to_string(e) + " " + std::to_string(s));
        if (failing("setresgid"))
            return -1;
        gid[0] = r, gid[1] = e, gid[2] = s;
        return 0;
    }
    int setresuid(uid_t r, uid_t e, uid_t s) override
    {
        bool regain = r == static_cast<uid_t>(-1);
        log.push_back(regain ? "take back root" : "setresuid " + std::to_string(r) + " " + std::to_string(e) + " " +
                                                     std::to_string(s));
        if (regain) {
            if (root_can_be_taken_back)
                return 0;
            errno = EPERM;
            return -1;
        }
        if (failing("setresuid"))
            return -1;
        if (!setresuid_changes_nothing)
            uid[0] = r, uid[1] = e, uid[2] = s;
        return 0;
    }
    void run_as(uid_t r, uid_t e, gid_t rg, gid_t eg)
    {
        uid[0] = r, uid[1] = uid[2] = e;
        gid[0] = rg, gid[1] = gid[2] = eg;
    }
};

struct rights_case {
    const char *name;
    uid_t ruid, euid;
    gid_t rgid, egid;
    std::map<std::string, std::string> env;
    std::vector<std::string> calls;
    uid_t final_uid;
    gid_t final_gid;
};

TEST(direct_rights, a_process_with_more_rights_than_its_user_gives_them_up)
{
    const rights_case cases[] = {
        {"an ordinary user keeps what it has", 1000, 1000, 1000, 1000, {}, {}, 1000, 1000},
        {"root logged in as root stays root", 0, 0, 0, 0, {}, {}, 0, 0},
        {"set-uid root goes back to the user",
         1000, 0, 1000, 1000, {},
         {"setresgid 1000 1000 1000", "setresuid 1000 1000 1000", "take back root"}, 1000, 1000},
        {"set-gid goes back to the user's group",
         1000, 1000, 1000, 7, {},
         {"setresgid 1000 1000 1000", "setresuid 1000 1000 1000", "take back root"}, 1000, 1000},
        {"sudo goes to the user who ran it, with only that user's group",
         0, 0, 0, 0, {{"SUDO_UID", "1001"}, {"SUDO_GID", "1002"}},
         {"setgroups 1 1002", "setresgid 1002 1002 1002", "setresuid 1001 1001 1001", "take back root"}, 1001, 1002},
        {"sudo variables do not count for a user that is not root",
         1000, 1000, 1000, 1000, {{"SUDO_UID", "0"}, {"SUDO_GID", "0"}}, {}, 1000, 1000},
        {"root through sudo from root stays root", 0, 0, 0, 0, {{"SUDO_UID", "0"}, {"SUDO_GID", "0"}}, {}, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fake_direct sys;
        sys.run_as(c.ruid, c.euid, c.rgid, c.egid);
        sys.env = c.env;
        std::string error;
        EXPECT_TRUE(direct_drop_rights(error, sys)) << error;
        EXPECT_EQ(sys.log, c.calls);
        EXPECT_EQ(sys.uid[1], c.final_uid);
        EXPECT_EQ(sys.gid[1], c.final_gid);
    }
}

struct refusal_case {
    const char *name;
    std::map<std::string, std::string> env;
    std::map<std::string, int> fail;
    bool changes_nothing, take_back;
};

TEST(direct_rights, rights_that_cannot_be_given_up_stop_the_tool)
{
    const refusal_case cases[] = {
        {"SUDO_UID is not a number", {{"SUDO_UID", "10x"}, {"SUDO_GID", "1000"}}, {}, false, false},
        {"SUDO_GID missing", {{"SUDO_UID", "1000"}}, {}, false, false},
        {"SUDO_UID empty", {{"SUDO_UID", ""}, {"SUDO_GID", "1000"}}, {}, false, false},
        {"SUDO_UID out of range", {{"SUDO_UID", "4294967295"}, {"SUDO_GID", "1000"}}, {}, false, false},
        {"setgroups fails", {{"SUDO_UID", "1000"}, {"SUDO_GID", "1000"}}, {{"setgroups", EPERM}}, false, false},
        {"setresgid fails", {{"SUDO_UID", "1000"}, {"SUDO_GID", "1000"}}, {{"setresgid", EPERM}}, false, false},
        {"setresuid fails", {{"SUDO_UID", "1000"}, {"SUDO_GID", "1000"}}, {{"setresuid", EAGAIN}}, false, false},
        {"the user did not change", {{"SUDO_UID", "1000"}, {"SUDO_GID", "1000"}}, {}, true, false},
        {"root can be taken back", {{"SUDO_UID", "1000"}, {"SUDO_GID", "1000"}}, {}, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fake_direct sys;
        sys.run_as(0, 0, 0, 0);
        sys.env = c.env;
        sys.fail = c.fail;
        sys.setresuid_changes_nothing = c.changes_nothing;
        sys.root_can_be_taken_back = c.take_back;
        std::string error;
        EXPECT_FALSE(direct_drop_rights(error, sys));
        EXPECT_NE(error.find("root"), std::string::npos) << error;
    }
}

TEST(direct_port, gains_access_then_gives_up_rights_before_touching_a_register)
{
    fake_direct sys;
    sys.run_as(1000, 0, 1000, 1000); // set-uid root
    std::string error;
    auto port = direct_open(0x378, error, sys);
    ASSERT_TRUE(port) << error;
    EXPECT_EQ(sys.log, (std::vector<std::string>{"ioperm 888 3 1", "setresgid 1000 1000 1000",
                                                 "setresuid 1000 1000 1000", "take back root", "inb 890"}));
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
        sys.run_as(1000, 0, 1000, 1000);
        sys.fail["setresuid"] = EAGAIN;
        std::string error;
        EXPECT_FALSE(direct_open(0x3BC, error, sys));
        EXPECT_EQ(sys.log.back(), "ioperm 956 3 0");
        EXPECT_NE(error.find("Cannot give up root rights"), std::string::npos) << error;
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
    sys.run_as(0, 0, 0, 0);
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
