// The command line and standard output of every tool, end to end: a wrong
// argument stops the tool before it touches a card, a port or a file, with
// one line naming it and the usage line (status 2); standard output reaches
// a pipe line by line, and a write that fails is an exit status of 1.
#include "card_image.h"
#include "run_tool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

struct bus_tool {
    const char *program;
    const char *usage; // the tool's own part of the usage line
};

const bus_tool bus_tools[] = {
    {"kvsave", " [--force] [FILE]"},
    {"kvload", " [--yes] [--force] [--no-backup] [FILE]"},
    {"kvlist", ""},
    {"kvtime", ""},
    {"kvpad", " [-vib] [-shock S1 S2] [-polls N]"},
};

std::ostream &operator<<(std::ostream &os, const bus_tool &t) { return os << t.program; }

std::string usage_line(const bus_tool &t)
{
    return std::string("Use: ") + t.program + " [-lpt (1..3)] [-con (1..8)] [-tap (A..D)] [-del (1..10)]" + t.usage +
           "\n";
}

class wrong_arguments : public ::testing::TestWithParam<bus_tool> {};

// Nothing on standard output, no korvane.cfg made, the cards and temp.mc as
// they were: the tool stopped before its banner.
TEST_P(wrong_arguments, stop_the_tool_before_it_touches_anything)
{
    const bus_tool &tool = GetParam();
    const bool takes_file = std::string(tool.usage).find("FILE") != std::string::npos;
    const struct {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{"-lpt", "1", "-con", "1", "-tab", "B"}, "unknown option '-tab'"},
        {{"-lpt", "1", "-con", "1", "--yes-please"}, "unknown option '--yes-please'"},
        {{"-lpt", "1", "-con"}, "option '-con' needs a value (1..8)"},
        {{"-lpt", "1", "-con", "9"}, "'9' is no value of -con (1..8)"},
        {{"-lpt", "4", "-con", "1"}, "'4' is no value of -lpt (1..3)"},
        {{"-lpt", "1", "-con", "1", "-tap", "E"}, "'E' is no value of -tap (A..D)"},
        {{"-lpt", "1", "-con", "1", "-tap", "AB"}, "'AB' is no value of -tap (A..D)"},
        {{"-lpt", "1", "-con", "1", "-del", "0"}, "'0' is no value of -del (1..10)"},
        {{"-lpt", "1x", "-con", "1"}, "'1x' is no value of -lpt (1..3)"},
        {{"-lpt", "1", "-con", "1", "a.mcr", "b.mcr"},
         takes_file ? "one argument too many: 'b.mcr'" : "unexpected argument 'a.mcr'"},
    };
    temp_dir dir;
    ASSERT_TRUE(cardimg::write_file(dir.file("a.mcr"), cardimg::demo()));
    ASSERT_TRUE(cardimg::write_file(dir.file("b.mcr"), cardimg::random(3)));
    ASSERT_TRUE(cardimg::write_file(dir.file("temp.mc"), cardimg::formatted()));
    const auto before = contents(dir);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        tool_invocation inv = on_sim(tool.program, "card@1A=a.mcr;card@1B=b.mcr;pad@2A=0x41", dir.path(), c.args);
        tool_result r = run_tool(inv);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string(tool.program) + ": " + c.line + "\n" + usage_line(tool));
        EXPECT_EQ(contents(dir), before);
    }
}

// Help and version stand anywhere, even among wrong arguments.
TEST_P(wrong_arguments, do_not_hide_the_help)
{
    temp_dir dir;
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-tab", "B", "--help"}, {"-con", "--help"}, {"stray", "-h"}}) {
        tool_invocation inv;
        inv.argv = {GetParam().program};
        inv.argv.insert(inv.argv.end(), args.begin(), args.end());
        inv.dir = dir.path();
        tool_result r = run_tool(inv);
        EXPECT_EQ(r.status, 0);
        EXPECT_THAT(r.out, HasSubstr(usage_line(GetParam())));
    }
}

INSTANTIATE_TEST_SUITE_P(tools, wrong_arguments, ::testing::ValuesIn(bus_tools),
                         [](const ::testing::TestParamInfo<bus_tool> &i) { return std::string(i.param.program); });

