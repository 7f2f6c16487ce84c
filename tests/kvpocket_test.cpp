// kvpocket end to end on the simulated card reader holding a simulated
// PocketStation: its information, its clock set and read back, its BIOS
// dumped byte for byte; and every refusal and fault a clear line, exit
// status 1 (2 for a usage error), the device and the files as they were.
#include "card_image.h"
#include "pocketstation_sim.h"
#include "run_tool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <vector>

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

namespace {

// Upper bounds, never met while an answer is coming; for silence, a short wait.
const std::string ANSWERS = "timeout=10000,ready=10000";
const std::string SILENCE = ",timeout=1000";
const std::string POCKETSTATION = ",version=0x08,pocketstation=1";

struct kvpocket : ::testing::Test {
    temp_dir dir;
    std::string work = dir.file("work");
    std::string card = dir.file("card.mcr");
    std::string log = dir.file("commands");

    void SetUp() override
    {
        ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
        ASSERT_TRUE(cardimg::write_file(card, cardimg::demo()));
    }
    std::string in_work(const std::string &name) const { return work + "/" + name; }
    std::string reader(const std::string &options) const
    {
        return "serial-sim:" + ANSWERS + ",card=" + card + ",log=" + log + options;
    }
    tool_result run(const std::string &port, const std::vector<std::string> &args)
    {
        tool_invocation inv;
        inv.argv = {"kvpocket"};
        inv.argv.insert(inv.argv.end(), args.begin(), args.end());
        if (!port.empty())
            inv.env = {"KORVANE_PORT=" + port};
        inv.dir = work;
        return run_tool(inv);
    }
    // The commands the firmware took, but the identifier and the version
    // that every start-up asks for.
    std::string commands() const
    {
        std::string all = file_exists(log) ? read_file(log) : "", rest;
        for (std::size_t at = 0; at + 5 <= all.size(); at += 5)
            if (all.compare(at, 5, "0xA0\n") != 0 && all.compare(at, 5, "0xA1\n") != 0)
                rest += all.substr(at, 5);
        return rest;
    }
};

TEST_F(kvpocket, info_shows_the_information_and_set_clock_sets_what_info_then_shows)
{
    // The simulated PocketStation keeps its information in its own layout:
    // the clock first, then its serial number (pocketstation_sim.h); and
    // its clock in a file between runs, as a real one keeps its time.
    const std::string serial = "19 99 12 31";
    const std::string pocket = reader(POCKETSTATION + ",pocket-clock=" + dir.file("clock"));
    tool_result info = run(pocket, {"info"});
    ASSERT_EQ(info.status, 0) << info.out << info.err;
    EXPECT_THAT(after_echo(info), MatchesRegex("Reading the PocketStation's information\\.\\.\\.\n"
                                               "Information \\(18 bytes after the length byte 0x12\\):\n"
                                               "  ([0-9A-F]{2} ){8}" + serial + " 00 00 00 00 00 00\n"
                                               "The reader's firmware hands [^\n]*\n[^\n]*\n"));

    tool_result set = run(pocket, {"set-clock", "--time", "2027-01-02 03:04:05", "--yes"});
    ASSERT_EQ(set.status, 0) << set.out << set.err;
    EXPECT_EQ(after_echo(set), "Setting the PocketStation's clock...\n"
                               "The PocketStation's clock is set to 2027-01-02 03:04:05 (Saturday).\n");
    tool_result back = run(pocket, {"info"});
    ASSERT_EQ(back.status, 0) << back.out;
    // The clock runs on: a few seconds may have passed.
    EXPECT_THAT(back.out, ::testing::ContainsRegex("\n  02 01 27 20 0[5-9] 04 03 06 " + serial + " 00"));

    tool_result leap = run(pocket, {"set-clock", "-y", "--time", "2028-02-29 23:58:00"});
    ASSERT_EQ(leap.status, 0) << leap.out;
    EXPECT_THAT(leap.out, HasSubstr("set to 2028-02-29 23:58:00 (Tuesday)."));
    EXPECT_EQ(commands(), "0xB0\n0xB2\n0xB0\n0xB2\n");
}

TEST_F(kvpocket, bios_writes_the_whole_bios_and_keeps_an_existing_file_without_force)
{
    tool_result r = run(reader(POCKETSTATION), {"bios", "bios.bin"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::vector<unsigned char> expected = pocket_sim::bios_image();
    EXPECT_TRUE(read_file(in_work("bios.bin")) == std::string(expected.begin(), expected.end()));
    EXPECT_THAT(r.out, HasSubstr("Wrote the PocketStation's BIOS to 'bios.bin' (16384 bytes).\n"));
    EXPECT_EQ(directory_entries(work), std::vector<std::string>({"bios.bin", "korvane.cfg"}));

    write_file(in_work("bios.bin"), "an earlier file");
    std::remove(log.c_str());
    tool_result kept = run(reader(POCKETSTATION), {"bios", "bios.bin"});
    EXPECT_EQ(kept.status, 1);
    EXPECT_THAT(after_echo(kept), HasSubstr("Failed! 'bios.bin' exists already; it was left as it was, and nothing "
                                            "was read. Give --force to replace it."));
    EXPECT_EQ(read_file(in_work("bios.bin")), "an earlier file");
    EXPECT_EQ(commands(), "");

    tool_result forced = run(reader(POCKETSTATION), {"bios", "--force", "bios.bin"});
    ASSERT_EQ(forced.status, 0) << forced.out;
    EXPECT_TRUE(read_file(in_work("bios.bin")) == std::string(expected.begin(), expected.end()));
}

// Refusals: nothing is sent to the PocketStation, nothing is written.
TEST_F(kvpocket, refusals_name_what_is_needed)
{
    const std::string needs_reader = "kvpocket reaches a PocketStation only through the serial card reader, firmware "
                                     "0.8 or newer (KORVANE_PORT=serial:/dev/ttyACM0; serial-sim:";
    struct {
        std::string port;
        std::vector<std::string> args;
        std::string says;
        std::string commands; // what the firmware took after the start-up
    } cases[] = {
        {reader(",version=0x07,pocketstation=1"), {"info"},
         "Failed! The card reader on /dev/pts/", ""},
        {reader(",version=0x07,pocketstation=1"), {"set-clock", "--yes"},
         "runs firmware 0.7; the PocketStation commands need firmware 0.8 or newer: update the reader's firmware.", ""},
        {reader(",version=0x08"), {"info"},
         "answered the length byte 0xFF to the PocketStation information request where a PocketStation answers 0x12 "
         "(nothing answered); check that a PocketStation, not a plain memory card, sits in the reader's slot.",
         "0xB0\n"},
        // The clock's bytes never leave when the firmware stopped early.
        {reader(",version=0x08"), {"set-clock", "--yes", "--time", "2027-01-02 03:04:05"},
         "answered the parameter size 0xFF to the PocketStation clock request where a PocketStation answers 0x00 "
         "(nothing answered); check that a PocketStation, not a plain memory card, sits in the reader's slot. The clock was not changed.",
         "0xB2\n"},
        {reader(",version=0x08"), {"bios", "bios.bin"},
         "Failed at part 0! The card reader on /dev/pts/", "0xB1\n"},
        {reader(POCKETSTATION), {"set-clock"},
         "Failed! Setting the clock changes the PocketStation, and there is no terminal to ask on: give --yes to set "
         "it (--dry-run shows what would be sent). The clock was not changed.",
         ""},
        {"sim:card@1A=" + card, {"info"}, needs_reader, ""},
        {"ps3mca-sim:card=" + card, {"info"}, needs_reader, ""},
        {"dexdrive-sim:card=" + card, {"bios", "bios.bin"}, needs_reader, ""},
        {"", {"info"}, "the back end ppdev (KORVANE_PORT is unset) cannot give its commands.", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.port + " " + c.args[0]);
        std::remove(log.c_str());
        tool_result r = run(c.port, c.args);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_THAT(r.out, HasSubstr(c.says));
        EXPECT_EQ(commands(), c.commands);
        EXPECT_EQ(directory_entries(work), std::vector<std::string>({"korvane.cfg"}));
    }
}

TEST_F(kvpocket, usage_errors_are_found_before_anything_is_opened)
{
    struct {
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {{}, "kvpocket: no command given (info, set-clock or bios)\n"},
        {{"frob"}, "kvpocket: unknown command 'frob' (info, set-clock or bios)\n"},
        {{"bios"}, "kvpocket: 'bios' takes OUT: kvpocket bios [--force] OUT\n"},
        {{"info", "extra"}, "kvpocket: 'info' takes no operand: kvpocket info\n"},
        {{"info", "--force"}, "kvpocket: 'info' does not take --force\n"},
        {{"bios", "--yes", "b.bin"}, "kvpocket: 'bios' does not take --yes\n"},
        {{"set-clock", "--time", "2027-02-29 00:00:00"}, "kvpocket: '2027-02-29 00:00:00' is no date and time"},
        {{"set-clock", "--time", "24:00"}, "kvpocket: '24:00' is no time: give --time \"YYYY-MM-DD HH:MM:SS\""},
        {{"set-clock", "--time", "2027-01-01 24:00:00"}, "is no date and time"},
        {{"set-clock", "--time"}, "kvpocket: "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.says);
        tool_result r = run(reader(POCKETSTATION), c.args);
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_THAT(r.err, HasSubstr(c.says));
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(file_exists(log)); // the reader was never opened
    }
}

TEST_F(kvpocket, on_a_terminal_the_clock_is_set_only_when_the_user_says_yes)
{
    const std::string pocket = reader(POCKETSTATION + ",pocket-clock=" + dir.file("clock"));
    auto on_terminal = [&](const std::vector<std::string> &args, const std::string &answer) {
        tool_invocation inv;
        inv.argv = {"kvpocket", "set-clock"};
        inv.argv.insert(inv.argv.end(), args.begin(), args.end());
        inv.env = {"KORVANE_PORT=" + pocket};
        inv.dir = work;
        return run_on_terminal(inv, answer);
    };
    for (const std::string answer : {"\n", "n\n", "yess\n", "\x04"}) {
        SCOPED_TRACE(answer);
        std::remove(log.c_str());
        terminal_result t = on_terminal({"--time", "2027-01-02 03:04:05"}, answer);
        EXPECT_EQ(t.status, 1) << t.shown;
        EXPECT_THAT(t.shown, HasSubstr("Set the PocketStation's clock to 2027-01-02 03:04:05 (Saturday)? [y/N] "));
        EXPECT_THAT(t.shown, HasSubstr("The clock was not changed.\r\n"));
        EXPECT_EQ(commands(), "");
    }
    std::remove(log.c_str());
    terminal_result yes = on_terminal({"--time", "2027-01-02 03:04:05"}, "Y\n");
    EXPECT_EQ(yes.status, 0) << yes.shown;
    EXPECT_THAT(yes.shown, HasSubstr("The PocketStation's clock is set to 2027-01-02 03:04:05 (Saturday).\r\n"));
    EXPECT_EQ(commands(), "0xB2\n");
    terminal_result now = on_terminal({}, "yes\n");
    EXPECT_EQ(now.status, 0) << now.shown;
    EXPECT_THAT(now.shown, HasSubstr("Set the PocketStation's clock to the time now? [y/N] "));
    // --yes: no question.
    terminal_result given = on_terminal({"--yes"}, "");
    EXPECT_EQ(given.status, 0) << given.shown;
    EXPECT_THAT(given.shown, Not(HasSubstr("[y/N]")));
}

TEST_F(kvpocket, dry_run_shows_the_bytes_and_sends_nothing)
{
    tool_result r = run(reader(POCKETSTATION), {"set-clock", "--dry-run", "--time", "2027-01-02 03:04:05"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(after_echo(r), "Would set the PocketStation's clock to 2027-01-02 03:04:05 (Saturday): the reader would "
                             "be sent 0xB2; after its answer 00 08, the clock bytes 02 01 27 20 05 04 03 06 (day, "
                             "month, year, century, second, minute, hour, weekday).\nNothing was sent (--dry-run).\n");
    EXPECT_EQ(commands(), "");
}

// A dump that fails on the way leaves no file, and no scratch file.
TEST_F(kvpocket, a_failed_dump_leaves_nothing_behind)
{
    struct {
        std::string options, says;
    } cases[] = {
        {POCKETSTATION + ",pocket-short=1" + SILENCE,
         "Failed at part 0! The card reader on /dev/pts/[0-9]+ sent 65 of the 131 bytes of the PocketStation BIOS "
         "part 0 and then nothing; check that the PocketStation sits firmly in the slot, and the USB cable\\."},
        {POCKETSTATION + ",pocket-mute-at=100" + SILENCE,
         "Failed at part 100! The card reader on /dev/pts/[0-9]+ sent 65 of the 131 bytes of the PocketStation BIOS "
         "part 100 and then nothing; .*"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options);
        write_file(in_work("old.bin"), "kept");
        tool_result r = run(reader(c.options), {"bios", "bios.bin"});
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_THAT(r.out, ::testing::ContainsRegex(c.says + "\nNothing was written; 'bios.bin' is as it was\\.\n"));
        EXPECT_EQ(directory_entries(work), std::vector<std::string>({"korvane.cfg", "old.bin"}));
        tool_result forced = run(reader(c.options), {"bios", "--force", "old.bin"});
        EXPECT_EQ(forced.status, 1);
        EXPECT_EQ(read_file(in_work("old.bin")), "kept");
        EXPECT_EQ(directory_entries(work), std::vector<std::string>({"korvane.cfg", "old.bin"}));
    }
}

} // namespace
