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
TEST_F(second_card, a_restore_goes_ahead_when_nothing_else_would_take_the_writes)
{
    struct {
        const char *what;
        std::string devices;
        int con_port;
        const char *tap;
        std::string restored, untouched; // card files
    } cases[] = {
        {"port 1 alone", "card@1A=" + a, 1, "A", a, ""},
        {"port 2 alone", "card@2A=" + b, 2, "A", b, ""},
        {"a pad in port 2", "card@1A=" + a + ";pad@2A=0x41", 1, "A", a, ""},
        {"a card in slot B of port 2", "card@1A=" + a + ";card@2B=" + b, 1, "A", a, b},
        {"port 3 beside a card in port 1", "card@3A=" + a + ";card@1A=" + b, 3, "A", a, b},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(cardimg::write_file(a, a_image));
        ASSERT_TRUE(cardimg::write_file(b, b_image));
        write_file(dir.file("temp.mc"), text(image));
        tool_result r = kvload(c.devices, c.con_port, c.tap);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(read_file(c.restored) == text(image));
        if (!c.untouched.empty()) {
            EXPECT_TRUE(read_file(c.untouched) == text(c.untouched == a ? a_image : b_image));
        }
        EXPECT_FALSE(file_exists(dir.file("temp.mc")));
    }
}

} // namespace
