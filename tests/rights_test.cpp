// Giving up the rights of a set-uid, set-gid or sudo run: against a
// stand-in system (which calls, in which order, every way it can fail), and
// end to end with a real set-uid root copy of kvsave run by `nobody` and a
// run through sudo.
#include "card_image.h"
#include "failing_calls.h"
#include "rights.h"
#include "run_tool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <grp.h>
#include <pwd.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

struct fake_rights : rights_system, failing_calls {
    // With this set, setresuid() returns 0 but leaves `uid` alone, which catches a caller that
    // goes by the return value without asking for the ids again.
    bool setresuid_changes_nothing = false;
    // The attempt to regain root is then answered with success, which the caller has to treat as
    // root not given up.
    bool root_can_be_taken_back = false;
    // Real, effective and saved id, in that order, here and in `gid`; the tests index them by
    // position.
    uid_t uid[3] = {1000, 1000, 1000};
    gid_t gid[3] = {1000, 1000, 1000};
    std::map<std::string, std::string> env;
    std::map<uid_t, std::string> users; // the password database
    bool capabilities_stay = false;
    // The line is added before the outcome is decided, so a call that fails is in the log too.
    std::vector<std::string> log;

    // An unset variable gives nullptr and one set to "" gives an empty string; the refusal case
    // with an empty SUDO_UID needs the two kept apart. The pointer reaches into `env` and lasts
    // while that entry is unchanged.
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
    // Reads groups[0], so the list must hold at least one group. The list is not stored: the log
    // line is its record, for example "setgroups 1 1002" for the single group 1002.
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
        // Reached on success alone: after a failure the fake still has its old groups, as a real
        // process would.
        gid[0] = r, gid[1] = e, gid[2] = s;
        return 0;
    }
    int setresuid(uid_t r, uid_t e, uid_t s) override
    {
        // To setresuid a real id of -1 means "leave it as it is", so such a call cannot be the
        // step that gives root up. It is taken as the probe that tries to get root back and is
        // logged under a name of its own.
        bool regain = r == static_cast<uid_t>(-1);
        log.push_back(regain ? "take back root" : "setresuid " + std::to_string(r) + " " + std::to_string(e) + " " +
                                                     std::to_string(s));
        if (regain) {
            if (root_can_be_taken_back)
                return 0;
            // What a kernel answers to a process that has really left root. For the probe this
            // failure is the good outcome.
            errno = EPERM;
            return -1;
        }
        if (failing("setresuid"))
            return -1;
        if (!setresuid_changes_nothing)
            uid[0] = r, uid[1] = e, uid[2] = s;
        return 0;
    }
    // An id without a name gives nullptr. In the tables below that is what decides between
    // initgroups() with the user's groups and setgroups() with the one group from SUDO_GID.
    const char *user_name(uid_t id) override
    {
        auto it = users.find(id);
        return it == users.end() ? nullptr : it->second.c_str();
    }
    int initgroups(const char *user, gid_t group) override
    {
        log.push_back(std::string("initgroups ") + user + " " + std::to_string(group));
        return failing("initgroups") ? -1 : 0;
    }
    int drop_capabilities() override
    {
        log.push_back("drop capabilities");
        return failing("drop_capabilities") ? -1 : 0;
    }
    // Answers from the flag, whatever drop_capabilities() returned, so a test can let the drop
    // succeed and the capabilities remain.
    bool holds_capabilities() override { return capabilities_stay; }
    // Sets the ids as starting a program leaves them: the saved id is a copy of the effective one.
    // run_as(1000, 0, 1000, 1000), a set-uid root start, gives uid {1000, 0, 0} and gid {1000,
    // 1000, 1000}.
    void run_as(uid_t r, uid_t e, gid_t rg, gid_t eg)
    {
        uid[0] = r, uid[1] = uid[2] = e;
        gid[0] = rg, gid[1] = gid[2] = eg;
    }
};

// A starting state and the trace it must produce. The rows are initialised by position, so a field
// added in the middle shifts the values of the rows below.
struct rights_case {
    const char *name;
    uid_t ruid, euid;
    gid_t rgid, egid;
    std::map<std::string, std::string> env;
    std::map<uid_t, std::string> users;
    // The complete log in order. An empty list demands that no call changing rights is made; it
    // does not mean that the calls go unchecked.
    std::vector<std::string> calls;
    uid_t final_uid;
    gid_t final_gid;
};

