// The two kinds of link the back ends open: over a register port (the
// library's installed port for exactly as long as the link holds it) and to
// a card reader (no bus at all).
#include "link.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using ::testing::HasSubstr;

// Counts what reaches it; its fault and release sentences are set by the test.
struct counted_port final : register_port {
    int *writes;
    int *releases;
    std::string fault_text, release_text;
    counted_port(int *w, int *r) : writes(w), releases(r) {}
    void out(unsigned short, unsigned char) override { ++*writes; }
    unsigned char in(unsigned short) override { return 0xFF; }
    std::string fault() const override { return fault_text; }
    std::string release() override
    {
        ++*releases;
        return release_text;
    }
};

const bus_settings BUS = {0x378, 3, 2, 4};

TEST(bus_link, holds_the_library_port_until_released_and_lets_go_once)
{
    int writes = 0, releases = 0;
    auto port = std::make_unique<counted_port>(&writes, &releases);
    port->release_text = "could not put it back";
    std::unique_ptr<card_link> link = bus_link(std::move(port), BUS);
    ASSERT_TRUE(link);

    outportb(0x378, 0x00);
    EXPECT_EQ(writes, 1);
    ASSERT_NE(link->bus(), nullptr);
    EXPECT_EQ(link->bus()->con_port, 3);
    EXPECT_EQ(link->bus()->tap, 2);
    EXPECT_EQ(link->echo(), ""); // the settings' echo said it

    EXPECT_EQ(link->release(), "could not put it back");
    outportb(0x378, 0x00); // no port installed any more
    EXPECT_EQ(writes, 1);
    EXPECT_EQ(link->release(), "");
    link.reset();
    EXPECT_EQ(releases, 1);
}

TEST(bus_link, is_released_when_dropped)
{
    int writes = 0, releases = 0;
    bus_link(std::make_unique<counted_port>(&writes, &releases), BUS).reset();
    outportb(0x378, 0x00);
    EXPECT_EQ(writes, 0);
    EXPECT_EQ(releases, 1);
}

TEST(bus_link, says_where_no_card_answered_and_how_the_port_was_lost)
{
    int writes = 0, releases = 0;
    auto port = std::make_unique<counted_port>(&writes, &releases);
    counted_port &held = *port;
    std::unique_ptr<card_link> link = bus_link(std::move(port), BUS);
    EXPECT_THAT(link->no_card_hint(), HasSubstr("No card answers at controller port 3, tap B: "));
    EXPECT_EQ(link->lost(), "");
    held.fault_text = "Lost access to /dev/parport0.";
    EXPECT_EQ(link->lost(), "The parallel port failed during the run: Lost access to /dev/parport0.");
}

TEST(bus_link, a_port_that_did_not_open_gives_no_link)
{
    EXPECT_EQ(bus_link(nullptr, BUS), nullptr);
    EXPECT_EQ(reader_link(nullptr, "nothing"), nullptr);
}

struct blank_reader final : frame_card {
    frame_end read_frame(int, unsigned char *) override { return {true, CARD_END_GOOD}; }
    frame_end write_frame(int, const unsigned char *) override { return {true, CARD_END_GOOD}; }
};

TEST(reader_link, has_no_bus_and_is_named_in_the_echo)
{
    std::unique_ptr<card_link> link = reader_link(std::make_unique<blank_reader>(), "the card reader on /dev/x");
    ASSERT_TRUE(link);
    EXPECT_EQ(link->bus(), nullptr);
    EXPECT_EQ(link->echo(), "Card reader: the card reader on /dev/x");
    EXPECT_EQ(link->no_card_hint(), ""); // a reader says what to check in its own fault
    EXPECT_EQ(link->lost(), "");
    EXPECT_EQ(link->release(), "");
}

} // namespace
