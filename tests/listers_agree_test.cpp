// kvlist (over the bus) and kvimage list (over the image file) follow the
// chains of a card's saves the same way: end to end with the real programs
// on one card, whose next-block fields are read as the console reads them,
// all 16 bits.
#include "card_image.h"
#include "run_tool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using chains = std::map<std::string, std::vector<int>>; // title -> blocks in chain order

// The chains kvlist's scan shows: "Block %2d: S 'title' ..." lines, each
// block under the title it is listed with. Lines of missing or damaged
// parts name no state, and free blocks no title: both are left out.
chains kvlist_chains(const std::string &out)
{
    chains found;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        int block = 0;
        char state = 0;
        if (std::sscanf(line.c_str(), "Block %d: %c '", &block, &state) != 2 || state == '\'')
            continue;
        std::size_t open = line.find('\''), close = line.rfind('\'');
        if (close > open + 1)
            found[line.substr(open + 1, close - open - 1)].push_back(block);
    }
    return found;
}

chains kvimage_chains(const std::string &json)
{
    chains found;
    const nlohmann::json listing = nlohmann::json::parse(json);
    for (const nlohmann::json &save : listing["saves"])
        found[save["title"].get<std::string>()] = save["chain"].get<std::vector<int>>();
    return found;
}

TEST(listers_agree, on_chains_whose_next_block_field_has_its_high_byte_set)
{
    using namespace cardimg;
    image card = formatted();
    add_save(card, {{2, 5}, "HIGH BYTE ON FIRST"});
    set_link(card, 2, 0x0104); // byte 8 alone would name block 5
    add_save(card, {{7, 8, 9}, "HIGH BYTE ON MIDDLE"});
    set_link(card, 8, 0x0108); // byte 8 alone would name block 9
    add_save(card, {{10, 12}, "WHOLE"});
    add_save(card, {{13, 14, 15}, "STEPS OVER"});
    set_link(card, 13, 0x000D); // 13 -> 14 -> 15, written out in full
    temp_dir dir;
    ASSERT_TRUE(write_file(dir.file("card.mcr"), card));

    tool_invocation list = on_sim("kvlist", "card@1A=" + dir.file("card.mcr"), dir.path());
    list.env.push_back("LC_ALL=C");
    list.input = std::string(16, 'x'); // the first prompt and fifteen pages
    tool_result listed = run_tool(list);
    ASSERT_EQ(listed.status, 0) << listed.err;

    tool_invocation image_list;
    image_list.argv = {"kvimage", "list", "--json", dir.file("card.mcr")};
    image_list.env = {"LC_ALL=C"};
    tool_result analysed = run_tool(image_list);
    ASSERT_EQ(analysed.status, 0) << analysed.err;

    const chains expected = {
        {"HIGH BYTE ON FIRST", {2}},
        {"HIGH BYTE ON MIDDLE", {7, 8}},
        {"WHOLE", {10, 12}},
        {"STEPS OVER", {13, 14, 15}},
    };
    EXPECT_EQ(kvlist_chains(listed.out), expected) << listed.out;
    EXPECT_EQ(kvimage_chains(analysed.out), expected) << analysed.out;
    // Block 2's page shows no next block: the field names none on the card.
    std::size_t page = listed.out.find("Block 2...\n");
    ASSERT_NE(page, std::string::npos) << listed.out;
    std::string page_2 = listed.out.substr(page, listed.out.find("Any key", page) - page);
    EXPECT_THAT(page_2, testing::HasSubstr("Name:         'HIGH BYTE ON FIRST'\n"));
    EXPECT_THAT(page_2, testing::HasSubstr("Next Block:   None\n"));
}

} // namespace
