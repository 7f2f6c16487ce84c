// korvane.cfg and the command line options: what is accepted, what is left
// alone, the default file, and files and arguments of any shape.
#include "korvane.h"
#include "run_tool.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <csignal>
#include <filesystem>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace std::string_literals;

namespace {

// No reader ever stores this: an unchanged setting keeps it.
constexpr int KEPT = -7;

struct settings {
    // KEPT in all four means untouched: korv_cfg and korv_cmd get pointers to these members and
    // store only what they accept. lpt_base holds the port's address, not its number, so "lpt = 2"
    // shows up as 0x278.
    int lpt_base = KEPT, con_port = KEPT, tap = KEPT, delay = KEPT;
    bool operator==(const settings &o) const
    {
        return lpt_base == o.lpt_base && con_port == o.con_port && tap == o.tap && delay == o.delay;
    }
};

std::ostream &operator<<(std::ostream &os, const settings &s)
{
    return os << "{lpt_base " << s.lpt_base << ", con_port " << s.con_port << ", tap " << s.tap << ", delay "
              << s.delay << "}";
}

settings make(int lpt_base, int con_port = KEPT, int tap = KEPT, int delay = KEPT)
{
    settings s;
    s.lpt_base = lpt_base;
    s.con_port = con_port;
    s.tap = tap;
    s.delay = delay;
    return s;
}

// The rule for the random tests, where no exact result is known: a member is either untouched or
// in its range. It says nothing about which input led to the value.
bool accepted(const settings &s)
{
    bool lpt = s.lpt_base == KEPT || s.lpt_base == 0x378 || s.lpt_base == 0x278 || s.lpt_base == 0x3BC;
    bool con = s.con_port == KEPT || (s.con_port >= 1 && s.con_port <= KORV_MAX_CON_PORT);
    bool tap = s.tap == KEPT || (s.tap >= 1 && s.tap <= KORV_MAX_TAP);
    bool delay = s.delay == KEPT || (s.delay >= 1 && s.delay <= KORV_MAX_DELAY);
    return lpt && con && tap && delay;
}

// Compared byte for byte with the created file. Reading it changes less than it lists: -1 is
// outside the ranges of lpt and con and is passed over, while tap A gives 1 and del 3 gives 3.
const std::string default_file = "[Korvane v1.4 Config]\n"
                                 "\n"
                                 "# valid 'lpt' parallel port values are 1 to 3\n"
                                 "# valid 'con' controller port values are 1 to 8\n"
                                 "# valid 'tap' controller port tap values are A to D\n"
                                 "# valid 'del' scan delay values are 1 to 10\n"
                                 "\n"
                                 "lpt = -1\n"
                                 "con = -1\n"
                                 "tap = A\n"
                                 "del = 3\n";

// Every test runs in a fresh directory of its own.
class settings_file : public ::testing::Test {
protected:
    void SetUp() override
    {
        // korv_cfg takes no path and works on korvane.cfg in the current directory, so the test
        // has to move there. The current directory belongs to the whole process, which is why the
        // old one is kept for TearDown.
        ASSERT_NE(getcwd(previous_, sizeof previous_), nullptr);
        ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    }
    void TearDown() override { ASSERT_EQ(chdir(previous_), 0); }

    // Works on its own copy of s and returns it, so the caller can compare before and after. It is
    // static so that the captureless lambdas given to as_unprivileged can call it.
    static settings read_cfg(settings s = settings())
    {
        korv_cfg(&s.lpt_base, &s.con_port, &s.tap, &s.delay);
        return s;
    }

