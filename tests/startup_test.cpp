// The start-up of the tools, end to end through the real programs: banner,
// usage, the settings file they create, the refusals, the echo, and the
// help and version that touch nothing.
#include "backends.h"
#include "card_image.h"
#include "run_tool.h"
#include "startup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <map>
#include <string>
#include <vector>

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// One row per tool, and the parameter that TEST_P hands to each test below. The same row supplies
// the program to start, the text expected in its banner and the name of the test instance.
struct tool_names {
    const char *program;
    const char *title;
    // Begins with a blank because header() joins it straight onto the shared options. An empty
    // string means the usage line ends after -del.
    const char *usage; // the tool's own part of the usage line
};

// A new row puts another tool through every TEST_P here. The lost-port test picks its device by
// program name: kvpad gets a pad, and any other name gets a card and key presses.
const tool_names tools[] = {
    {"kvsave", "Kvsave", " [--force] [FILE]"},
    {"kvload", "Kvload", " [--yes] [--force] [--no-backup] [FILE]"},
    {"kvlist", "Kvlist", ""},
    {"kvtime", "Kvtime", ""},
    {"kvpad", "Kvpad", " [-vib] [-shock S1 S2] [-polls N]"},
};

// GoogleTest prints the parameter with this when a test fails. Without it the report would show
// the raw bytes of the struct, which are only pointers. It has to sit in the namespace of
// tool_names to be found.
std::ostream &operator<<(std::ostream &os, const tool_names &t) { return os << t.program; }

// Compared byte for byte with the file a tool creates, comments and blank lines included. The -1
// of lpt and con counts as not set, so a run on this file alone is refused, while A and 3 are also
// the values echoed when a file leaves tap and del out.
const std::string default_file = "[Korvane v1.4 Config]\n\n"
                                 "# valid 'lpt' parallel port values are 1 to 3\n"
                                 "# valid 'con' controller port values are 1 to 8\n"
                                 "# valid 'tap' controller port tap values are A to D\n"
                                 "# valid 'del' scan delay values are 1 to 10\n\n"
                                 "lpt = -1\ncon = -1\ntap = A\ndel = 3\n";

// What follows the echo is each tool's own job; only the start-up is checked.
::testing::AssertionResult starts_with(const std::string &text, const std::string &start)
{
    // A text shorter than start compares unequal, so output that was cut off fails here without a
    // length check of its own.
    if (text.compare(0, start.size(), start) == 0)
        return ::testing::AssertionSuccess();
    // Carries both texts in full, since a plain bool in EXPECT_TRUE would report no more than
    // false.
    return ::testing::AssertionFailure() << "output:\n" << text << "\ndoes not begin with:\n" << start;
}

const std::string no_parallel_port = "Error! You need to specify which parallel port to use!\n";
const std::string no_controller_port = "Error! You need to specify which controller port to use!\n";

// The tools take a port number but print its base address, so callers pass the hex digits without
// 0x: 3bc for -lpt 3 and 278 for -lpt 2. The tap is the upper-case letter, whatever case was
// typed.
std::string echo(const std::string &base, int con_port, char tap, int delay)
{
    return "Parallel port: base 0x" + base + "\n" + "Controller port: " + std::to_string(con_port) + "\n" +
           "Controller port tap: " + std::string(1, tap) + "\n" + "Scan delay: " + std::to_string(delay) + "\n\n";
}

// GoogleTest builds a new fixture for each test and tool, so dir_ and its settings file are not
// shared between tests. Several runs within one test do share them, which the override test relies
// on.
class tool_startup_run : public ::testing::TestWithParam<tool_names> {
protected:
    // Everything a tool prints before it reads the settings.
    std::string header() const
    {
        const tool_names &t = GetParam();
        // The documentation directory and the version text are joined as adjacent literals, so the
        // macro must expand to a string literal. The blank line at the end is part of the header,
        // and the exact comparisons count on it.
        return std::string(t.title) + " v1.4 17/01/00 by the korvane developers\n" +
               "Questions and bug reports: see " KORVANE_INSTALLED_DOC_DIR "/README.md and the project's issue tracker\n\n" + "Use: " +
               t.program + " [-lpt (1..3)] [-con (1..8)] [-tap (A..D)] [-del (1..10)]" + t.usage + "\n" +
               "Settings also held in 'korvane.cfg'\n\n";
    }