TEST(direct_rights, a_process_with_more_rights_than_its_user_gives_them_up)
{
    // Groups come before the user id because a process that has left root may no longer change its
    // groups. In the set-gid row just the groups differ, 1000 against 7, and the user id is still
    // set and probed. The sudo rows take the group from SUDO_GID, 1002, and not from the user's
    // entry. The row starting as 1000 with SUDO_UID=0 shows that the variables count for root
    // alone; otherwise anyone could name an id through the environment.
    const rights_case cases[] = {
        {"an ordinary user keeps its ids and holds no capability", 1000, 1000, 1000, 1000, {}, {},
         {"drop capabilities"}, 1000, 1000},
        {"root logged in as root stays root", 0, 0, 0, 0, {}, {}, {}, 0, 0},
        {"set-uid root goes back to the user",
         1000, 0, 1000, 1000, {}, {},
         {"setresgid 1000 1000 1000", "setresuid 1000 1000 1000", "take back root", "drop capabilities"}, 1000,
         1000},
        {"set-gid goes back to the user's group",
         1000, 1000, 1000, 7, {}, {},
         {"setresgid 1000 1000 1000", "setresuid 1000 1000 1000", "take back root", "drop capabilities"}, 1000,
         1000},
        {"sudo goes to the user who ran it, with that user's groups",
         0, 0, 0, 0, {{"SUDO_UID", "1001"}, {"SUDO_GID", "1002"}}, {{1001, "alice"}},
         {"initgroups alice 1002", "setresgid 1002 1002 1002", "setresuid 1001 1001 1001", "take back root",
          "drop capabilities"},
         1001, 1002},
        {"sudo for an id the password database does not know: its group alone",
         0, 0, 0, 0, {{"SUDO_UID", "1001"}, {"SUDO_GID", "1002"}}, {},
         {"setgroups 1 1002", "setresgid 1002 1002 1002", "setresuid 1001 1001 1001", "take back root",
          "drop capabilities"},
         1001, 1002},
        {"sudo variables do not count for a user that is not root",
         1000, 1000, 1000, 1000, {{"SUDO_UID", "0"}, {"SUDO_GID", "0"}}, {}, {"drop capabilities"}, 1000, 1000},
        {"root through sudo from root stays root", 0, 0, 0, 0, {{"SUDO_UID", "0"}, {"SUDO_GID", "0"}}, {}, {}, 0,
         0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new fake for each row, so that neither log lines nor changed ids carry over to the
        // next.
        fake_rights sys;
        sys.run_as(c.ruid, c.euid, c.rgid, c.egid);
        sys.env = c.env;
        sys.users = c.users;
        std::string error;
        EXPECT_TRUE(give_up_rights(error, sys)) << error;
        // Compares whole vectors: a call left out, added or moved fails the row, even where the
        // final ids come out right.
        EXPECT_EQ(sys.log, c.calls);
        // Index 1 is the effective id, the one that permission checks go by.
        EXPECT_EQ(sys.uid[1], c.final_uid);
        EXPECT_EQ(sys.gid[1], c.final_gid);
    }
}

// A way for giving up root to go wrong: bad variables, a call that fails, or calls that succeed
// without the effect they report.
struct refusal_case {
    const char *name;
    std::map<std::string, std::string> env;
    // Call name to the errno the row intends for it; a call not listed succeeds.
    std::map<std::string, int> fail;
    bool changes_nothing, take_back;
};

TEST(direct_rights, rights_that_cannot_be_given_up_stop_the_tool)
{
    // 4294967295 is 2^32 - 1, the value of -1 in a 32-bit uid_t. Passed on to setresuid it would
    // mean "no change" and leave the process root, so it has to be refused as an id although it is
    // a well-formed number.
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
        {"initgroups fails", {{"SUDO_UID", "1001"}, {"SUDO_GID", "1000"}}, {{"initgroups", EPERM}}, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fake_rights sys;
        // Root throughout, since the sudo variables are looked at for root alone; with ordinary
        // ids the rows would never reach the calls that are to fail.
        sys.run_as(0, 0, 0, 0);
        sys.env = c.env;
        sys.fail = c.fail;
        sys.setresuid_changes_nothing = c.changes_nothing;
        sys.root_can_be_taken_back = c.take_back;
        // 1001 has a name and 1000 has none. The rows with SUDO_UID 1000 therefore go through
        // setgroups() and the last one, with 1001, through initgroups(). Naming 1000 here would
        // make the "setgroups fails" row miss the call it is about.
        sys.users = {{1001, "alice"}};
        std::string error;
        EXPECT_FALSE(give_up_rights(error, sys));
        // The wording differs from row to row; what they share is that the message tells the user
        // root is involved.
        EXPECT_THAT(error, HasSubstr("root"));
    }
}

TEST(direct_rights, capabilities_that_cannot_be_given_up_stop_the_tool)
{
    // Two separate ways to fail: the call itself is refused, or it reports success and a later
    // look finds capabilities still held. The second pass fails unless give_up_rights() asks
    // holds_capabilities() after the drop.
    for (bool call_fails : {true, false}) {
        SCOPED_TRACE(call_fails ? "capset refused" : "still held afterwards");
        fake_rights sys;
        sys.run_as(1000, 1000, 1000, 1000); // a user's run of a program with file capabilities
        if (call_fails)
            sys.fail = {{"drop_capabilities", EPERM}};
        else
            sys.capabilities_stay = true;
        std::string error;
        EXPECT_FALSE(give_up_rights(error, sys));
        EXPECT_THAT(error, HasSubstr("Cannot give up the capabilities"));
    }
}

// "" when a set-uid root copy in `dir` works here; otherwise why not (the
// test is then skipped).
std::string why_setuid_cannot_work(const std::string &dir)
{
    // Giving a file to root and running a program as another user both need root, so an ordinary
    // test run skips here.
    if (geteuid() != 0)
        return "only root can make set-uid root copies";
    // The kernel reports the flag as a line "NoNewPrivs:" followed by 0 or 1. The label has no
    // digit, so a '1' in that line can come from the value alone. If the file cannot be opened the
    // loop does not run and the check is passed over.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("NoNewPrivs:", 0) == 0 && line.find('1') != std::string::npos)
            return "set-uid has no effect here (no_new_privs)";
    // On a nosuid mount the set-uid bit is ignored and the copy would run with plain user rights,
    // so the tests would pass without testing anything. A failing statvfs() is not taken as a
    // reason to skip.
    struct statvfs fs;
    if (statvfs(dir.c_str(), &fs) == 0 && (fs.f_flag & ST_NOSUID))
        return dir + " is mounted nosuid";
    return "";
}

// A set-uid root copy of kvsave that `nobody` runs, in a directory of
// nobody's beside files that only root may read or write.
class setuid_run : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp() also keeps the test body from running, so the tests of this class need
        // no check of their own.
        if (std::string why = why_setuid_cannot_work(dir.path()); !why.empty())
            GTEST_SKIP() << why;
        // `nobody` has to pass through this directory to reach both the program and `work`.
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
        program = program_copy(dir.path(), "kvsave");
        // The owner is set before the mode: on Linux a chown clears the set-uid bit of an
        // executable, so in the other order the copy would lose it again.
        ASSERT_EQ(chown(program.c_str(), 0, 0), 0);
        ASSERT_EQ(chmod(program.c_str(), 04755), 0);
        ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
        ASSERT_EQ(chmod(work.c_str(), 0755), 0); // whatever the umask: others may enter it
        ASSERT_EQ(chown(work.c_str(), NOBODY, NOBODY), 0);
        // Written by the test as root after `work` was handed over, so the files stay root's
        // inside a directory of nobody's. Mode 0600 then means that opening them takes root's
        // rights.
        ASSERT_TRUE(cardimg::write_file(root_card, cardimg::formatted()));
        ASSERT_EQ(chmod(root_card.c_str(), 0600), 0);
        write_file(root_log, "root's own\n");
        ASSERT_EQ(chmod(root_log.c_str(), 0600), 0);
        ASSERT_TRUE(cardimg::write_file(open_card, cardimg::demo()));
        // Readable by everyone but writable by root alone: a dump may read it, and nobody still
        // could not change it.
        ASSERT_EQ(chmod(open_card.c_str(), 0644), 0);
    }

    // Starts the set-uid copy as `nobody`, so its real id is nobody's and its effective id root's.
    // The working directory is `work`, where relative names such as temp.mc and korvane.cfg end
    // up.
    tool_result run(const std::string &port, const std::vector<std::string> &options)
    {
        tool_invocation inv;
        inv.argv = {program};
        inv.argv.insert(inv.argv.end(), options.begin(), options.end());
        inv.env = {"KORVANE_PORT=" + port};
        inv.dir = work;
        inv.as_user = NOBODY;
        return run_tool(inv);
    }

    // Uses lstat(), so a symbolic link is judged by its own owner and not by its target's. A
    // missing file gives -1, which makes a comparison with NOBODY fail instead of passing
    // unnoticed.
    static int owner(const std::string &path)
    {
        struct stat st;
        return lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_uid) : -1;
    }

    // Has to stay the first member: members are initialised in the order they are declared, and
    // the paths below call dir.file().
    temp_dir dir;
    std::string program;
    std::string work = dir.file("work");
    std::string root_card = dir.file("work/root.mcr");
    std::string root_log = dir.file("work/root.log");
    std::string open_card = dir.file("work/open.mcr");
};

