// kvsave, kvload, kvtime and kvpad end to end on the simulated card reader
// (the reader's firmware on a pseudo-terminal, see serial_sim.h) at its
// faults: the same messages and files as on the simulated parallel port
// adapter for the same card, and for every fault of the reader a clear
// message, exit status 1 and no image lost. Its runs without a fault are
// its row of reader_tools_test.cpp.
//
// The reader's firmware is a process of its own and may answer late on a
// loaded machine: where an answer is coming the tool waits for it
// generously; only a fault that ends in silence (a mute board, one still
// starting, a frame cut short) has a short wait, and expects what silence
// says.
#include "card_image.h"
#include "reader_workspace.h"
#include "run_tool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <tuple>
#include <regex>
#include <string>
#include <vector>

using ::testing::Not;

namespace {

using ::testing::HasSubstr;

// Upper bounds, never met while an answer is coming.
const std::string ANSWERS = "timeout=10000,ready=10000";
// For a frame cut short: its wait runs out (for each try of a frame read).
const std::string CUT_SHORT = ",timeout=1000";
// For a board that says nothing at the open.
const std::string SILENT = ",ready=1000";
// A wrong identifier is asked again until the wait for the board runs out,
// however soon it came: the reader's own wait for a board, 3 s.
const std::string WRONG_IDENTIFIER = ",ready=3000";

struct serial_tools : ::testing::Test, reader_workspace {
    const std::string old_image = "an earlier image that must survive";

