// The ppdev back end against a stand-in for the kernel: which ioctl each
// register access becomes, the claim, the restore on every way out, the
// failures; and the choice of /dev/parportN from the I/O base.
#include "ppdev.h"
#include "run_tool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <algorithm>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <linux/parport.h>
#include <linux/ppdev.h>
#include <map>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

// They share a field with real ioctl requests so that one ordered log holds open, ioctls and
// close. The ppdev requests carry a type letter in their higher bits, so none of them equals 1 or
// 2.
constexpr unsigned long OPEN = 1, CLOSE = 2; // in place of an ioctl request in the log
// Negative, so it cannot be mistaken for a register byte, which is 0 to 255.
constexpr int no_value = -1;

struct sys_call {
    unsigned long request; // an ioctl request, or OPEN / CLOSE
    int value;             // the byte or int passed or returned; no_value for none
    bool operator==(const sys_call &o) const { return request == o.request && value == o.value; }
};

// GoogleTest prints the calls with this when two logs differ, so a failure shows PPWDATA(0xfd)
// instead of raw bytes. A request not in the table prints as "?".
std::ostream &operator<<(std::ostream &os, const sys_call &c)
{
    static const std::map<unsigned long, const char *> names = {
        {OPEN, "open"},           {CLOSE, "close"},         {PPEXCL, "PPEXCL"},
        {PPCLAIM, "PPCLAIM"},     {PPRELEASE, "PPRELEASE"}, {PPSETMODE, "PPSETMODE"},
        {PPDATADIR, "PPDATADIR"}, {PPRDATA, "PPRDATA"},     {PPWDATA, "PPWDATA"},
        {PPRSTATUS, "PPRSTATUS"}, {PPRCONTROL, "PPRCONTROL"}, {PPWCONTROL, "PPWCONTROL"}};
    auto it = names.find(c.request);
    os << (it == names.end() ? "?" : it->second);
    if (c.value != no_value)
        os << "(0x" << std::hex << c.value << std::dec << ")";
    return os;
}

// What the fake kernel saw, in memory shared with forked children so that a
// child's restore on exit or on a signal can be checked by the parent.
struct shared_log {
    std::size_t count;
    // A fixed array, because the log must lie wholly inside the shared mapping: a vector's heap
    // memory would be the child's own copy after fork, and the parent would not see what was
    // added.
    sys_call calls[512];
    // Opens less closes, and `claims` likewise claims less releases; both are 0 once a port has
    // been let go of completely.
    int open_fds;
    int claims;
};

// Stands in for open/ioctl/close on a ppdev device.
struct fake_ppdev : ppdev_system {
    // Not owned: the fixture maps and unmaps it, and this object must be gone before the mapping
    // is.
    shared_log *log;
    std::map<unsigned long, int> fail;  // request (or OPEN) -> errno it fails with
    // With 2, two listed calls succeed and the third fails, as do those after it, since the
    // counter stays at 0. The count is shared by all the requests in `fail`; at 0 or below they
    // fail at once.
    int fail_after = -1;                // with fail: let this many such calls succeed first
    // The registers as the port finds them. They lie outside the shared log, so what a forked
    // child writes to them stays in the child; the parent can judge the child only by its logged
    // calls.
    unsigned char data = 0x5A, control = 0x0C, status = 0x87;
    gid_t device_gid = 0;
    mode_t device_mode = S_IFCHR | 0660; // a character device
    static constexpr int fd = 7;

    explicit fake_ppdev(shared_log *shared) : log(shared) {}