    // With a port the simulated adapter with nothing plugged in, so that no
    // real port is needed for a run that gets past the echo.
    tool_result run(const std::vector<std::string> &options, bool with_port = false)
    {
        tool_invocation inv;
        // The program name comes first, as argv[0], and the options follow it.
        inv.argv = {GetParam().program};
        inv.argv.insert(inv.argv.end(), options.begin(), options.end());
        inv.dir = dir_.path();
        if (with_port)
            inv.env = {"KORVANE_PORT=sim:"};
        // The checks after this hold for every caller, so a test that expects text on standard
        // error has to build its own tool_invocation. They are EXPECT because a fatal ASSERT
        // cannot be used in a function that returns a value.
        tool_result r = run_tool(inv);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.err, "") << "nothing on standard error";
        return r;
    }

    // Reads the file anew on each call, so it shows what the latest run left behind.
    std::string cfg() const { return read_file(dir_.file("korvane.cfg")); }

    temp_dir dir_;
};

TEST_P(tool_startup_run, first_run_creates_the_default_file_and_refuses_without_parallel_port)
{
    tool_result r = run({});
    // Equality, not starts_with: the refusal must be the last thing printed. Both ports are
    // missing here, yet only the parallel port is complained about, so that check comes first.
    EXPECT_EQ(r.out, header() + no_parallel_port);
    EXPECT_EQ(r.status, 1);
    // The file is written even though the run itself is refused.
    EXPECT_EQ(cfg(), default_file);
}

TEST_P(tool_startup_run, parallel_port_alone_refuses_without_controller_port)
{
    tool_result r = run({"-lpt", "1"});
    EXPECT_EQ(r.out, header() + no_controller_port);
    EXPECT_EQ(r.status, 1);
}

TEST_P(tool_startup_run, controller_port_alone_gets_only_the_parallel_port_refusal)
{
    tool_result r = run({"-con", "1"});
    EXPECT_EQ(r.out, header() + no_parallel_port);
    EXPECT_EQ(r.status, 1);
}

TEST_P(tool_startup_run, all_four_options_are_echoed)
{
    // Each value differs from its default (tap A, del 3), so the echo can only come from the
    // options. The lower-case c must come out as C, and 10 is the top of the -del range.
    tool_result r = run({"-lpt", "3", "-con", "2", "-tap", "c", "-del", "10"}, true);
    EXPECT_TRUE(starts_with(r.out, header() + echo("3bc", 2, 'C', 10)));
    EXPECT_EQ(cfg(), default_file) << "options are not written back";
}

TEST_P(tool_startup_run, settings_come_from_the_file)
{
    // Leaves tap and del out, so the echo must fill in A and 3.
    write_file(dir_.file("korvane.cfg"), "lpt = 2\ncon = 4\n");
    tool_result r = run({}, true);
    EXPECT_TRUE(starts_with(r.out, header() + echo("278", 4, 'A', 3)));
}

TEST_P(tool_startup_run, rejected_option_value_stops_the_run_and_leaves_the_file)
{
    const std::string file = "lpt = 1\ncon = 3\n";
    write_file(dir_.file("korvane.cfg"), file);
    tool_invocation inv;
    // 9 is one past the top of the range. The file holds usable ports, so falling back to its con
    // = 3 would let the run go on instead of stopping it.
    inv.argv = {GetParam().program, "-con", "9"};
    inv.dir = dir_.path();
    inv.env = {"KORVANE_PORT=sim:"};
    tool_result r = run_tool(inv);
    // A bad option ends with status 2, unlike the missing ports and failing back ends, which end
    // with 1.
    EXPECT_EQ(r.status, 2);
    // Not even the banner appears, so the options are judged before anything is printed.
    EXPECT_EQ(r.out, "");
    // Compares the first line only, newline included. With no newline at all, npos + 1 wraps to 0,
    // the substring is empty and the comparison fails.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), std::string(GetParam().program) + ": '9' is no value of -con (1..8)\n");
    EXPECT_EQ(cfg(), file);
}

TEST_P(tool_startup_run, option_overrides_the_file_for_one_run_only)
{
    const std::string file = "lpt = 2\ncon = 4\ntap = b\ndel = 5\n";
    write_file(dir_.file("korvane.cfg"), file);
    // Replaces lpt and tap but leaves con = 4 and del = 5 to the file, so the echo must mix both
    // sources.
    tool_result with = run({"-lpt", "3", "-tap", "D"}, true);
    EXPECT_TRUE(starts_with(with.out, header() + echo("3bc", 4, 'D', 5)));
    EXPECT_EQ(cfg(), file);
    // The second run in the same directory must return to base 278 and tap B, which shows that
    // nothing of the first run was kept.
    tool_result without = run({}, true);
    EXPECT_TRUE(starts_with(without.out, header() + echo("278", 4, 'B', 5)));
}

TEST_P(tool_startup_run, file_without_ports_refuses_even_with_other_settings)
{
    // The # turns the lpt line into a comment, so the parallel port counts as missing although con
    // and tap are set.
    write_file(dir_.file("korvane.cfg"), "#lpt = 2\ncon = 4\ntap = c\n");
    tool_result r = run({});
    EXPECT_EQ(r.out, header() + no_parallel_port);
    EXPECT_EQ(r.status, 1);
}