    temp_dir dir_;
    char previous_[4096];
};

struct file_case {
    // Also becomes part of the test's name, so it must be unique in its table and consist of
    // letters, digits and underscores.
    const char *name;
    std::string content;
    settings expected;
};

std::ostream &operator<<(std::ostream &os, const file_case &c) { return os << c.name; }

std::string long_line(size_t filler, const std::string &tail) { return std::string(filler, 'x') + tail; }

// The cases start from all KEPT, so make(KEPT) means nothing was stored. 4294967298 is 2^32 + 2
// and would turn into an acceptable 2 if cut to 32 bits. The s suffix keeps text behind a NUL,
// which a plain literal would lose. For the pieces: 127 filler characters fill the first one and
// "lpt = 2" opens the second, giving 0x278; with 126 the "l" still belongs to the first, the
// second opens with "pt = 2" and nothing is stored; 254 = 2 * 127 reaches the third.
const file_case file_cases[] = {
    {"lpt_2_con_1", "lpt = 2\ncon = 1\n", make(0x278, 1)},
    {"lpt_1", "lpt = 1\n", make(0x378)},
    {"lpt_3", "lpt = 3\n", make(0x3BC)},
    {"lpt_4_rejected", "lpt = 4\n", make(KEPT)},
    {"lpt_0_rejected", "lpt = 0\n", make(KEPT)},
    {"lpt_minus_1_rejected", "lpt = -1\n", make(KEPT)},
    {"con_1_and_8", "con = 1\ncon = 8\n", make(KEPT, 8)},
    {"con_9_rejected", "con = 9\n", make(KEPT)},
    {"con_0_rejected", "con = 0\n", make(KEPT)},
    {"con_beyond_int_rejected", "con = 4294967298\n", make(KEPT)},
    {"con_beyond_long_rejected", "con = 99999999999999999999999999\n", make(KEPT)},
    {"del_1", "del = 1\n", make(KEPT, KEPT, KEPT, 1)},
    {"del_10", "del = 10\n", make(KEPT, KEPT, KEPT, 10)},
    {"del_11_rejected", "del = 11\n", make(KEPT)},
    {"del_0_rejected", "del = 0\n", make(KEPT)},
    {"tap_upper_and_lower", "tap = D\n", make(KEPT, KEPT, 4)},
    {"tap_lower_b", "tap = b\n", make(KEPT, KEPT, 2)},
    {"tap_lower_d", "tap = d\n", make(KEPT, KEPT, 4)},
    {"tap_first_character_only", "tap = Bravo\n", make(KEPT, KEPT, 2)},
    {"tap_E_rejected", "tap = E\n", make(KEPT)},
    {"tap_2_rejected", "tap = 2\n", make(KEPT)},
    {"tap_blank_rejected", "tap =  A\n", make(KEPT)},
    {"tap_nothing_behind_key", "tap = \n", make(KEPT)},
    {"tap_key_at_end_of_file", "tap = ", make(KEPT)},
    {"tap_high_bit_letter_rejected", "tap = \xC1\n", make(KEPT)},
    {"number_leading_zero", "con = 02\n", make(KEPT, 2)},
    {"number_plus_sign", "con = +2\n", make(KEPT, 2)},
    {"number_then_letters", "con = 2x\n", make(KEPT, 2)},
    {"number_behind_blanks", "con =    2\n", make(KEPT, 2)},
    {"number_minus_rejected", "con = -2\n", make(KEPT)},
    {"not_a_number_rejected", "con = two\n", make(KEPT)},
    {"key_in_capitals", "LPT = 2\nCon = 2\n", make(KEPT)},
    {"key_without_blanks", "lpt=2\nlpt =2\nlpt= 2\nlpt  = 2\n", make(KEPT)},
    {"key_behind_blank", " lpt = 2\n", make(KEPT)},
    {"commented_out_key", "#lpt = 2\n", make(KEPT)},
    {"commented_out_key_with_blank", "# lpt = 2\n", make(KEPT)},
    {"key_inside_text", "use lpt = 2\n", make(KEPT)},
    {"line_is_for_its_first_key", "con = 2 lpt = 3\n", make(KEPT, 2)},
    {"later_key_rejected_value_counts_for_first", "del = 4 con = 2\n", make(KEPT, KEPT, KEPT, 4)},
    {"last_accepted_wins", "lpt = 2\nlpt = 3\n", make(0x3BC)},
    {"rejected_later_value_keeps_earlier", "lpt = 2\nlpt = 9\n", make(0x278)},
    {"crlf", "lpt = 2\r\ncon = 4\r\ntap = c\r\ndel = 7\r\n", make(0x278, 4, 3, 7)},
    {"no_line_feed_at_all", "del = 7", make(KEPT, KEPT, KEPT, 7)},
    {"only_line_feeds", "\n\n\n\n", make(KEPT)},
    {"empty", "", make(KEPT)},
    {"default_content", default_file, make(KEPT, KEPT, 1, 3)},
    {"nul_ends_the_value", "del = 5\0" "9\ncon = 6\n"s, make(KEPT, 6, KEPT, 5)},
    {"nul_instead_of_tap_letter", "tap = \0B\n"s, make(KEPT)},
    {"nul_before_key", "\0lpt = 2\n"s, make(KEPT)},
    {"nul_inside_key", "lpt\0= 2\n"s, make(KEPT)},
    {"line_after_nul_line_still_read", "x\0yyyyyyyyy\ncon = 6\n"s, make(KEPT, 6)},
    {"nul_after_a_longer_line", "con = 5\n\0on = 7\n"s, make(KEPT, 5)},
    {"binary_bytes", "\xff\xfe\x80\x01lpt = 2\n\x7f\x1b\n"s, make(KEPT)},
    // A line of more than 127 characters is read in pieces of at most 127,
    // each applied as a line: text from the 128th character on starts a piece.
    {"long_line_key_at_start", long_line(0, "con = 5" + std::string(300, ' ') + "\n"), make(KEPT, 5)},
    {"long_line_piece_starts_with_key", long_line(127, "lpt = 2\n"), make(0x278)},
    {"long_line_piece_starts_inside_key", long_line(126, "lpt = 2\n"), make(KEPT)},
    {"long_line_third_piece", long_line(254, "del = 9\n"), make(KEPT, KEPT, KEPT, 9)},
    {"line_of_exactly_127", long_line(120, "lpt = 1") + "\ncon = 3\n", make(KEPT, 3)},
    {"long_line_without_line_feed", std::string(100000, 'z'), make(KEPT)},
};

class settings_file_cases : public settings_file, public ::testing::WithParamInterface<file_case> {};

TEST_P(settings_file_cases, stores_only_what_the_file_gives)
{
    const file_case &c = GetParam();
    write_file("korvane.cfg", c.content);
    EXPECT_EQ(read_cfg(), c.expected);
    EXPECT_EQ(read_file("korvane.cfg"), c.content) << "an existing file is never rewritten";
}

INSTANTIATE_TEST_SUITE_P(lines, settings_file_cases, ::testing::ValuesIn(file_cases),
                         [](const ::testing::TestParamInfo<file_case> &i) { return std::string(i.param.name); });

TEST_F(settings_file, missing_file_is_created_with_the_default_and_not_read_back)
{
    // If the new file were read back at once, tap would be 1 and delay 3 here; both must still be
    // KEPT.
    EXPECT_EQ(read_cfg(), settings()) << "the settings stay as the caller had them";
    EXPECT_EQ(read_file("korvane.cfg"), default_file);
    // The next run reads it: no ports, tap A, scan delay 3.
    EXPECT_EQ(read_cfg(), make(KEPT, KEPT, 1, 3));
    EXPECT_EQ(read_file("korvane.cfg"), default_file);
}

// A disk that takes only part of the default file: no korvane.cfg at all
// (and no scratch file) rather than a short one that would never be
// rewritten; the next run with room creates it whole.
TEST_F(settings_file, a_full_disk_creates_no_file_and_the_next_run_tries_again)
{
    // One byte, a part, and all but the last byte: the third shows that a file short by a single
    // character is not kept either.
    for (rlim_t room : {rlim_t{1}, rlim_t{100}, rlim_t{default_file.size() - 1}}) {
        SCOPED_TRACE(room);
        // The limit is set in a child because it holds for a whole process and, with the hard
        // limit lowered too, could not be raised again by an ordinary user.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            default_signals_for_child();
            // A write beyond RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default. With
            // the signal ignored the write fails with EFBIG instead, an error that korv_cfg gets
            // to see as it would see a full disk.
            signal(SIGXFSZ, SIG_IGN);
            rlimit limit{room, room};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
                _exit(2);
            read_cfg();
            // Leaves without running exit handlers or flushing output that the parent had buffered
            // before the fork, which would otherwise appear twice.
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_TRUE(std::filesystem::is_empty(dir_.path())) << "something was left in the directory";
    }
    EXPECT_EQ(read_cfg(), settings());
    EXPECT_EQ(read_file("korvane.cfg"), default_file);
}

TEST_F(settings_file, earlier_values_survive_a_file_without_settings)
{
    write_file("korvane.cfg", "# nothing here\n");
    EXPECT_EQ(read_cfg(make(0x3BC, 7, 2, 9)), make(0x3BC, 7, 2, 9));
}

TEST_F(settings_file, a_directory_of_that_name_is_left_alone)
{
    ASSERT_EQ(mkdir("korvane.cfg", 0755), 0);
    EXPECT_EQ(read_cfg(), settings());
    struct stat st;
    ASSERT_EQ(stat("korvane.cfg", &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(settings_file, a_fifo_of_that_name_is_not_waited_on)
{
    // Nothing ever writes to this FIFO: a reader that opened it for reading
    // and waited for a writer would never return, so the alarm ends it.
    ASSERT_EQ(mkfifo("korvane.cfg", 0644), 0);
    // SIGALRM ends the whole test program after 20 s if the call hangs; alarm(0) below takes it
    // back so that it does not strike a later test.
    alarm(20);
    EXPECT_EQ(read_cfg(make(0x278, 2)), make(0x278, 2));
    alarm(0);
    struct stat st;
    ASSERT_EQ(lstat("korvane.cfg", &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(settings_file, a_dangling_link_of_that_name_creates_nothing)
{
    ASSERT_EQ(symlink("elsewhere.cfg", "korvane.cfg"), 0);
    // Opening the link to read fails as for a missing file, and creating the file through it would
    // make elsewhere.cfg. The reader has to tell this case from a name that does not exist.
    EXPECT_EQ(read_cfg(), settings());
    EXPECT_FALSE(file_exists("elsewhere.cfg"));
}

// Permission cases need a user whom the permissions stop. As root the reader
// runs in a child that has given up root for an unprivileged user.
template <typename F> void as_unprivileged(F body)
{
    if (geteuid() != 0) {
        body();
        return;
    }
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        default_signals_for_child();
        // 77 is set apart from 0 and 1 so that the parent can tell a failed change of user from
        // the result of the checks.
        if (!become_user(NOBODY))
            _exit(77);
        body();
        // Failures recorded in the child do not reach the parent's GoogleTest, so their result
        // travels as the exit status: 0 for none, 1 for at least one.
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // The skip returns from this function, not from the calling test, whose checks after the call
    // still run.
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "cannot become an unprivileged user";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the checks failed in the unprivileged child (see above)";
}

class settings_permissions : public settings_file {
protected:
    void SetUp() override
    {
        settings_file::SetUp();
        // With the directory open to all, the child can reach korvane.cfg and could create files
        // beside it, so in the tests that change the file's mode it is that mode that counts.
        chmod(dir_.path().c_str(), 0777); // reachable by the unprivileged child
    }
};

TEST_F(settings_permissions, an_unreadable_file_is_neither_read_nor_rewritten)
{
    write_file("korvane.cfg", "lpt = 2\n");
    ASSERT_EQ(chmod("korvane.cfg", 0000), 0);
    as_unprivileged([] {
        EXPECT_EQ(read_cfg(), settings());
    });
    chmod("korvane.cfg", 0600);
    EXPECT_EQ(read_file("korvane.cfg"), "lpt = 2\n");
}

TEST_F(settings_permissions, a_write_only_file_is_not_emptied)
{
    write_file("korvane.cfg", "lpt = 2\n");
    // Opening for reading fails but opening for writing would succeed and could cut the file to
    // nothing, so a failed read must not lead to writing the default.
    ASSERT_EQ(chmod("korvane.cfg", 0222), 0);
    as_unprivileged([] {
        EXPECT_EQ(read_cfg(), settings());
    });
    chmod("korvane.cfg", 0600);
    EXPECT_EQ(read_file("korvane.cfg"), "lpt = 2\n");
}

TEST_F(settings_permissions, a_directory_that_cannot_take_the_file_changes_nothing)
{
    // The directory can be read and searched but takes no new entries: korvane.cfg is plainly
    // missing, yet creating it fails, and the settings must still come back unchanged.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0555), 0);
    as_unprivileged([] {
        EXPECT_EQ(read_cfg(), settings());
    });
    chmod(dir_.path().c_str(), 0700);
    EXPECT_FALSE(file_exists("korvane.cfg"));
}

// Files of random bytes, laced with pieces of keys and values: the reader
// ends, stores only accepted values and leaves the file as it was.
TEST_F(settings_file, random_files_give_only_accepted_values)
{
    const char *pieces[] = {"lpt = ", "con = ", "tap = ", "del = ", "\n", "\r\n", "1", "3", "8", "10", "-1",
                            "99999999999", "a", "D", "\0", " ", "#"};
    // The seed is fixed and std::mt19937 gives the same numbers everywhere, so the round named in
    // a failure message can be repeated.
    std::mt19937 rng(20000117);
    for (int round = 0; round < 300; round++) {
        std::string content;
        size_t parts = rng() % 200;
        for (size_t p = 0; p < parts; p++) {
            if (rng() % 3 == 0) {
                content += static_cast<char>(rng() & 0xFF);
            } else {
                const char *piece = pieces[rng() % (sizeof pieces / sizeof pieces[0])];
                // The "\0" in the table is an empty C string, so its first character is 0; that
                // entry is turned into a string of one NUL, where std::string(piece) would add
                // nothing.
                content += *piece ? std::string(piece) : "\0"s;
            }
        }
        write_file("korvane.cfg", content);
        settings s = read_cfg();
        ASSERT_TRUE(accepted(s)) << s << " from round " << round;
        ASSERT_EQ(read_file("korvane.cfg"), content);
    }
}

// ---- the command line -------------------------------------------------------

// Each argument in an allocation of exactly its own size, so that a read past
// its end shows under AddressSanitizer.
struct argument_vector {
    // Owns the arrays that argv points into, so the pointers hold as long as this object lives.
    // Growing the vector moves the unique_ptrs but not the arrays, which keeps pointers already in
    // argv valid.
    std::vector<std::unique_ptr<char[]>> storage;
    std::vector<char *> argv;
    explicit argument_vector(const std::vector<std::string> &args)
    {
        for (const auto &a : args) {
            storage.emplace_back(new char[a.size() + 1]);
            memcpy(storage.back().get(), a.c_str(), a.size() + 1);
            argv.push_back(storage.back().get());
        }
        // C's argv ends with a null pointer at argv[argc]; argc() leaves it out of the count.
        argv.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(argv.size()) - 1; }
};

settings apply_options(const std::vector<std::string> &args, settings s = settings())
{
    argument_vector v(args);
    korv_cmd(&s.lpt_base, &s.con_port, &s.tap, &s.delay, v.argc(), v.argv.data());
    return s;
}

struct option_case {
    const char *name;
    std::vector<std::string> args; // behind the program name
    settings expected;
};

// A rejected value is looked at again as an option: in "-lpt -con 2" the port number cannot be
// "-con", so -lpt stores nothing and -con then takes the 2. An accepted value is used up: in "-lpt
// 2 3 -con 1" the 3 matches no option and is passed over. Unlike keys in the file, option names
// match in any case.
const option_case option_cases[] = {
    {"none", {}, make(KEPT)},
    {"lpt_1", {"-lpt", "1"}, make(0x378)},
    {"lpt_2", {"-lpt", "2"}, make(0x278)},
    {"lpt_3", {"-lpt", "3"}, make(0x3BC)},
    {"option_in_capitals", {"-LPT", "1"}, make(0x378)},
    {"option_in_mixed_case", {"-Con", "4", "-tAP", "d", "-DEL", "6"}, make(KEPT, 4, 4, 6)},
    {"all_four", {"-lpt", "3", "-con", "2", "-tap", "c", "-del", "10"}, make(0x3BC, 2, 3, 10)},
    {"rejected_value_is_looked_at_as_option", {"-lpt", "-con", "2"}, make(KEPT, 2)},
    {"rejected_value_is_passed_over", {"-lpt", "5", "-con", "2"}, make(KEPT, 2)},
    {"option_last_is_ignored", {"-con"}, make(KEPT)},
    {"option_with_nothing_behind", {"-lpt", "1", "-con"}, make(0x378)},
    {"tap_first_character", {"-tap", "Bravo"}, make(KEPT, KEPT, 2)},
    {"tap_rejected", {"-tap", "E"}, make(KEPT)},
    {"tap_empty_value", {"-tap", ""}, make(KEPT)},
    {"tap_value_is_next_option", {"-tap", "-del", "4"}, make(KEPT, KEPT, KEPT, 4)},
    {"con_number_then_letter", {"-con", "3x"}, make(KEPT, 3)},
    {"con_behind_blanks", {"-con", "  4"}, make(KEPT, 4)},
    {"con_empty_value", {"-con", ""}, make(KEPT)},
    {"con_beyond_int", {"-con", "4294967298"}, make(KEPT)},
    {"del_10", {"-del", "10"}, make(KEPT, KEPT, KEPT, 10)},
    {"del_11", {"-del", "11"}, make(KEPT)},
    {"del_0", {"-del", "0"}, make(KEPT)},
    {"later_rejected_keeps_earlier", {"-con", "2", "-con", "9"}, make(KEPT, 2)},
    {"later_accepted_wins", {"-con", "2", "-con", "3"}, make(KEPT, 3)},
    {"longer_option_name", {"-lptx", "1"}, make(KEPT)},
    {"shorter_option_name", {"-lp", "1"}, make(KEPT)},
    {"without_dash", {"lpt", "1"}, make(KEPT)},
    {"dash_alone", {"-", "1"}, make(KEPT)},
    {"empty_arguments", {"", "", ""}, make(KEPT)},
    {"value_taken_then_stray_value", {"-lpt", "2", "3", "-con", "1"}, make(0x278, 1)},
    {"accepted_value_not_looked_at", {"-con", "-1", "-lpt", "1"}, make(0x378)},
    {"binary_bytes", {"-c\xffn", "\x80", "-del", "\x01"}, make(KEPT)},
};

std::ostream &operator<<(std::ostream &os, const option_case &c) { return os << c.name; }

class settings_options : public ::testing::TestWithParam<option_case> {};

TEST_P(settings_options, stores_only_accepted_values)
{
    std::vector<std::string> args = {"kvtest"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    EXPECT_EQ(apply_options(args), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(arguments, settings_options, ::testing::ValuesIn(option_cases),
                         [](const ::testing::TestParamInfo<option_case> &i) { return std::string(i.param.name); });

TEST(settings_command_line, program_name_is_never_examined)
{
    // Here "-lpt" stands in the program name's place; were it examined, the result would be 0x378.
    EXPECT_EQ(apply_options({"-lpt", "1"}), settings());
}

TEST(settings_command_line, no_arguments_at_all)
{
    settings s;
    // argc is 0 and argv[0] is null, so reading even the program name would follow a null pointer.
    char *argv[] = {nullptr};
    korv_cmd(&s.lpt_base, &s.con_port, &s.tap, &s.delay, 0, argv);
    EXPECT_EQ(s, settings());
}

TEST(settings_command_line, options_override_the_earlier_values)
{
    EXPECT_EQ(apply_options({"kvtest", "-con", "3", "-del", "9"}, make(0x278, 1, 2, 3)), make(0x278, 3, 2, 9));
}

TEST(settings_command_line, random_arguments_give_only_accepted_values)
{
    // Holds values on and just beyond the limits, such as 8 and 9 for con or 10 and 11 for del, so
    // both acceptance and rejection come up.
    const char *pieces[] = {"-lpt", "-con", "-tap", "-del", "-LPT", "1", "2", "3", "8", "9", "10", "11",
                            "0",    "-1",   "a",    "D",    "E",    "",  " 5", "7x", "-", "99999999999999"};
    std::mt19937 rng(170100);
    for (int round = 0; round < 2000; round++) {
        std::vector<std::string> args = {"kvtest"};
        // 0 to 11 arguments in random order, so an option may come last with no value or be
        // followed by another option.
        size_t n = rng() % 12;
        for (size_t i = 0; i < n; i++)
            args.push_back(pieces[rng() % (sizeof pieces / sizeof pieces[0])]);
        settings s = apply_options(args);
        ASSERT_TRUE(accepted(s)) << s << " from round " << round;
    }
}

} // namespace
