// Programs started with standard input, output or error closed (`<&-`,
// `>&-`, `2>&-`, all three): the first file a program opens would take the
// free descriptor and receive its text. Every program must hold 0-2 on
// /dev/null first, so the card images, the reader's line and the files it
// writes get exactly their own bytes.
#include "card_image.h"
#include "run_tool.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace {

struct closed_case {
    const char *what;
    std::vector<std::string> argv;
    std::string port;   // KORVANE_PORT, with CARD for the card file's path
    bool restores;      // kvload: the card ends as temp.mc
    std::string output; // a file the program writes ("" none)
    std::string input = "";
};

std::string with_card(std::string text, const std::string &card)
{
    for (std::size_t at = text.find("CARD"); at != std::string::npos; at = text.find("CARD", at + card.size()))
        text.replace(at, 4, card);
    return text;
}

std::vector<closed_case> closed_cases()
{
    const std::vector<std::string> bus = {"-lpt", "1", "-con", "1"};
    auto on_bus = [&](const char *program, std::vector<std::string> more = {}) {
        std::vector<std::string> argv = {program};
        argv.insert(argv.end(), bus.begin(), bus.end());
        argv.insert(argv.end(), more.begin(), more.end());
        return argv;
    };
    const std::string reader = "serial-sim:card=CARD,timeout=10000,ready=10000";
    return {
        {"kvsave", on_bus("kvsave"), "sim:card@1A=CARD", false, "temp.mc"},
        {"kvload", on_bus("kvload"), "sim:card@1A=CARD", true, ""},
        {"kvlist", on_bus("kvlist"), "sim:card@1A=CARD", false, "", "\x1b"},
        {"kvtime", on_bus("kvtime"), "sim:card@1A=CARD", false, ""},
        {"kvpad", on_bus("kvpad", {"-polls", "3"}), "sim:card@1A=CARD;pad@1A=0x41", false, ""},
        {"kvsave on the reader", {"kvsave"}, reader, false, "temp.mc"},
        {"kvload on the reader", {"kvload"}, reader, true, ""},
        {"kvimage convert", {"kvimage", "convert", "CARD", "copy.gme"}, "", false, ""},
        {"kvimage export", {"kvimage", "export", "CARD", "1", "save.mcs"}, "", false, ""},
        {"kvmkcard", {"kvmkcard", "demo", "made.mcr"}, "", false, "made.mcr"},
    };
}

// A program of the table, one test each.
struct closed_descriptors : ::testing::TestWithParam<std::size_t> {
};

TEST_P(closed_descriptors, no_program_writes_its_text_into_a_file_it_opens)
{
    const closed_case c = closed_cases()[GetParam()];
    const std::vector<std::vector<int>> closings = {{1}, {0}, {2}, {0, 1, 2}};
    for (const auto &closed : closings) {
        std::string shown = std::string(c.what) + " with";
        for (int fd : closed)
            shown += " " + std::to_string(fd);
        SCOPED_TRACE(shown + " closed");
        temp_dir dir;
        const std::string card = dir.file("card.mcr");
        const cardimg::image before = cardimg::demo();
        ASSERT_TRUE(cardimg::write_file(card, before));
        const std::string card_bytes = read_file(card);
        write_file(dir.file("temp.mc"), read_file(card)); // kvload's image: the same card...
        cardimg::image blank = cardimg::formatted();
        if (c.restores) { // ...or, for a restore, a blank card onto the demo card
            ASSERT_TRUE(cardimg::write_file(dir.file("temp.mc"), blank));
        }
        const std::string restored = read_file(dir.file("temp.mc"));

        tool_invocation inv;
        for (const auto &a : c.argv)
            inv.argv.push_back(with_card(a, card));
        if (!c.port.empty())
            inv.env = {"KORVANE_PORT=" + with_card(c.port, card)};
        inv.dir = dir.path();
        inv.input = c.input;
        inv.closed = closed;
        inv.timeout_seconds = 60;
        tool_result r = run_tool(inv);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(read_file(card), c.restores ? restored : card_bytes) << "the card file is not the card";
        if (!c.output.empty()) {
            EXPECT_EQ(read_file(dir.file(c.output)), card_bytes) << c.output;
        }
        if (std::string(c.what) == "kvimage export") {
            EXPECT_EQ(read_file(dir.file("save.mcs")).size(), 128u + 8192u) << "one block's save";
        }
        if (std::string(c.what) == "kvimage convert") {
            EXPECT_EQ(read_file(dir.file("copy.gme")).size(), 3904u + 131072u) << "a DexDrive file";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(program, closed_descriptors, ::testing::Range<std::size_t>(0, closed_cases().size()),
                         [](const ::testing::TestParamInfo<std::size_t> &param_info) {
                             std::string name = closed_cases()[param_info.param].what;
                             for (char &ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name;
                         });

} // namespace