TEST_P(tool_startup_run, unusable_back_end_ends_with_an_error_line_and_status_1)
{
    // The wording belongs to the back end; the start-up puts "Error! " in front.
    tool_invocation inv;
    // Both ports are given so that the refusals for missing settings cannot be what ends the run.
    inv.argv = {GetParam().program, "-lpt", "1", "-con", "1"};
    inv.dir = dir_.path();
    inv.env = {"KORVANE_PORT=no-such-back-end"};
    tool_result r = run_tool(inv);
    // A value that names no back end is said first, before the settings.
    const std::string before = header();
    // Fatal, because substr below throws if the output is shorter than the header.
    ASSERT_TRUE(starts_with(r.out, before));
    std::string rest = r.out.substr(before.size());
    EXPECT_EQ(rest.compare(0, 7, "Error! "), 0) << rest;
    EXPECT_EQ(rest.back(), '\n');
    EXPECT_EQ(r.status, 1);
}

TEST_P(tool_startup_run, a_bad_port_value_is_named_even_without_any_setting)
{
    // One value is an unknown name; the other two end at the colon with no argument after it.
    for (const std::string value : {"serial:", "bogus", "ppdev:"}) {
        SCOPED_TRACE(value);
        tool_invocation inv;
        inv.argv = {GetParam().program};
        inv.dir = dir_.path();
        inv.env = {"KORVANE_PORT=" + value};
        tool_result r = run_tool(inv);
        EXPECT_EQ(r.status, 1);
        EXPECT_THAT(r.out, HasSubstr("Error! KORVANE_PORT='" + value + "' names no"));
        // No port setting is given, which would normally bring a refusal. Its absence shows that
        // KORVANE_PORT is judged before the settings.
        EXPECT_THAT(r.out, Not(HasSubstr("You need to specify")));
    }
}

TEST_P(tool_startup_run, an_error_that_echoes_the_port_value_shows_its_control_bytes_as_escapes)
{
    tool_invocation inv;
    inv.argv = {GetParam().program, "-lpt", "1", "-con", "1"};
    inv.dir = dir_.path();
    // Names a card image that was never created, with an escape byte inside the name, so the error
    // message has to repeat that byte in some form.
    inv.env = {"KORVANE_PORT=sim:card@1A=no\x1b[2Jsuch.mcr"};
    tool_result r = run_tool(inv);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, Not(HasSubstr(std::string(1, '\x1b'))));
    // The escape has upper-case digits here, \x1B, whereas terminal_text writes them in lower
    // case.
    EXPECT_THAT(r.out, HasSubstr("no\\x1B[2Jsuch.mcr"));
}

TEST_P(tool_startup_run, help_and_version_touch_no_card_no_file_and_no_settings)
{
    // A card that differs from temp.mc, so that a restore or a dump would show.
    ASSERT_TRUE(cardimg::write_file(dir_.file("card.mcr"), cardimg::formatted()));
    ASSERT_TRUE(cardimg::write_file(dir_.file("temp.mc"), cardimg::demo()));
    // Taken after both images are written and before the first run. All rounds share the
    // directory, so each one is held to this same state.
    const auto before = contents(dir_);
    const std::string version = std::string(GetParam().program) + " (korvane) " KORVANE_VERSION "\n";
    // The options stand alone, last, and between other options, since they must win wherever they
    // appear.
    const struct {
        std::vector<std::string> args;
        bool help;
    } cases[] = {
        {{"--help"}, true},
        {{"-h"}, true},
        {{"-lpt", "1", "-con", "1", "--help"}, true},
        {{"--version"}, false},
        {{"-lpt", "1", "--version", "-con", "1"}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.back());
        tool_invocation inv;
        inv.argv = {GetParam().program};
        inv.argv.insert(inv.argv.end(), c.args.begin(), c.args.end());
        inv.dir = dir_.path();
        // The card is really there, so a tool that carried on with its job after printing would
        // have something to read or change.
        inv.env = {"KORVANE_PORT=sim:card@1A=card.mcr"};
        tool_result r = run_tool(inv);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        if (c.help) {
            EXPECT_TRUE(starts_with(r.out, header()));
            for (const char *part : {"-lpt N", "-con N", "-tap X", "-del N", "--help", "--version", "korvane.cfg",
                                     "KORVANE_PORT", "sim:DEVICES", "Exit status", "man "})
                EXPECT_THAT(r.out, HasSubstr(part)) << part << " in\n" << r.out;
            EXPECT_THAT(r.out, HasSubstr(std::string("man ") + GetParam().program));
        } else {
            // The version is this one line exactly, without the banner that opens the help.
            EXPECT_EQ(r.out, version);
        }
        EXPECT_EQ(contents(dir_), before) << "no korvane.cfg, the card and temp.mc as they were";
    }
}

