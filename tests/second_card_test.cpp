// kvload and the second card: controller ports 1 and 2 share ATT, CMD and
// CLK, so a restore onto the card at one would write the card at the other
// as well. kvload looks for a second card before its first write and
// refuses; every card and temp.mc stay as they were.
#include "card_image.h"
#include "run_tool.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string text(const cardimg::image &img) { return std::string(img.begin(), img.end()); }

std::string refusal(int other, int con_port)
{
    return "Failed! A card answers at controller port " + std::to_string(other) +
           " too. Ports 1 and 2 share the select, command and clock lines, so every block written to the card at "
           "port " + std::to_string(con_port) + " would also be written to the card at port " +
           std::to_string(other) + ". Remove the card from controller port " + std::to_string(other) +
           " and run kvload again. Nothing was written, and 'temp.mc' was kept.\n";
}

struct second_card : ::testing::Test {
    temp_dir dir;
    std::string a = dir.file("a.mcr"), b = dir.file("b.mcr");
    cardimg::image a_image = cardimg::demo(), b_image = cardimg::lister_demo(), image = cardimg::random_card(5);

    void SetUp() override
    {
        ASSERT_TRUE(cardimg::write_file(a, a_image));
        ASSERT_TRUE(cardimg::write_file(b, b_image));
        write_file(dir.file("temp.mc"), text(image));
    }
    tool_result kvload(const std::string &devices, int con_port, const char *tap = "A")
    {
        return run_tool(on_sim("kvload", devices, dir.path(), {"-lpt", "1", "-con", std::to_string(con_port), "-tap", tap}));
    }
};

TEST_F(second_card, a_restore_with_a_card_in_the_other_port_of_the_pair_is_refused)
{
    for (int con_port : {1, 2}) {
        SCOPED_TRACE("kvload -con " + std::to_string(con_port));
        int other = 3 - con_port;
        tool_result r = kvload("card@1A=" + a + ";card@2A=" + b, con_port);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        const std::string before = "Determining 'temp.mc' file length...\nDone.\n\n";
        std::size_t at = r.out.find(before);
        ASSERT_NE(at, std::string::npos) << r.out;
        EXPECT_EQ(r.out.substr(at + before.size()), refusal(other, con_port));
        EXPECT_TRUE(read_file(a) == text(a_image));
        EXPECT_TRUE(read_file(b) == text(b_image));
        EXPECT_TRUE(read_file(dir.file("temp.mc")) == text(image));
    }
}

// Devices that would not take the writes do not stop the restore: a pad, a
// card in another multitap slot, a card on a port with lines of its own.
// "A" and "B" in `devices` stand for the card files a.mcr and b.mcr. One
// test a case: each is a whole restore.
struct going_ahead_case {
    const char *name;
    const char *devices;
    int con_port;
    const char *tap;
    char restored, untouched; // 'A' or 'B' (none: 0)
};
const going_ahead_case GOING_AHEAD[] = {
    {"port_1_alone", "card@1A=A", 1, "A", 'A', 0},
    {"port_2_alone", "card@2A=B", 2, "A", 'B', 0},
    {"a_pad_in_port_2", "card@1A=A;pad@2A=0x41", 1, "A", 'A', 0},
    {"a_card_in_slot_B_of_port_2", "card@1A=A;card@2B=B", 1, "A", 'A', 'B'},
    {"port_3_beside_a_card_in_port_1", "card@3A=A;card@1A=B", 3, "A", 'A', 'B'},
};

struct second_card_going_ahead : second_card, ::testing::WithParamInterface<going_ahead_case> {
    const std::string &file(char which) const { return which == 'A' ? a : b; }
    const cardimg::image &image_of(char which) const { return which == 'A' ? a_image : b_image; }
};

TEST_P(second_card_going_ahead, a_restore_goes_ahead_when_nothing_else_would_take_the_writes)
{
    const going_ahead_case &c = GetParam();
    std::string devices;
    for (const char *d = c.devices; *d; d++)
        devices += d[0] == '=' && (d[1] == 'A' || d[1] == 'B') ? "=" + file(*++d) : std::string(1, *d);
    tool_result r = kvload(devices, c.con_port, c.tap);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(read_file(file(c.restored)) == text(image));
    if (c.untouched) {
        EXPECT_TRUE(read_file(file(c.untouched)) == text(image_of(c.untouched)));
    }
    EXPECT_FALSE(file_exists(dir.file("temp.mc")));
}

INSTANTIATE_TEST_SUITE_P(on, second_card_going_ahead, ::testing::ValuesIn(GOING_AHEAD),
                         [](const ::testing::TestParamInfo<going_ahead_case> &p) { return std::string(p.param.name); });

} // namespace