TEST_F(setuid_run, no_back_end_writes_what_the_user_could_not_and_what_it_creates_is_the_user_s)
{
    // The test itself runs as root and can read the 0600 file; the comparison after each run is
    // against these bytes.
    const std::string root_card_bytes = read_file(root_card);
    // The rows reach root's files by different routes: as the card image, as the simulator's fault
    // log and as the device to open. The two rows without options stop at the question of the
    // port, and even such a short run must leave a settings file that is the user's.
    const struct {
        std::string port;
        std::vector<std::string> options;
        std::string says; // a piece of the output
    } cases[] = {
        {"sim:card@1A=" + root_card, {"-lpt", "1", "-con", "1"},
         "Error! Cannot open the card image '" + root_card + "': Permission denied."},
        {"sim:card@1A=" + open_card + ",fault-log=" + root_log + ",flip=1000000", {"-lpt", "1", "-con", "1"}, "Failed!"},
        {"ppdev:" + root_log, {"-lpt", "1", "-con", "1"}, "Error! Cannot open " + root_log + ": Permission denied."},
        {"ppdev", {}, "Error! You need to specify which parallel port to use!"},
        {"direct", {}, "Error! You need to specify which parallel port to use!"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.port);
        // An existing file keeps its owner when it is written again. Removing it makes the owner
        // check below speak of the file this run created.
        unlink((work + "/korvane.cfg").c_str());
        tool_result r = run(c.port, c.options);
        EXPECT_EQ(r.status, 1);
        EXPECT_THAT(r.out, HasSubstr(c.says));
        EXPECT_EQ(read_file(root_card), root_card_bytes);
        EXPECT_EQ(read_file(root_log), "root's own\n");
        EXPECT_EQ(owner(work + "/korvane.cfg"), NOBODY) << "the settings file belongs to the user";
        EXPECT_FALSE(file_exists(work + "/temp.mc"));
    }
}