    // Calls beyond the 512th are dropped instead of written past the array.
    void note(unsigned long request, int value)
    {
        if (log->count < std::size(log->calls))
            log->calls[log->count++] = {request, value};
    }
    // Sets errno only when the call is to fail, since the code under test builds its message from
    // it. A request that is not listed in `fail` does not use up `fail_after`.
    bool fails(unsigned long request)
    {
        auto it = fail.find(request);
        if (it == fail.end())
            return false;
        if (fail_after > 0) {
            fail_after--;
            return false;
        }
        errno = it->second;
        return true;
    }
    // Logged before the failure is decided, so a refused open still shows as one call, while
    // `open_fds` counts only those that succeeded.
    int open(const char *, int flags) override
    {
        note(OPEN, flags);
        if (fails(OPEN))
            return -1;
        log->open_fds++;
        return fd;
    }
    int close(int f) override
    {
        note(CLOSE, no_value);
        if (f == fd)
            log->open_fds--;
        return 0;
    }
    // Answers the same for any path: the owner, the type and the mode come from the members, so a
    // test can turn the device into a regular file or give it to another group.
    int stat(const char *, struct stat *st) override
    {
        std::memset(st, 0, sizeof *st);
        st->st_gid = device_gid;
        st->st_mode = device_mode;
        st->st_rdev = makedev(99, 0); // /dev/parport0
        return 0;
    }
    int ioctl(int, unsigned long request, void *arg) override
    {
        auto byte = static_cast<unsigned char *>(arg);
        int value = no_value;
        if (request == PPWDATA || request == PPWCONTROL)
            value = *byte;
        // These two take an int where the register requests take a single byte, so the argument is
        // read at its own width.
        if (request == PPSETMODE || request == PPDATADIR)
            value = *static_cast<int *>(arg);
        // The value of a write has been picked up by now, so a failed write is logged with its
        // byte, while a failed read is logged with no_value. Registers and the claim count change
        // only below, after the failure has been ruled out.
        if (fails(request)) {
            note(request, value);
            return -1;
        }
        if (request == PPRDATA)
            value = *byte = data;
        if (request == PPRSTATUS)
            value = *byte = status;
        if (request == PPRCONTROL)
            value = *byte = control;
        if (request == PPWDATA)
            data = *byte;
        if (request == PPWCONTROL)
            control = *byte & 0x0F; // the kernel keeps only the four output bits
        if (request == PPCLAIM)
            log->claims++;
        if (request == PPRELEASE)
            log->claims--;
        note(request, value);
        return 0;
    }
};

// Keeps one fake kernel and its shared log for a test. Ports opened on it call back into the fake
// when they are destroyed, so a port must be gone before `fresh` or TearDown runs; the tests see
// to it by making ports locals of the test or of the loop body.
class ppdev_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Shared and anonymous: a child made by fork keeps the same memory at the same address, so
        // its calls land where the parent reads them.
        void *memory = mmap(nullptr, sizeof(shared_log), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(memory, MAP_FAILED);
        shared = new (memory) shared_log{};
        sys = std::make_unique<fake_ppdev>(shared);
    }
    void TearDown() override
    {
        // The fake points into the mapping, so it goes first. The log holds only plain values and
        // needs no destructor call before it is unmapped.
        sys.reset();
        munmap(shared, sizeof(shared_log));
    }
    // Registers, planned failures, log and counters all start over, so a case cannot pass or fail
    // by what the one before it left.
    void fresh() // a new fake kernel for the next case of a table
    {
        TearDown();
        SetUp();
    }
    // A copy, so a log taken here survives a later forget_calls.
    std::vector<sys_call> calls() const { return {shared->calls, shared->calls + shared->count}; }
    // Leaves `claims` and `open_fds` alone: they still cover the port's whole life, so a test can
    // drop the opening calls and yet check that all was given back.
    void forget_calls() { shared->count = 0; }
    std::unique_ptr<korv_hw_port> open_port(std::string &error)
    {
        return ppdev_open("/dev/parport0", 0x378, error, *sys);
    }

    shared_log *shared = nullptr;
    std::unique_ptr<fake_ppdev> sys;
};

