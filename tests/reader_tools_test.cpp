// The tools end to end on the simulated readers that stand in for real
// devices (the serial reader and the DexDrive on a pseudo-terminal, the PS3
// Memory Card Adaptor behind its USB transport): the same messages and files
// as on the simulated parallel port adapter, and for every fault of the
// reader a clear line, exit status 1, files untouched. One row a reader.
#include "card_image.h"
#include "reader_workspace.h"
#include "run_tool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

struct reader_fault {
    const char *program;
    std::string options;
    std::string says;
};

struct reader_row {
    const char *name;
    // KORVANE_PORT up to the reader's options; a wait given here is an
    // upper bound (the reader is a process of its own or a simulated USB
    // device), and the last of an option counts.
    std::string port;
    std::string echo; // what the echo says of the reader
    std::uint32_t image_seed;
    std::vector<reader_fault> faults; // the restore reads the whole card before its first write
};

const reader_row readers[] = {
    {"serial",
     "serial-sim:timeout=10000,ready=10000,",
     "Card reader: the card reader on /dev/pts/",
     21,
     {}}, // its faults, many more: serial_tools_test.cpp
    {"dexdrive",
     "dexdrive-sim:timeout=10000,ready=10000,",
     "Card reader: the DexDrive on /dev/pts/",
     23,
     {
         {"kvsave", ",nocard-at=450", "answered NOCARD for frame 450"},
         {"kvsave", ",lose-handshake=1,ready=1000", "answered POUT (not initialised) after its start-up"},
         {"kvload", ",bad-sum-at=450", "sent frame 450 with checksum"},
         {"kvload", ",nocard-at=0", "answered NOCARD for frame"},
     }},
    {"ps3mca",
     "ps3mca-sim:",
     "the PS3 Memory Card Adaptor on USB 0-0 (simulated)",
     22,
     {
         {"kvsave", ",unplug-at=450", "was unplugged for frame 450"},
         {"kvsave", ",type=2", "reports a PlayStation 2 card"},
         {"kvsave", ",type=0", "No memory card is in the PS3 Memory Card Adaptor"},
         {"kvload", ",refuse-at=450", "refused the read of frame 450"},
         {"kvload", ",type=0", "No memory card is in the PS3 Memory Card Adaptor"},
     }},
};

// The row by its name in test listings, not as raw bytes.
void PrintTo(const reader_row &row, std::ostream *os) { *os << row.name; }

struct reader_tools : ::testing::TestWithParam<reader_row>, reader_workspace {
    reader_tools() : reader_workspace(GetParam().image_seed) {}
    void SetUp() override { make_work(); }
    tool_result on_reader(const std::string &program, const std::string &options) const
    {
        return on_port(program, GetParam().port + options);
    }
};

TEST_P(reader_tools, kvsave_kvlist_and_kvtime_answer_as_on_the_adapter)
{
    std::string card = card_file("card.mcr", card_image);
    for (const char *program : {"kvsave", "kvlist"}) {
        SCOPED_TRACE(program);
        tool_result adapter = on_adapter(program, "card@1A=" + card);
        ASSERT_EQ(adapter.status, 0) << adapter.out;
        if (std::string(program) == "kvsave")
            write_file(in_work("temp.mc"), "an earlier image"); // replaced by the reader's dump
        tool_result reader = on_reader(program, "card=" + card);
        EXPECT_EQ(reader.status, 0) << reader.out << reader.err;
        EXPECT_THAT(reader.out, HasSubstr(GetParam().echo));
        EXPECT_THAT(reader.out, Not(HasSubstr("Parallel port")));
        EXPECT_EQ(after_echo(reader), after_echo(adapter));
    }
    EXPECT_TRUE(read_file(in_work("temp.mc")) == as_text(card_image)); // kvsave's, byte for byte
    EXPECT_FALSE(file_exists(in_work("~temp.mc")));
    EXPECT_TRUE(read_file(card) == as_text(card_image));
    tool_result timed = on_reader("kvtime", "card=" + card);
    EXPECT_EQ(timed.status, 0) << timed.out;
    EXPECT_THAT(timed.out, HasSubstr("Time taken: "));
}

TEST_P(reader_tools, kvload_leaves_the_card_equal_to_the_image)
{
    std::string a = card_file("a.mcr", card_image), r = card_file("r.mcr", card_image);
    write_file(in_work("temp.mc"), as_text(other_image));
    tool_result adapter = on_adapter("kvload", "card@1A=" + a);
    ASSERT_EQ(adapter.status, 0) << adapter.out;
    write_file(in_work("temp.mc"), as_text(other_image));
    tool_result reader = on_reader("kvload", "card=" + r);
    EXPECT_EQ(reader.status, 0) << reader.out << reader.err;
    // The same run but for the backup's time and where the card is.
    ASSERT_THAT(after_echo(adapter), HasSubstr("Looking at the card in controller port 1, tap A..."));
    EXPECT_EQ(without_backup_stamps(after_echo(reader)), adapter_output_as_on_a_reader(adapter));
    EXPECT_TRUE(read_file(r) == as_text(other_image));
    EXPECT_EQ(file_exists(in_work("temp.mc")), false) << "restored, the image is let go as on the adapter";
}

TEST_P(reader_tools, a_reader_fault_ends_the_tool_with_its_line_and_keeps_the_files)
{
    const std::string earlier = "an earlier image that must survive";
    for (const reader_fault &c : GetParam().faults) {
        SCOPED_TRACE(std::string(c.program) + c.options);
        std::string card = card_file("card.mcr", card_image);
        write_file(in_work("temp.mc"), std::string(c.program) == "kvload" ? as_text(other_image) : earlier);
        const std::string before = read_file(in_work("temp.mc"));
        tool_result r = on_reader(c.program, "card=" + card + c.options);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_THAT(r.out, HasSubstr(c.says));
        EXPECT_TRUE(read_file(in_work("temp.mc")) == before);
        std::remove(in_work("~temp.mc").c_str()); // what a dump cut short leaves beside the image
    }
}

INSTANTIATE_TEST_SUITE_P(readers, reader_tools, ::testing::ValuesIn(readers),
                         [](const ::testing::TestParamInfo<reader_row> &row) { return std::string(row.param.name); });

} // namespace