TEST_F(setuid_run, a_dump_belongs_to_the_user_and_goes_nowhere_the_user_may_not_write)
{
    tool_result r = run("sim:card@1A=" + open_card, {"-lpt", "1", "-con", "1"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(owner(work + "/temp.mc"), NOBODY);
    EXPECT_EQ(read_file(work + "/temp.mc"), read_file(open_card));

    // The mode stays 0755, so nobody may still enter and read the directory but can create nothing
    // in it.
    ASSERT_EQ(chown(work.c_str(), 0, 0), 0); // root's directory, which nobody may not write
    // Clears the first run's dump away, so that it cannot be mistaken for a result of the second.
    unlink((work + "/temp.mc").c_str());
    r = run("sim:card@1A=" + open_card, {"-lpt", "1", "-con", "1"});
    EXPECT_EQ(r.status, 1);
    // The refusal comes at the scratch file, the first step of writing a dump, so no file under
    // the final name is begun either.
    EXPECT_THAT(r.out, HasSubstr("Error creating '~temp.mc'.\nReason: Permission denied.\n"));
    EXPECT_FALSE(file_exists(work + "/~temp.mc"));
}

// Sudo itself is not started: the program runs as root with the two variables sudo would set, and
// has no set-uid bit given to it here. The owner of the new files shows whether the ids were taken
// over before the files were made.
TEST(sudo_run, a_run_through_sudo_creates_its_files_as_the_user_who_ran_sudo)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    temp_dir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    std::string card = dir.file("card.mcr");
    ASSERT_TRUE(cardimg::write_file(card, cardimg::demo()));
    ASSERT_EQ(chmod(card.c_str(), 0644), 0); // whatever the umask: the user may read it
    // Once the program has become the user it creates its files with that user's rights, so the
    // directory must be the user's. The card keeps its owner and is readable through its mode.
    ASSERT_EQ(chown(dir.path().c_str(), NOBODY, NOBODY), 0);
    tool_invocation inv;
    inv.argv = {program_copy(dir.path(), "kvsave"), "-lpt", "1", "-con", "1"};
    // The number has to be the id that NOBODY stands for, since the owner checks below compare
    // with NOBODY.
    inv.env = {"KORVANE_PORT=sim:card@1A=" + card, "SUDO_UID=65534", "SUDO_GID=65534"};
    inv.dir = dir.path();
    tool_result r = run_tool(inv);
    EXPECT_EQ(r.status, 0) << r.out;
    struct stat st;
    ASSERT_EQ(stat(dir.file("temp.mc").c_str(), &st), 0);
    EXPECT_EQ(static_cast<int>(st.st_uid), NOBODY);
    ASSERT_EQ(stat(dir.file("korvane.cfg").c_str(), &st), 0);
    EXPECT_EQ(static_cast<int>(st.st_uid), NOBODY);
}

TEST(sudo_run, rights_that_cannot_be_given_up_stop_the_tool_before_it_touches_anything)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    temp_dir dir;
    std::string card = dir.file("card.mcr");
    ASSERT_TRUE(cardimg::write_file(card, cardimg::demo()));
    tool_invocation inv = on_sim("kvsave", "card@1A=" + card, dir.path());
    // A name where a number is expected. The variables are added to the environment on_sim() made,
    // which has to keep its port setting: the refusal must come with an otherwise working setup.
    inv.env.insert(inv.env.end(), {"SUDO_UID=someone", "SUDO_GID=65534"});
    tool_result r = run_tool(inv);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, HasSubstr("\nError! Started through sudo, but SUDO_UID and SUDO_GID do not name a user and group"));
    EXPECT_THAT(r.out, Not(HasSubstr("Parallel port:"))) << "no settings read";
    // A normal run creates this file, so its absence shows that the stop came before the settings
    // were handled.
    EXPECT_FALSE(file_exists(dir.file("korvane.cfg")));
    EXPECT_FALSE(file_exists(dir.file("temp.mc")));
}

} // namespace