// The list of back ends: every one named, one column for the forms, every
// line within the width of the help's other lines.
TEST_P(tool_startup_run, the_help_lists_every_back_end_in_one_column_within_the_help_s_width)
{
    tool_invocation inv;
    inv.argv = {GetParam().program, "--help"};
    inv.dir = dir_.path();
    tool_result r = run_tool(inv);
    ASSERT_EQ(r.status, 0);
    const std::string head = "KORVANE_PORT chooses the port back end:\n";
    std::size_t at = r.out.find(head);
    ASSERT_NE(at, std::string::npos) << r.out;
    std::size_t column = 0;
    std::vector<std::string> forms;
    // The step reads end, so the body must set it before any continue.
    for (std::size_t line_at = at + head.size(), end; line_at < r.out.size(); line_at = end + 1) {
        end = r.out.find('\n', line_at);
        const std::string line = r.out.substr(line_at, end - line_at);
        if (line.empty())
            break;
        SCOPED_TRACE(line);
        EXPECT_LE(line.size(), HELP_WIDTH);
        // A line that starts a back end is indented by exactly two blanks. Anything else still
        // counts for the width check above but adds no form.
        if (line.compare(0, 2, "  ") != 0 || line[2] == ' ')
            continue; // the words after the list, or a help folded onto its next line
        // For a line such as "  ab:CD  words" the form starts at 2, blank is 7 and text is 9,
        // which gives the form ab:CD. A form without any help text leaves text at npos and fails
        // the next check.
        const std::size_t blank = line.find(' ', 2), text = line.find_first_not_of(' ', blank);
        ASSERT_NE(text, std::string::npos);
        forms.push_back(line.substr(2, blank - 2));
        if (column == 0)
            column = text;
        EXPECT_EQ(text, column) << "every back end's help in the same column";
        EXPECT_EQ(blank + 1 == text, forms.back().size() + 3 == column) << "the widest form sets the column";
    }
    std::vector<std::string> rows;
    for (std::size_t i = 0; i < backend_count(); i++)
        rows.push_back(std::string(backend_row(i).name) +
                       (backend_row(i).argument ? std::string(":") + backend_row(i).argument : ""));
    // Compares order as well as content, so the help must follow the order of the back end table.
    EXPECT_EQ(forms, rows);
}

TEST_P(tool_startup_run, a_port_lost_during_the_run_is_reported_once)
{
    ASSERT_TRUE(cardimg::write_file(dir_.file("card.mcr"), cardimg::demo()));
    ASSERT_TRUE(cardimg::write_file(dir_.file("temp.mc"), cardimg::demo()));
    const bool pad = std::string(GetParam().program) == "kvpad";
    // The number of accesses appears again in the message expected below, so the two must change
    // together.
    tool_invocation inv = on_sim(GetParam().program,
                                 std::string("port-lost-after=3000;") + (pad ? "pad@1A=0x41" : "card@1A=card.mcr"),
                                 dir_.path());
    if (pad)
        inv.argv.insert(inv.argv.end(), {"-polls", "20"});
    else
        inv.input = std::string(40, ' '); // a key for every prompt of kvlist
    tool_result r = run_tool(inv);
    EXPECT_EQ(r.status, 1) << r.out;
    const std::string line = "The parallel port failed during the run: Lost access to the simulated port after 3000 "
                             "accesses (port-lost-after). Check the port and the adapter, then run again.\n";
    std::size_t at = r.out.find(line);
    ASSERT_NE(at, std::string::npos) << r.out;
    // Searching from one past the first match finds any later copy.
    EXPECT_EQ(r.out.find(line, at + 1), std::string::npos) << "said once";
}

TEST(kvmkcard_help, help_and_version_write_no_image)
{
    temp_dir dir;
    // The three rounds share one directory, which must still be empty after each.
    for (const char *option : {"--help", "-h", "--version"}) {
        SCOPED_TRACE(option);
        tool_invocation inv;
        inv.argv = {"kvmkcard", "demo", option};
        inv.dir = dir.path();
        tool_result r = run_tool(inv);
        EXPECT_EQ(r.status, 0);
        EXPECT_THAT(r.out, HasSubstr(std::string(option) == "--version" ? "kvmkcard (korvane) " KORVANE_VERSION : "Use: kvmkcard"));
        EXPECT_TRUE(contents(dir).empty()) << "no file named after the option";
    }
}

// The lambda makes the program name the end of the test's name. GoogleTest accepts only letters,
// digits and underscores there, and each name must be unique.
INSTANTIATE_TEST_SUITE_P(tools, tool_startup_run, ::testing::ValuesIn(tools),
                         [](const ::testing::TestParamInfo<tool_names> &i) { return std::string(i.param.program); });

} // namespace