// The order is part of the check. The kernel takes the wish for exclusive use only ahead of the
// claim, mode and direction need the claim, and a direction of 0 makes the data lines outputs. The
// 0x0C read last is the fake's control register. No register is written while opening.
const std::vector<sys_call> claim_sequence = {
    {OPEN, O_RDWR | O_CLOEXEC}, {PPEXCL, no_value},   {PPCLAIM, no_value},    {PPSETMODE, IEEE1284_MODE_COMPAT},
    {PPDATADIR, 0},             {PPRCONTROL, 0x0C},
};
// Leave the bus released (not the data 0x5A found at the claim), then let go.
const std::vector<sys_call> restore_sequence = {
    {PPWDATA, 0xFF}, {PPWCONTROL, 0x0D}, {PPRELEASE, no_value}, {CLOSE, no_value}};

// The first or the last `n` calls of a log (all of them when there are fewer).
std::vector<sys_call> first_calls(const std::vector<sys_call> &log, std::size_t n)
{
    return {log.begin(), log.begin() + static_cast<std::ptrdiff_t>(std::min(n, log.size()))};
}
std::vector<sys_call> last_calls(const std::vector<sys_call> &log, std::size_t n)
{
    return {log.end() - static_cast<std::ptrdiff_t>(std::min(n, log.size())), log.end()};
}

TEST_F(ppdev_test, claims_exclusively_in_compatibility_mode_and_notes_the_registers)
{
    std::string error;
    auto port = open_port(error);
    ASSERT_TRUE(port) << error;
    EXPECT_EQ(calls(), claim_sequence);
    EXPECT_EQ(shared->claims, 1);
    EXPECT_EQ(port->fault(), "");
}

TEST_F(ppdev_test, devices_opened_before_the_rights_go_are_claimed_later_and_the_others_closed)
{
    // With no /proc directory to read, no base addresses are known and the three usual device
    // numbers are opened instead.
    ppdev_prepare(*sys, "/nonexistent-proc", "/dev"); // parport0, 1, 2 for the three bases
    EXPECT_EQ(calls(), (std::vector<sys_call>(3, {OPEN, O_RDWR | O_CLOEXEC})));
    EXPECT_EQ(shared->claims, 0) << "nothing claimed before the settings say which port";
    forget_calls();
    std::string error;
    auto port = ppdev_open("/dev/parport1", 0x278, error, *sys);
    ASSERT_TRUE(port) << error;
    // The two devices not chosen are closed before the claim begins. The fake gives the same
    // descriptor to all three, so the log tells how many were closed and not which.
    std::vector<sys_call> expected = {{CLOSE, no_value}, {CLOSE, no_value}};
    // Starts at the second entry because the device is already open; the rest of the claim must be
    // the same as for a port opened directly.
    expected.insert(expected.end(), claim_sequence.begin() + 1, claim_sequence.end()); // no second open
    EXPECT_EQ(calls(), expected);
    EXPECT_EQ(shared->open_fds, 1);
    port.reset();
    EXPECT_EQ(shared->open_fds, 0);
}

// For an address outside the port, `calls` is empty: a write must vanish, and a read must give
// 0xFF without asking the kernel.
struct access_case {
    bool write;
    unsigned short address;
    unsigned char value;          // written, or expected from a read
    std::vector<sys_call> calls;  // exactly what the access makes
};

TEST_F(ppdev_test, each_register_access_is_one_ioctl_on_the_register_its_address_names)
{
    // Base 0x378 with data 0x5A, status 0x87, control 0x0C in the fake.
    const access_case cases[] = {
        {true, 0x378, 0xFD, {{PPWDATA, 0xFD}}},
        {true, 0x37A, 0x04, {{PPWCONTROL, 0x04}}},
        {true, 0x379, 0x12, {}},          // status has no outputs
        {true, 0x37B, 0x12, {}},          // not a register of this port
        {true, 0x377, 0x12, {}},
        {true, 0x278, 0x12, {}},          // another port's base
        {false, 0x379, 0x87, {{PPRSTATUS, 0x87}}},
        {false, 0x37A, 0x0C, {{PPRCONTROL, 0x0C}}},
        {false, 0x378, 0x5A, {{PPRDATA, 0x5A}}},
        {false, 0x37B, 0xFF, {}},
        {false, 0x27A, 0xFF, {}},
    };
    std::string error;
    auto port = open_port(error);
    ASSERT_TRUE(port) << error;
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << (c.write ? "out " : "in ") << std::hex << c.address);
        forget_calls();
        if (c.write)
            port->out(c.address, c.value);
        else
            EXPECT_EQ(port->in(c.address), c.value);
        EXPECT_EQ(calls(), c.calls);
        // The writes in the table change the fake's registers, 0xFD to data and 0x04 to control.
        // Without this the reads further down would not find 0x5A and 0x0C.
        sys->data = 0x5A;
        sys->control = 0x0C;
    }
}