    serial_tools() : reader_workspace(21) {}
    void SetUp() override { make_work(); }
    // On the simulated reader. A wait among `reader_options` counts: the
    // last of an option is the one taken.
    tool_result on_reader(const std::string &program, const std::string &reader_options) const
    {
        return on_port(program, "serial-sim:" + ANSWERS + "," + reader_options);
    }
};

std::string reader_line(const tool_result &r)
{
    std::size_t at = r.out.rfind("The card reader on /dev/pts/");
    return at == std::string::npos ? "" : r.out.substr(at, r.out.find('\n', at) + 1 - at);
}

// What a run on the adapter printed, with the reader's line where the
// adapter's line about the card that stopped answering stood (a reader says
// itself what it saw), and the backup's name without its time.
std::string as_on_the_reader(const tool_result &adapter, const std::string &line)
{
    std::string out = adapter_output_as_on_a_reader(adapter);
    for (const char *hint : {"The card stopped answering at frame ", "No card answers at controller port "}) {
        std::size_t at = out.find(hint);
        if (at != std::string::npos)
            return out.replace(at, out.find('\n', at) + 1 - at, line);
    }
    return out + line;
}

TEST_F(serial_tools, kvtime_gives_the_frames_a_second_of_a_reader_only)
{
    std::string card = card_file("card.mcr", card_image);
    const std::regex timing("Time taken: [0-9.]+ seconds, at [0-9.]+ KBytes per second\\.\n\n");
    const std::regex frames("Frames per second: [0-9.]+\n\n$");
    tool_result reader = on_reader("kvtime", "card=" + card);
    EXPECT_EQ(reader.status, 0) << reader.out;
    EXPECT_TRUE(std::regex_search(reader.out, timing)) << reader.out;
    EXPECT_TRUE(std::regex_search(reader.out, frames)) << reader.out;
    tool_result adapter = on_adapter("kvtime", "card@1A=" + card);
    EXPECT_EQ(adapter.status, 0) << adapter.out;
    EXPECT_THAT(adapter.out, Not(HasSubstr("Frames per second")));
}

TEST_F(serial_tools, kvpad_says_a_reader_has_no_controller_access)
{
    tool_result r = on_reader("kvpad", "card=" + card_file("card.mcr", card_image));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(after_echo(r), "Error! A memory card reader has no controller access: kvpad needs the parallel port "
                             "adapter\n(leave KORVANE_PORT unset, or ppdev:, direct or sim:).\n");
}

// A reader fault at frame 450 (block 7) fails the tools as the adapter's
// card does with fail-read=450 or fail-write=450, plus the reader's line.
struct reader_fault {
    // Starts with a comma because the tests append it directly to the card's path.
    std::string options;
    std::string reader_line; // a part of it
};
const reader_fault read_faults[] = {
    {",fail-read=450", "answered end status 0xFF for frame 450 (no card, or the card did not answer)"},
    {",flip-at=450", "sent frame 450 with checksum"},
    {",lose-at=450" + CUT_SHORT, "sent 127 of the 130 bytes for frame 450 and then nothing"},
    {",reset-at=450" + CUT_SHORT, "sent 40 of the 130 bytes for frame 450 and then nothing"},
};
// The line a reader fault of `options` gives on a read.
std::string reader_read_line(const std::string &options)
{
    for (const reader_fault &f : read_faults)
        if (f.options == options)
            return f.reader_line;
    return "(no read fault " + options + ")";
}
const reader_fault write_faults[] = {
    {",fail-write=450", "answered end status 0xFF for frame 450 (no card, or the card refused the frame)"},
    {",flip-at=450", "answered end status 0x4E (bad checksum) for frame 450"},
    {",lose-at=450" + CUT_SHORT, "did not answer the frame write request for frame 450 within 1.0 s"},
    {",reset-at=450" + CUT_SHORT, "did not answer the frame write request for frame 450 within 1.0 s"},
};


// A program and a case of a table of faults, one test each: they run side
// by side, as each case waits out a reader's silence.
struct serial_tools_fault : serial_tools, ::testing::WithParamInterface<std::tuple<const char *, std::size_t>> {
    const char *program() const { return std::get<0>(GetParam()); }
    std::size_t index() const { return std::get<1>(GetParam()); }
};
std::string fault_case_name(const ::testing::TestParamInfo<std::tuple<const char *, std::size_t>> &info)
{
    return std::string(std::get<0>(info.param)) + "_" + std::to_string(std::get<1>(info.param));
}

using serial_tools_read_fault = serial_tools_fault;
TEST_P(serial_tools_read_fault, kvsave_and_kvtime_stop_at_it_and_keep_the_earlier_image)
{
    const reader_fault &f = read_faults[index()];
    std::string card = card_file("card.mcr", card_image);
    write_file(in_work("temp.mc"), old_image);
    tool_result adapter = on_adapter(program(), "card@1A=" + card + ",fail-read=450");
    ASSERT_EQ(adapter.status, 1);
    SCOPED_TRACE(f.options);
    tool_result r = on_reader(program(), "card=" + card + f.options);
    EXPECT_EQ(r.status, 1);
    std::string line = reader_line(r);
    EXPECT_THAT(line, HasSubstr(f.reader_line)) << r.out;
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line: " << line;
    EXPECT_EQ(without_backup_stamps(after_echo(r)), as_on_the_reader(adapter, line));
    EXPECT_EQ(read_file(in_work("temp.mc")), old_image);
    EXPECT_TRUE(read_file(card) == as_text(card_image));
}
INSTANTIATE_TEST_SUITE_P(reader, serial_tools_read_fault,
                         ::testing::Combine(::testing::Values("kvsave", "kvtime"),
                                            ::testing::Range<std::size_t>(0, std::size(read_faults))),
                         fault_case_name);

TEST_F(serial_tools, a_passing_reader_fault_is_read_again_and_the_dump_is_whole)
{
    std::string card = card_file("card.mcr", card_image);
    // once=1 lets the fault strike a single time, so the second try of frame 450 succeeds.
    for (const std::string fault : {",reset-at=450,once=1", ",lose-at=450,once=1", ",flip-at=450,once=1"}) {
        SCOPED_TRACE(fault);
        write_file(in_work("temp.mc"), old_image);
        tool_result r = on_reader("kvsave", "card=" + card + fault + CUT_SHORT);
        EXPECT_EQ(r.status, 0) << r.out;
        const std::string end = "Done.\n1 frame retried.\n";
        // Takes the tail with a guard for short output: the expected end has 23 characters, so an
        // output of 10 gives a start of 10 - 10 = 0 and is compared whole, where a plain
        // subtraction would wrap round and make substr throw.
        EXPECT_EQ(r.out.substr(r.out.size() - std::min(r.out.size(), end.size())), end) << r.out;
        EXPECT_TRUE(read_file(in_work("temp.mc")) == as_text(card_image));
    }
}

// A fault of the line or the board meets kvload in its read of the card
// before the restore: nothing is written. A card that refuses a write meets
// it in the restore: the frames before 450 stand written, 450 on do not.
TEST_F(serial_tools, kvload_stops_at_a_reader_fault_and_keeps_the_image_file)
{
    for (const auto &f : write_faults) {
        SCOPED_TRACE(f.options);
        const bool in_the_write = f.options == ",fail-write=450";
        std::string adapter_card = card_file("a.mcr", card_image);
        write_file(in_work("temp.mc"), as_text(other_image));
        tool_result adapter = on_adapter("kvload", "card@1A=" + adapter_card +
                                                       (in_the_write ? ",fail-write=450" : ",fail-read=450"));
        ASSERT_EQ(adapter.status, 1);
        std::string card = card_file("r.mcr", card_image);
        write_file(in_work("temp.mc"), as_text(other_image));
        tool_result r = on_reader("kvload", "card=" + card + f.options);
        EXPECT_EQ(r.status, 1);
        std::string line = reader_line(r);
        EXPECT_THAT(line, HasSubstr(in_the_write ? f.reader_line : reader_read_line(f.options))) << r.out;
        EXPECT_EQ(without_backup_stamps(after_echo(r)), as_on_the_reader(adapter, line));
        EXPECT_TRUE(read_file(in_work("temp.mc")) == as_text(other_image));
        std::string now = read_file(card);
        std::size_t written = in_the_write ? 450 * 128 : 0;
        EXPECT_TRUE(now.substr(0, written) == as_text(other_image).substr(0, written));
        EXPECT_TRUE(now.substr(written) == as_text(card_image).substr(written));
    }
}

TEST_F(serial_tools, kvload_s_read_back_finds_a_frame_the_card_stored_wrong_behind_the_reader)
{
    std::string adapter_card = card_file("a.mcr", card_image);
    write_file(in_work("temp.mc"), as_text(other_image));
    tool_result adapter = on_adapter("kvload", "card@1A=" + adapter_card + ",bad-store=450");
    ASSERT_EQ(adapter.status, 1) << adapter.out;
    std::string card = card_file("r.mcr", card_image);
    write_file(in_work("temp.mc"), as_text(other_image));
    tool_result reader = on_reader("kvload", "card=" + card + ",bad-store=450");
    EXPECT_EQ(reader.status, 1) << reader.out;
    EXPECT_EQ(without_backup_stamps(after_echo(reader)), as_on_the_reader(adapter, ""));
    EXPECT_TRUE(read_file(in_work("temp.mc")) == as_text(other_image));
}

const reader_fault unusable_readers[] = {
    {",mute=1" + SILENT, "did not answer within 1.0 s (a board takes about 2 s to start after the open)"},
    {",id=HELLO!" + WRONG_IDENTIFIER, "answered 'HELLO!' where a card reader answers 'MCDINO'"},
    {",boot=3000" + SILENT, "did not answer within 1.0 s"},
    {",baud=57600", "The card reader option 'baud=57600' takes 115200 or 38400."},
};

using serial_tools_unusable_reader = serial_tools_fault;
TEST_P(serial_tools_unusable_reader, stops_the_tool_before_any_file_is_touched)
{
    const reader_fault &f = unusable_readers[index()];
    SCOPED_TRACE(f.options);
    std::string card = card_file("card.mcr", card_image);
    write_file(in_work("temp.mc"), old_image);
    tool_result r = on_reader(program(), "card=" + card + f.options);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, HasSubstr("\nError! "));
    EXPECT_THAT(r.out, HasSubstr(f.reader_line));
    EXPECT_EQ(read_file(in_work("temp.mc")), old_image);
    EXPECT_FALSE(file_exists(in_work("~temp.mc")));
    EXPECT_TRUE(read_file(card) == as_text(card_image));
}
INSTANTIATE_TEST_SUITE_P(reader, serial_tools_unusable_reader,
                         ::testing::Combine(::testing::Values("kvsave", "kvload", "kvtime"),
                                            ::testing::Range<std::size_t>(0, std::size(unusable_readers))),
                         fault_case_name);