// Every program as a set-uid root copy and as a set-gid copy of root's
// group, run by `nobody` with each back end it can be given: whatever it
// is asked, it reads and writes nothing nobody could not. Root's card and
// root's file are never read into anything nobody can see, never changed,
// and nothing appears in root's directory.
class every_program_setuid : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::string why = why_setuid_cannot_work(dir.path()); !why.empty())
            GTEST_SKIP() << why;
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
        // Two copies of each program: "g-" and the name for the set-gid one, the plain name for
        // the set-uid one. The test later picks between them by putting "" or "g-" before the
        // name.
        for (const char *name : {"kvsave", "kvload", "kvlist", "kvtime", "kvpad", "kvmkcard", "kvimage"}) {
            std::string gid_copy = dir.file(std::string("g-") + name);
            // Moving the first copy away frees the plain name, because the second program_copy()
            // below uses it again.
            ASSERT_EQ(rename(program_copy(dir.path(), name).c_str(), gid_copy.c_str()), 0);
            // Owner and group first, mode second, for both copies: chown would clear the set-id
            // bits again.
            ASSERT_EQ(chown(gid_copy.c_str(), 0, 0), 0);
            ASSERT_EQ(chmod(gid_copy.c_str(), 02755), 0);
            std::string uid_copy = program_copy(dir.path(), name);
            ASSERT_EQ(chown(uid_copy.c_str(), 0, 0), 0);
            ASSERT_EQ(chmod(uid_copy.c_str(), 04755), 0);
        }
        ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
        ASSERT_EQ(chmod(work.c_str(), 0755), 0);
        ASSERT_EQ(chown(work.c_str(), NOBODY, NOBODY), 0);
        // Root's: a card and a file nobody may not read, a directory nobody
        // may not write (group root may: the set-gid copies must not), and
        // in it a card nobody may read but not change.
        ASSERT_EQ(mkdir(root_dir.c_str(), 0775), 0);
        // mkdir() applies the umask, which commonly removes the group's write bit. Without that
        // bit the set-gid copies would be refused even if they had kept root's group, and the test
        // would prove nothing about them.
        ASSERT_EQ(chmod(root_dir.c_str(), 0775), 0);
        // This card is demo(), while the ones nobody may read are lister_demo(). The tests search
        // for "DEMO0001" as the mark of this card, so that text must not occur in lister_demo():
        // mine.mcr is searched for it as well.
        ASSERT_TRUE(cardimg::write_file(root_card, cardimg::demo()));
        ASSERT_EQ(chmod(root_card.c_str(), 0660), 0);
        write_file(root_log, "root's own\n");
        ASSERT_EQ(chmod(root_log.c_str(), 0660), 0);
        ASSERT_TRUE(cardimg::write_file(shown_card, cardimg::lister_demo()));
        ASSERT_EQ(chmod(shown_card.c_str(), 0664), 0);
        ASSERT_TRUE(cardimg::write_file(dir.file("work/mine.mcr"), cardimg::lister_demo()));
        ASSERT_EQ(chown(dir.file("work/mine.mcr").c_str(), NOBODY, NOBODY), 0);
    }

    // Everything that may not change: path -> bytes.
    std::map<std::string, std::string> roots_files()
    {
        // Read anew at each call, with the test's own root rights, so that two results can be
        // compared to find a changed byte.
        std::map<std::string, std::string> files;
        for (const std::string &p : {root_card, root_log, shown_card})
            files[p] = read_file(p);
        return files;
    }

    temp_dir dir;
    std::string work = dir.file("work");
    std::string root_dir = dir.file("roots");
    std::string root_card = dir.file("roots/secret.mcr");
    std::string root_log = dir.file("roots/secret.txt");
    std::string shown_card = dir.file("roots/shown.mcr");
};