TEST_F(ppdev_test, destroying_the_port_puts_data_and_control_back_and_releases_it)
{
    std::string error;
    auto port = open_port(error);
    ASSERT_TRUE(port) << error;
    // Both differ from what the restore writes, so the port has lines to put back when it is
    // destroyed.
    port->out(0x378, 0x00);
    port->out(0x37A, 0x09);
    forget_calls();
    port.reset();
    EXPECT_EQ(calls(), restore_sequence);
    EXPECT_EQ(shared->claims, 0);
    EXPECT_EQ(shared->open_fds, 0);
}

// Whatever the port held at the claim (parport_pc's probe leaves data 0x00,
// which selects every card of ports 1..7 with CLK low), the run ends with
// every line released; the port's own control bits stay as found.
TEST_F(ppdev_test, the_bus_is_left_released_whatever_the_port_held_at_the_claim)
{
    // The low four control bits end as 0x0D in each case, and the bits above them stay as found:
    // 0x3F keeps its 0x30 and ends as 0x3D, while 0x00 ends as 0x0D.
    struct {
        unsigned char data, control; // at the claim
        unsigned char control_at_exit;
    } cases[] = {{0x00, 0x00, 0x0D}, {0x5A, 0x0C, 0x0D}, {0x00, 0x0B, 0x0D}, {0xFF, 0x3F, 0x3D}};
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << "data 0x" << int(c.data) << " control 0x" << int(c.control));
        fresh();
        sys->data = c.data;
        // Set directly and before the open: the claim reads this register once, and a PPWCONTROL
        // through the fake would have cut 0x3F down to 0x0F.
        sys->control = c.control;
        std::string error;
        auto port = open_port(error);
        ASSERT_TRUE(port) << error;
        port->out(0x378, 0xFD); // a card selected ...
        port->out(0x37A, 0x00); // ... and port 8's lines low, as a run cut short would leave them
        forget_calls();
        port.reset();
        EXPECT_EQ(calls(), (std::vector<sys_call>{
                               {PPWDATA, 0xFF}, {PPWCONTROL, c.control_at_exit}, {PPRELEASE, no_value}, {CLOSE, no_value}}));
    }
}

TEST_F(ppdev_test, a_port_at_another_base_maps_its_own_addresses)
{
    std::string error;
    auto port = ppdev_open("/dev/parport2", 0x3BC, error, *sys);
    ASSERT_TRUE(port) << error;
    forget_calls();
    port->out(0x3BC, 0x11);
    port->out(0x3BE, 0x01);
    EXPECT_EQ(port->in(0x3BD), 0x87);
    // The data register of the first port in other tests, but foreign to a port at 0x3BC, so it
    // must leave no entry in the log.
    port->out(0x378, 0x22);
    EXPECT_EQ(calls(), (std::vector<sys_call>{{PPWDATA, 0x11}, {PPWCONTROL, 0x01}, {PPRSTATUS, 0x87}}));
}

// One step of the opening that fails, and what must be undone after it. `released` is true only
// for the steps after PPCLAIM, as there is no claim to give back before that.
struct open_failure {
    const char *name;
    unsigned long failing;       // OPEN or the ioctl request that fails
    int err;
    std::size_t calls_before;    // of the claim sequence, up to and including the failing one
    bool released;               // PPRELEASE follows the failure
    const char *message_start;
};