// The typo that once restored onto the card in slot A: -tab for -tap.
TEST(wrong_arguments_on_two_cards, a_mistyped_slot_writes_nothing)
{
    temp_dir dir;
    const cardimg::image a = cardimg::demo(), b = cardimg::random(5), image = cardimg::formatted();
    ASSERT_TRUE(cardimg::write_file(dir.file("a.mcr"), a));
    ASSERT_TRUE(cardimg::write_file(dir.file("b.mcr"), b));
    ASSERT_TRUE(cardimg::write_file(dir.file("temp.mc"), image));
    tool_result r = run_tool(on_sim("kvload", "card@1A=a.mcr;card@1B=b.mcr", dir.path(),
                                    {"-lpt", "1", "-con", "1", "-tab", "B"}));
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.err, HasSubstr("kvload: unknown option '-tab'\n"));
    EXPECT_TRUE(read_file(dir.file("a.mcr")) == std::string(a.begin(), a.end()));
    EXPECT_TRUE(read_file(dir.file("b.mcr")) == std::string(b.begin(), b.end()));
    EXPECT_TRUE(read_file(dir.file("temp.mc")) == std::string(image.begin(), image.end()));

    r = run_tool(on_sim("kvsave", "card@1A=a.mcr", dir.path(), {"-lpt", "1", "-con", "1", "-o", "mycard.mcr"}));
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.err, HasSubstr("kvsave: unknown option '-o'\n"));
    EXPECT_TRUE(read_file(dir.file("temp.mc")) == std::string(image.begin(), image.end()));
    EXPECT_FALSE(file_exists(dir.file("mycard.mcr")));
}

TEST(wrong_arguments_off_the_bus, kvmkcard_names_what_is_wrong)
{
    temp_dir dir;
    const struct {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{"demo", "--forse", "x.mcr"}, "unknown option '--forse'"},
        {{"demo"}, "no FILE given"},
        {{"demo", "x.mcr", "y.mcr"}, "'demo' takes FILE alone"},
        {{"random", "x.mcr"}, "'random' takes SEED and FILE"},
        {{"random", "seven", "x.mcr"}, "'seven' is no SEED (a number 0..4294967295)"},
        {{"shiny", "x.mcr"}, "unknown kind of card 'shiny'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        tool_invocation inv;
        inv.argv = {"kvmkcard"};
        inv.argv.insert(inv.argv.end(), c.args.begin(), c.args.end());
        inv.dir = dir.path();
        tool_result r = run_tool(inv);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), "kvmkcard: " + c.line + "\n");
        EXPECT_THAT(r.err, HasSubstr("Use: kvmkcard"));
        EXPECT_TRUE(contents(dir).empty());
    }
}

// --- standard output -----------------------------------------------------------

// A full disk behind standard output: the job is no success.
TEST(standard_output, a_write_that_fails_is_exit_status_1)
{
    temp_dir dir;
    ASSERT_TRUE(cardimg::write_file(dir.file("card.mcr"), cardimg::demo()));
    std::vector<tool_invocation> runs = {
        on_sim("kvsave", "card@1A=card.mcr", dir.path()),
        on_sim("kvtime", "card@1A=card.mcr", dir.path()),
    };
    tool_invocation help;
    help.argv = {"kvmkcard", "--help"};
    runs.push_back(help);
    for (tool_invocation &inv : runs) {
        SCOPED_TRACE(inv.argv[0]);
        inv.stdout_file = "/dev/full";
        tool_result r = run_tool(inv);
        EXPECT_EQ(r.status, 1);
        EXPECT_THAT(r.err, StartsWith(inv.argv[0] + ": error writing standard output: "));
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

// The number of the system call `pid` is blocked in, or -1.
long blocked_in(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    f >> number;
    return number;
}

// Standard output is a pipe that is full already: a tool that writes each
// line as it prints it is held at its first line, before it has read a
// setting or a card; one that keeps its output until the end would do its
// whole job first.
TEST(standard_output, a_pipe_gets_each_line_as_it_is_printed)
{
    temp_dir dir;
    ASSERT_TRUE(cardimg::write_file(dir.file("card.mcr"), cardimg::demo()));
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    ASSERT_GT(fcntl(out[1], F_SETPIPE_SZ, 4096), 0);
    int capacity = fcntl(out[1], F_GETPIPE_SZ);
    ASSERT_EQ(write(out[1], std::string(static_cast<std::size_t>(capacity), 'x').data(),
                    static_cast<std::size_t>(capacity)),
              capacity);
    const std::string program = std::string(KORVANE_BIN_DIR) + "/kvsave";
    const std::string port = "KORVANE_PORT=sim:card@1A=" + dir.file("card.mcr");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        default_signals_for_child();
        dup2(out[1], 1);
        if (chdir(dir.path().c_str()) != 0)
            _exit(126);
        putenv(const_cast<char *>(port.c_str()));
        execl(program.c_str(), "kvsave", "-lpt", "1", "-con", "1", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out[1]);
    // Held in a write, wherever that is.
    for (int i = 0; i < 6000 && blocked_in(pid) != SYS_write; i++)
        usleep(10000);
    EXPECT_EQ(blocked_in(pid), SYS_write);
    EXPECT_FALSE(file_exists(dir.file("korvane.cfg"))) << "the tool went on behind its first line";
    EXPECT_FALSE(file_exists(dir.file("temp.mc"))) << "the tool went on behind its first line";
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) != 0;)
        if (n > 0)
            all.append(buf, static_cast<std::size_t>(n));
        else if (errno != EINTR)
            break;
    close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_THAT(all, HasSubstr("Renaming '~temp.mc' to 'temp.mc'...\nDone.\n"));
}

} // namespace