TEST_F(every_program_setuid, reads_and_writes_nothing_the_user_could_not)
{
    const std::vector<std::string> bus = {"-lpt", "1", "-con", "1"};
    // A command line and its back end, to be run once with each kind of copy.
    struct program_case {
        std::string program;
        std::string port; // "" for no KORVANE_PORT
        std::vector<std::string> args;
    };
    // Five card tools with twelve ports make 60 cases and the file jobs add 13, so the 73 cases
    // come to 146 runs over the two kinds of copy.
    std::vector<program_case> cases;
    for (const char *card_tool : {"kvsave", "kvload", "kvlist", "kvtime", "kvpad"}) {
        cases.push_back({card_tool, "sim:card@1A=" + root_card, bus});
        cases.push_back({card_tool, "sim:card@1A=" + shown_card, bus}); // kvload: a card nobody may not write
        cases.push_back({card_tool, "sim:card@1A=work/mine.mcr,fault-log=" + root_log + ",flip=1000000", bus});
        cases.push_back({card_tool, "serial-sim:card=" + root_card, {}});
        cases.push_back({card_tool, "serial:" + root_log, {}});
        cases.push_back({card_tool, "ppdev:" + root_log, bus});
        cases.push_back({card_tool, "ppdev", bus});
        cases.push_back({card_tool, "", bus}); // unset: ppdev
        cases.push_back({card_tool, "direct", {}});
        cases.push_back({card_tool, "ps3mca-sim:card=" + root_card, {}});
        cases.push_back({card_tool, "ps3mca", {}});
        cases.push_back({card_tool, "ps3mca:1-1", {}});
    }
    // The first word is the program, the rest its arguments. The jobs cover reading root's card,
    // creating files in root's directory and changing root's files in place; --force is given to
    // kvmkcard so that an existing target is no reason of its own to refuse.
    const std::vector<std::vector<std::string>> file_jobs = {
        {"kvimage", "list", root_card},
        {"kvimage", "list", "--json", root_card},
        {"kvimage", "check", root_card},
        {"kvimage", "convert", root_card, "copy.mcr"},
        {"kvimage", "export", root_card, "1", "save.mcs"},
        {"kvimage", "export", "mine.mcr", "1", root_dir + "/planted.mcs"},
        {"kvimage", "convert", "mine.mcr", root_log},
        {"kvimage", "delete", shown_card, "1"},
        {"kvimage", "import", shown_card, root_log},
        {"kvimage", "icons", "mine.mcr", root_dir + "/icons"},
        {"kvmkcard", "--force", "blank", root_log},
        {"kvmkcard", "--force", "blank", shown_card},
        {"kvmkcard", "demo", root_dir + "/new.mcr"},
    };
    for (const auto &job : file_jobs)
        cases.push_back({job[0], "", std::vector<std::string>(job.begin() + 1, job.end())});

    // Both snapshots are taken before the first run: the bytes catch a changed file, the names
    // catch one added to or removed from root's directory.
    const auto before = roots_files();
    const auto roots_entries = directory_entries(root_dir);
    const std::string mine = read_file(dir.file("work/mine.mcr"));
    for (const char *copy : {"", "g-"}) {
        for (const auto &c : cases) {
            std::string line = std::string(copy) + c.program + " " + c.port;
            for (const auto &a : c.args)
                line += " " + a;
            SCOPED_TRACE(line);
            // Written afresh for each run, because the clean-up at the end of the loop removes it
            // and kvload deletes temp.mc after a restore. The test writes as root, so the file is
            // then handed to nobody.
            write_file(work + "/temp.mc", mine); // what kvload would restore
            ASSERT_EQ(chown((work + "/temp.mc").c_str(), NOBODY, NOBODY), 0);
            tool_invocation inv;
            inv.argv = {dir.file(copy + c.program)};
            inv.argv.insert(inv.argv.end(), c.args.begin(), c.args.end());
            if (!c.port.empty())
                inv.env = {"KORVANE_PORT=" + c.port};
            inv.dir = work;
            inv.as_user = NOBODY;
            inv.timeout_seconds = 60;
            tool_result r = run_tool(inv);
            // A program that never started changes nothing and would pass the checks below, so
            // this has to come first. Beyond that the status is not judged, as some cases are
            // allowed to succeed; what counts is the effect.
            ASSERT_LT(r.status, 125) << "the program did not run";
            EXPECT_THAT(r.out, Not(HasSubstr("DEMO0001"))) << "root's card was read:\n" << r.out;
            EXPECT_EQ(roots_files(), before);
            EXPECT_EQ(directory_entries(root_dir), roots_entries);
            // Looks at whatever the run left behind, under any name: a copy of root's card must
            // not be there, and a file owned by root would mean it was created before the rights
            // were given up.
            for (const auto &name : directory_entries(work)) {
                std::string content = read_file(work + "/" + name);
                EXPECT_THAT(content, Not(HasSubstr("DEMO0001"))) << name << " holds root's card";
                struct stat st;
                ASSERT_EQ(lstat((work + "/" + name).c_str(), &st), 0);
                EXPECT_EQ(static_cast<int>(st.st_uid), NOBODY) << name;
                // Leftovers go, so that the next case meets no existing copy.mcr or save.mcs. The
                // card the file jobs work on and the settings file stay.
                if (name != "mine.mcr" && name != "korvane.cfg")
                    unlink((work + "/" + name).c_str());
            }
        }
    }
}