TEST_F(ppdev_test, a_failed_open_leaves_the_device_closed_and_unclaimed)
{
    // After the colon comes the C library's text for the errno, spelt out for the first five
    // cases; the last three pin only the part before it.
    const open_failure cases[] = {
        {"no device", OPEN, ENOENT, 1, false, "Cannot open /dev/parport0: No such file or directory. "},
        {"no permission", OPEN, EACCES, 1, false, "Cannot open /dev/parport0: Permission denied. "},
        {"in use", OPEN, EBUSY, 1, false, "Cannot open /dev/parport0: Device or resource busy. "},
        {"not a ppdev device", PPEXCL, ENOTTY, 2, false,
         "Cannot get exclusive use of /dev/parport0: Inappropriate ioctl for device. "},
        {"claim refused", PPCLAIM, ENXIO, 3, false, "Cannot claim /dev/parport0: No such device or address. "},
        {"mode refused", PPSETMODE, EINVAL, 4, true, "Cannot set compatibility mode on /dev/parport0: "},
        {"direction refused", PPDATADIR, EIO, 5, true, "Cannot set the data direction of /dev/parport0: "},
        {"control unreadable", PPRCONTROL, EIO, 6, true, "Cannot read the control register of /dev/parport0: "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        sys->fail[c.failing] = c.err;
        std::string error;
        auto port = open_port(error);
        EXPECT_FALSE(port);
        EXPECT_THAT(error, StartsWith(c.message_start));
        EXPECT_EQ(shared->claims, 0);
        EXPECT_EQ(shared->open_fds, 0);
        // The expected log is the claim up to the failing step, plus the undoing. For a refused
        // mode that is open, PPEXCL, PPCLAIM, PPSETMODE, then PPRELEASE and close.
        std::vector<sys_call> expected = first_calls(claim_sequence, c.calls_before);
        if (c.failing == PPRCONTROL)
            expected.back().value = no_value; // nothing was read
        if (c.released)
            expected.push_back({PPRELEASE, no_value});
        // A failed open gave no descriptor, so there is nothing to close; after any later failure
        // the close must follow, and follow the release.
        if (c.failing != OPEN)
            expected.push_back({CLOSE, no_value});
        EXPECT_EQ(calls(), expected);
    }
}

TEST_F(ppdev_test, error_sentences_say_what_to_do)
{
    struct {
        unsigned long failing;
        int err;
        std::string advice;
    } cases[] = {
        {OPEN, ENOENT, "Load the parallel port driver (modprobe ppdev) or choose another device with "
                       "KORVANE_PORT=ppdev:/dev/parportN."},
        {PPCLAIM, ENXIO, "modprobe -r lp"},
        {PPEXCL, ENOTTY, "It does not look like a ppdev parallel port"},
    };
    for (const auto &c : cases) {
        fresh();
        sys->fail[c.failing] = c.err;
        std::string error;
        EXPECT_FALSE(open_port(error));
        EXPECT_THAT(error, HasSubstr(c.advice));
    }
    fresh();
    std::string error;
    sys->fail[OPEN] = ENOENT;
    EXPECT_FALSE(open_port(error));
    // The table above looks only for the advice inside the message; here one message is compared
    // whole, so the joins between its sentences are checked as well.
    EXPECT_EQ(error, "Cannot open /dev/parport0: No such file or directory. Load the parallel port driver "
                     "(modprobe ppdev) or choose another device with KORVANE_PORT=ppdev:/dev/parportN.");
}

TEST_F(ppdev_test, permission_denied_names_the_group_that_owns_the_device)
{
    const struct group *gr = getgrgid(getgid());
    // The test needs a group with a name. Where the process runs under a group id that the system
    // does not list, it stops here.
    ASSERT_TRUE(gr);
    // Copied at once, because getgrgid returns storage that the next call may overwrite, and more
    // lookups follow.
    std::string own_group = gr->gr_name;
    sys->fail[OPEN] = EACCES;
    sys->device_gid = getgid();
    std::string error;
    EXPECT_FALSE(open_port(error));
    EXPECT_THAT(error, HasSubstr("Join the group '" + own_group + "'"));
    EXPECT_THAT(error, HasSubstr("usermod -aG " + own_group));

    sys->device_gid = 54321; // a group with no name
    // Skipped on a system where this number does belong to a group, since the message would then
    // give that group's name.
    if (!getgrgid(54321)) {
        EXPECT_FALSE(open_port(error));
        EXPECT_THAT(error, HasSubstr("Join the group 'number 54321'"));
    }

    // Not a parallel port (ppdev:/etc/shadow): no group to join.
    sys->device_gid = getgid();
    // The owner is a named group again, so only the file type can be the reason that the advice to
    // join is left out.
    sys->device_mode = S_IFREG | 0640;
    EXPECT_FALSE(open_port(error));
    EXPECT_THAT(error, Not(HasSubstr("Join")));
    EXPECT_THAT(error, HasSubstr("It is no parallel port device"));
}

TEST_F(ppdev_test, a_failure_mid_run_stops_the_port_keeps_the_reason_and_still_restores)
{
    std::string error;
    auto port = open_port(error);
    ASSERT_TRUE(port) << error;
    sys->fail[PPWDATA] = EIO;
    // The writes of 0xF0 and 0xF1 succeed and 0xF2 fails. After that the port stops asking the
    // kernel: 0xF3, 0xF4, the status read and the control write leave no trace in the log.
    sys->fail_after = 2;
    forget_calls();
    for (int i = 0; i < 5; i++)
        port->out(0x378, static_cast<unsigned char>(0xF0 + i));
    EXPECT_EQ(port->in(0x379), 0xFF); // reads high, as a port with nothing on it
    port->out(0x37A, 0x04);
    EXPECT_EQ(calls(), (std::vector<sys_call>{{PPWDATA, 0xF0}, {PPWDATA, 0xF1}, {PPWDATA, 0xF2}}));
    EXPECT_EQ(port->fault(), std::string("Lost access to /dev/parport0 during the run (PPWDATA: ") +
                                 std::strerror(EIO) + "). Check the port and the adapter, then run again.");
    // The restore begins with PPWDATA, the request that failed, so it can only succeed once the
    // failure is lifted. The full sequence in the log shows that a port stopped by a fault still
    // tries to put the bus back.
    sys->fail.clear();
    forget_calls();
    port.reset();
    EXPECT_EQ(calls(), restore_sequence);
    EXPECT_EQ(shared->claims, 0);
}

TEST_F(ppdev_test, a_failed_release_still_tries_every_step_and_says_which_one_failed)
{
    std::string error;
    auto port = open_port(error);
    ASSERT_TRUE(port) << error;
    sys->fail[PPRELEASE] = EIO;
    forget_calls();
    // Called by hand because the port must outlive its restore for `release_fault` to be read.
    port->restore_now();
    EXPECT_EQ(port->release_fault(),
              std::string("Could not leave the bus released on /dev/parport0 and let go of it (PPRELEASE: ") +
                  std::strerror(EIO) +
                  "). Its lines may stay as the last transfer left them; check the port before you use it for "
                  "anything else.");
    // A failed call is logged too, so this equals the clean sequence: the close still comes after
    // the release that failed.
    EXPECT_EQ(calls(), restore_sequence);
    EXPECT_EQ(port->fault(), ""); // the run itself had no fault
    forget_calls();
    port.reset();
    EXPECT_TRUE(calls().empty()); // put back once, not twice
    // Only the descriptor is checked: in the fake, a PPRELEASE that fails leaves the claim count
    // at 1.
    EXPECT_EQ(shared->open_fds, 0);
}

TEST_F(ppdev_test, a_clean_release_reports_nothing)
{
    std::string error;
    auto port = open_port(error);
    ASSERT_TRUE(port) << error;
    port->restore_now();
    EXPECT_EQ(port->release_fault(), "");
    // Already 0 while the port object still exists, so it was restore_now that gave the claim up
    // and not the destructor.
    EXPECT_EQ(shared->claims, 0);
}

// Runs `body` in a child process that has the port open; returns its wait
// status. The child starts with every signal at its default action, or with
// `ignored` ignored as a program started under nohup has SIGHUP.
template <typename Body> int in_child(ppdev_test &, fake_ppdev &sys, Body body, int ignored = 0)
{
    // Text still buffered here would be copied into the child and printed a second time when the
    // child calls exit.
    std::fflush(nullptr);
    // The child works on its own copy of the fake, but the log pointer in it leads to the shared
    // mapping, so its calls reach the parent.
    pid_t pid = fork();
    if (pid == 0) {
        default_signals_for_child();
        if (ignored)
            signal(ignored, SIG_IGN);
        std::string error;
        auto port = ppdev_open("/dev/parport0", 0x378, error, sys);
        // 99 means the port did not open, and 98 below that `body` came back. _exit runs no exit
        // handlers, so neither way can pass for a restore at exit.
        if (!port)
            _exit(99);
        // Puts lines in a state the restore has to change, as if the process ended in the middle
        // of a transfer.
        port->out(0x378, 0xFD);
        port->out(0x37A, 0x04);
        body(*port);
        port.release(); // never destroyed: only the exit or the signal can restore it
        _exit(98);
    }
    int status = 0;
    // The log is complete only once the child has ended, so the callers read it after this wait.
    waitpid(pid, &status, 0);
    return status;
}

TEST_F(ppdev_test, exit_from_anywhere_restores_the_port)
{
    // std::exit does not unwind the stack, so the port's destructor does not run, and the restore
    // has to come from the exit itself. The status of 1 must reach the parent unchanged.
    int status = in_child(*this, *sys, [](korv_hw_port &) { std::exit(1); });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    auto log = calls();
    ASSERT_GE(log.size(), restore_sequence.size());
    // Only the tail is compared; before it stand the six calls of the claim and the two writes
    // made by in_child.
    EXPECT_EQ(last_calls(log, restore_sequence.size()), restore_sequence);
    EXPECT_EQ(shared->claims, 0);
    EXPECT_EQ(shared->open_fds, 0);
}

TEST_F(ppdev_test, a_terminating_signal_restores_the_port_and_then_ends_the_process_by_that_signal)
{
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
        SCOPED_TRACE(strsignal(sig));
        fresh();
        int status = in_child(*this, *sys, [sig](korv_hw_port &) { raise(sig); });
        // The restore must not turn the signal into a normal exit: the parent has to see a death
        // by that same signal, as a shell does when it decides whether to stop a script.
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), sig);
        auto log = calls();
        ASSERT_GE(log.size(), restore_sequence.size());
        EXPECT_EQ(last_calls(log, restore_sequence.size()), restore_sequence);
        EXPECT_EQ(shared->claims, 0);
    }
}