TEST_F(serial_tools, kvlist_lists_every_card_as_on_the_adapter)
{
    const struct {
        const char *what;
        cardimg::image img;
    } cards[] = {
        {"demo", cardimg::demo()},          {"lister demo", cardimg::lister_demo()},
        {"bad checksum", cardimg::bad_checksum()}, {"relinked", cardimg::relinked()},
        {"lost header", cardimg::lost_header()},   {"untidy", cardimg::untidy(5)},
    };
    for (const auto &c : cards) {
        SCOPED_TRACE(c.what);
        std::string card = card_file("card.mcr", c.img);
        tool_invocation inv;
        inv.dir = work;
        inv.input = std::string(20, ' '); // a key for every prompt
        inv.argv = {"kvlist", "-lpt", "1", "-con", "1"};
        inv.env = {"KORVANE_PORT=sim:card@1A=" + card};
        tool_result adapter = run_tool(inv);
        inv.argv = {"kvlist"};
        inv.env = {"KORVANE_PORT=serial-sim:card=" + card + "," + ANSWERS};
        tool_result reader = run_tool(inv);
        EXPECT_EQ(reader.status, adapter.status) << reader.out;
        EXPECT_THAT(after_echo(adapter), HasSubstr("Block 15...")) << adapter.out;
        EXPECT_EQ(after_echo(reader), after_echo(adapter));
    }
}