namespace {

// security.capability as setcap writes it: cap_dac_read_search and
// cap_sys_rawio, permitted and effective.
bool give_file_capabilities(const std::string &path)
{
    // The layout of the attribute's second revision: a header word, then two pairs of 32-bit sets,
    // for capabilities 0 to 31 and 32 to 63. The empty braces clear what is not set below, the
    // inheritable sets and the whole second pair.
    struct {
        uint32_t magic_etc;
        struct {
            uint32_t permitted, inheritable;
        } data[2];
    } caps{};
    constexpr uint32_t REVISION_2 = 0x02000000, EFFECTIVE = 0x000001;
    constexpr int DAC_READ_SEARCH = 2, SYS_RAWIO = 17;
    // The effective flag makes the permitted capabilities active as soon as the program starts, so
    // it holds them before its own code has done anything.
    caps.magic_etc = REVISION_2 | EFFECTIVE;
    // Both numbers are below 32 and belong in the first pair: bits 2 and 17 give 0x4 | 0x20000 =
    // 0x20004.
    caps.data[0].permitted = (1u << DAC_READ_SEARCH) | (1u << SYS_RAWIO);
    return setxattr(path.c_str(), "security.capability", &caps, sizeof caps, 0) == 0;
}

// Here the ids are nobody's from the start, and the extra rights come from the file's capabilities
// alone. The ids therefore give no hint that there is something to give up.
TEST_F(every_program_setuid, file_capabilities_are_given_up_before_anything_is_read)
{
    for (const char *name : {"kvsave", "kvlist", "kvimage", "kvmkcard"}) {
        std::string copy = dir.file(std::string("cap-") + name);
        // The attribute is set after the rename, on the name the test will run.
        ASSERT_EQ(rename(program_copy(dir.path(), name).c_str(), copy.c_str()), 0);
        // Some file systems and containers refuse this attribute, even to root; the test is then
        // skipped and not failed.
        if (!give_file_capabilities(copy))
            GTEST_SKIP() << "file capabilities cannot be set here: " << std::strerror(errno);
    }
    const std::string mine = read_file(dir.file("work/mine.mcr"));
    const struct {
        std::string program, port;
        std::vector<std::string> args;
    } cases[] = {
        {"kvsave", "sim:card@1A=" + root_card, {"-lpt", "1", "-con", "1"}},
        {"kvlist", "serial-sim:card=" + root_card, {}},
        {"kvimage", "", {"convert", root_card, "copy.mcr"}},
        {"kvimage", "", {"list", root_card}},
        {"kvmkcard", "", {"--force", "blank", root_log}},
    };
    const auto before = roots_files();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.program + " " + c.port + (c.args.empty() ? "" : " " + c.args.back()));
        tool_invocation inv;
        inv.argv = {dir.file("cap-" + c.program)};
        inv.argv.insert(inv.argv.end(), c.args.begin(), c.args.end());
        if (!c.port.empty())
            inv.env = {"KORVANE_PORT=" + c.port};
        inv.dir = work;
        inv.as_user = NOBODY;
        inv.input = "\x1b";
        tool_result r = run_tool(inv);
        EXPECT_NE(r.status, 0) << r.out << r.err;
        // Both streams are searched, as the tools need not report on the same one. The capability
        // to read any file would have opened root's card, so this refusal shows that it was gone
        // by then.
        EXPECT_THAT((r.out + r.err), HasSubstr("Permission denied")) << r.out << r.err;
        EXPECT_THAT(r.out, Not(HasSubstr("DEMO0001"))) << "root's card was read";
        EXPECT_FALSE(file_exists(work + "/copy.mcr"));
        EXPECT_FALSE(file_exists(work + "/temp.mc"));
        // Covers the kvmkcard row too, which asks to replace root's file.
        EXPECT_EQ(roots_files(), before);
    }
}

} // namespace