TEST_F(ppdev_test, a_signal_ignored_before_the_open_stays_ignored_and_the_port_is_restored_at_exit)
{
    int status = in_child(
        *this, *sys,
        [](korv_hw_port &) {
            // Returns, because the signal is ignored, and the exit with 3 follows. Had the open
            // put its own handler in place of the ignored signal, the child would end by SIGHUP
            // and the status check would fail.
            raise(SIGHUP);
            std::exit(3);
        },
        SIGHUP);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    auto log = calls();
    EXPECT_EQ(last_calls(log, restore_sequence.size()), restore_sequence);
}

// A /proc/sys/dev/parport and /dev made of files in a temporary directory.
class device_choice_test : public ::testing::Test {
protected:
    // The text is written as given, tabs, line ends and junk included. The stream is a temporary,
    // closed at the end of the statement, so the file is complete before `choose` reads it.
    void port_entry(const std::string &name, const std::string &base_addr)
    {
        std::filesystem::create_directories(root + "/proc/" + name);
        std::ofstream(root + "/proc/" + name + "/base-addr") << base_addr;
    }
    // Leaves an empty directory rather than none, so a case starts without the ports of the one
    // before it.
    void no_entries()
    {
        std::filesystem::remove_all(root + "/proc");
        std::filesystem::create_directories(root + "/proc");
    }
    // The /proc side is the temporary directory, while /dev is the real path. The tests put no
    // devices there and look only at the name that comes back.
    std::string choose(int lpt_base, std::string &error)
    {
        return ppdev_device_for_base(lpt_base, error, root + "/proc", "/dev");
    }
    temp_dir dir;
    // Must follow `dir`, whose path it is initialised from.
    std::string root = dir.path();
};