TEST_F(serial_tools, kvlist_stops_at_a_reader_fault_with_the_reader_s_line)
{
    std::string card = card_file("card.mcr", card_image);
    tool_invocation inv;
    inv.dir = work;
    inv.input = std::string(20, ' ');
    inv.argv = {"kvlist", "-lpt", "1", "-con", "1"};
    inv.env = {"KORVANE_PORT=sim:card@1A=" + card + ",fail-read=3"};
    tool_result adapter = run_tool(inv);
    EXPECT_EQ(adapter.status, 1);
    inv.argv = {"kvlist"};
    inv.env = {"KORVANE_PORT=serial-sim:card=" + card + ",lose-at=3," + ANSWERS + CUT_SHORT};
    tool_result reader = run_tool(inv);
    EXPECT_EQ(reader.status, 1);
    std::string line = reader_line(reader);
    EXPECT_THAT(line, HasSubstr("sent 127 of the 130 bytes for frame 3")) << reader.out;
    EXPECT_EQ(after_echo(reader), after_echo(adapter) + line);
}

TEST_F(serial_tools, a_device_that_is_no_reader_is_refused)
{
    tool_invocation inv;
    inv.argv = {"kvsave"};
    inv.dir = work;
    inv.env = {"KORVANE_PORT=serial:/dev/null"};
    tool_result r = run_tool(inv);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, HasSubstr("Settings also held in 'korvane.cfg'\n\nError! /dev/null is not a serial device; "
                                 "KORVANE_PORT=serial: takes the reader's device, e.g. serial:/dev/ttyACM0.\n"));
    EXPECT_FALSE(file_exists(in_work("~temp.mc")));
}

} // namespace