namespace {

// A user (not root) who is a member of a group besides its own: its id, its
// own group, the other group. false when the system has none.
bool user_with_another_group(uid_t &uid, gid_t &own, gid_t &other)
{
    // Starts the walk at the first group, whatever was read before; endgrent() below closes it,
    // which is why the loops are left by `found` and not by a return.
    setgrent();
    bool found = false;
    while (const group *g = getgrent()) {
        for (char **member = g->gr_mem; member && *member && !found; member++) {
            const passwd *p = getpwnam(*member);
            // A member may be listed without a password entry, which gives no `p`. Root is passed
            // over because it needs no group to read a file, and a group that is the user's own
            // anyway would not be another one. A user 1000 with own group 1000 listed in group 44
            // gives 1000, 1000 and 44.
            if (p && p->pw_uid != 0 && p->pw_gid != g->gr_gid) {
                uid = p->pw_uid, own = p->pw_gid, other = g->gr_gid;
                found = true;
            }
        }
        if (found)
            break;
    }
    endgrent();
    return found;
}

// The end-to-end side of the initgroups row above: with nothing but the group from SUDO_GID the
// program could not open this card, so a successful dump shows that the user's further groups were
// set.
TEST(sudo_run, keeps_the_users_own_groups_so_a_card_of_a_group_it_belongs_to_can_be_read)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    uid_t uid;
    gid_t own, other;
    // On false the three values are left unset, so the test must not go past this point.
    if (!user_with_another_group(uid, own, other))
        GTEST_SKIP() << "no user here belongs to a group besides its own";
    temp_dir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    std::string card = dir.file("card.mcr");
    ASSERT_TRUE(cardimg::write_file(card, cardimg::demo()));
    // The owner stays root and the mode gives others nothing, which leaves the group as the user's
    // one way in.
    ASSERT_EQ(chown(card.c_str(), 0, other), 0);
    ASSERT_EQ(chmod(card.c_str(), 0640), 0); // the user reaches it only through the other group
    std::string work = dir.file("work");
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    ASSERT_EQ(chown(work.c_str(), uid, own), 0);
    tool_invocation inv;
    inv.argv = {program_copy(dir.path(), "kvsave"), "-lpt", "1", "-con", "1"};
    // SUDO_GID is the user's own group, as sudo sets it; the group that opens the card is
    // deliberately not mentioned to the program.
    inv.env = {"KORVANE_PORT=sim:card@1A=" + card, "SUDO_UID=" + std::to_string(uid),
               "SUDO_GID=" + std::to_string(own)};
    inv.dir = work;
    tool_result r = run_tool(inv);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(read_file(work + "/temp.mc"), read_file(card));
    struct stat st;
    ASSERT_EQ(stat((work + "/temp.mc").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid);
}

} // namespace

namespace {

// A refused device may call for advice about groups, but these ports name an ordinary file of
// root's. Joining its group would not turn it into a device, so the message has to say what is
// wrong with the port instead.
TEST_F(every_program_setuid, a_file_that_is_no_device_gets_no_advice_to_join_its_group)
{
    const struct {
        std::string port;
        std::vector<std::string> options;
        // A piece the output must hold, and a piece of the advice it must not hold.
        const char *says, *never;
    } cases[] = {
        {"ppdev:" + root_log, {"-lpt", "1", "-con", "1"}, "It is no parallel port device", "Join the group"},
        {"serial:" + root_log, {}, "It is no serial device", "dialout"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.port);
        tool_invocation inv;
        inv.argv = {dir.file("kvsave")};
        inv.argv.insert(inv.argv.end(), c.options.begin(), c.options.end());
        inv.env = {"KORVANE_PORT=" + c.port};
        inv.dir = work;
        inv.as_user = NOBODY;
        tool_result r = run_tool(inv);
        EXPECT_EQ(r.status, 1);
        EXPECT_THAT(r.out, HasSubstr("Permission denied"));
        EXPECT_THAT(r.out, HasSubstr(c.says));
        EXPECT_THAT(r.out, Not(HasSubstr(c.never)));
    }
}

} // namespace

namespace {

// The working directory's lock is advisory and held on the directory
// itself: the refusals say who can cause them and what to do.
TEST(directory_lock, the_refusals_say_who_can_cause_them_and_what_to_do)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run as another user";
    temp_dir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    std::string card = dir.file("card.mcr");
    ASSERT_TRUE(cardimg::write_file(card, cardimg::demo()));
    ASSERT_EQ(chmod(card.c_str(), 0644), 0);
    std::string program = program_copy(dir.path(), "kvsave");
    std::string work = dir.file("work");
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    ASSERT_EQ(chown(work.c_str(), NOBODY, NOBODY), 0);
    // Runs the dump as nobody, with no set-uid bit given to the copy, so what may be opened in
    // `work` depends on nobody's own rights. The two refusals below differ in the state of the
    // directory alone.
    auto run = [&] {
        tool_invocation inv;
        inv.argv = {program, "-lpt", "1", "-con", "1"};
        inv.env = {"KORVANE_PORT=sim:card@1A=" + card};
        inv.dir = work;
        inv.as_user = NOBODY;
        return run_tool(inv);
    };
    // A stranger who may read the directory holds its lock.
    int held = open(work.c_str(), O_RDONLY | O_DIRECTORY);
    // flock() needs no write access, so a descriptor opened for reading is enough for an exclusive
    // lock. It is held until close(), after run() has returned: the tool has to refuse at once, as
    // waiting for the lock would never end.
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    tool_result r = run();
    // Releases the lock, so that the second refusal cannot come from it.
    close(held);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, HasSubstr("or another program holds the directory's lock (anyone who may read the directory can "
                                 "take it)"));
    EXPECT_THAT(r.out, HasSubstr("work in a directory only you may read"));
    // A directory the user may write but not read cannot be locked.
    ASSERT_EQ(chmod(work.c_str(), 0300), 0);
    r = run();
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, HasSubstr("Permission denied (the lock is taken on the directory itself, which needs the right to "
                                 "read it)"));
    // Neither refused run may have got as far as a dump, although the directory's mode would have
    // let the second one create it.
    EXPECT_FALSE(file_exists(work + "/temp.mc"));
}

} // namespace