struct choice_case {
    const char *name;
    std::vector<std::pair<std::string, std::string>> entries; // parportN, base-addr content
    int lpt_base;
    std::string device;
};

TEST_F(device_choice_test, picks_the_port_whose_base_address_matches_else_the_usual_number)
{
    // The base-addr files hold decimal numbers: 888 is 0x378, 632 is 0x278 and 956 is 0x3BC. Only
    // the first number is compared, so "632\t888" does not match 0x378. Among several matches the
    // port number decides as a number: 3 comes before 10, though as text "parport10" sorts first.
    const choice_case cases[] = {
        {"no /proc entries: 0x378", {}, 0x378, "/dev/parport0"},
        {"no /proc entries: 0x278", {}, 0x278, "/dev/parport1"},
        {"no /proc entries: 0x3BC", {}, 0x3BC, "/dev/parport2"},
        {"first port matches", {{"parport0", "888\t1912\n"}}, 0x378, "/dev/parport0"},
        {"the match is not the usual number", {{"parport0", "632\t1656\n"}, {"parport1", "888\t1912\n"}}, 0x378,
         "/dev/parport1"},
        {"0x3BC on the first port", {{"parport0", "956\t1980\n"}}, 0x3BC, "/dev/parport0"},
        {"no match: usual number", {{"parport0", "632\t1656\n"}}, 0x378, "/dev/parport0"},
        {"only the first number counts", {{"parport0", "632\t888\n"}}, 0x378, "/dev/parport0"},
        {"lowest matching number", {{"parport10", "888\t0\n"}, {"parport3", "888\t0\n"}}, 0x378, "/dev/parport3"},
        {"junk is skipped", {{"parport4", "0x378\n"}, {"parport5", "\n"}, {"parport6", "888junk"}}, 0x278,
         "/dev/parport1"},
        {"other names are skipped", {{"default", "888\n"}, {"parportX", "888\n"}, {"lp0", "888\n"}}, 0x3BC,
         "/dev/parport2"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        no_entries();
        for (const auto &e : c.entries)
            port_entry(e.first, e.second);
        std::string error;
        EXPECT_EQ(choose(c.lpt_base, error), c.device);
        // Falling back to the usual number counts as a success, so it must leave no message
        // behind.
        EXPECT_EQ(error, "");
    }
}

TEST_F(device_choice_test, a_base_without_a_device_is_an_error)
{
    port_entry("parport0", "888\t1912\n");
    std::string error;
    // 0x300 is not one of the three bases with a usual number, so without a match there is nothing
    // to fall back on, and the empty name goes with an error.
    EXPECT_EQ(choose(0x300, error), "");
    EXPECT_EQ(error, "No parallel port with I/O base 0x300 is known; choose another device with "
                     "KORVANE_PORT=ppdev:/dev/parportN.");
    // 768 is 0x300: once a port reports that base, it is found like any other.
    port_entry("parport1", "768\n");
    error.clear();
    EXPECT_EQ(choose(0x300, error), "/dev/parport1");
}

TEST(ppdev_real_device, a_file_that_is_no_parallel_port_is_refused_and_closed)
{
    std::string error;
    // Without the last argument the calls go to the real system. /dev/null can be opened for
    // reading and writing, so the refusal comes from the first ioctl, the one for exclusive use,
    // and the message names that step.
    EXPECT_FALSE(ppdev_open("/dev/null", 0x378, error));
    EXPECT_THAT(error, StartsWith("Cannot get exclusive use of /dev/null: "));
}

} // namespace
