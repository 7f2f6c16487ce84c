// The DexDrive back end against the simulated drive (its firmware on a
// pseudo-terminal, driving a simulated card); the tools on it are in
// reader_tools_test.cpp. The drive is a process of its own: an answer that
// is coming is waited for generously, only silence briefly.
#include "card_image.h"
#include "dexdrive.h"
#include "dexdrive_protocol.h"
#include "dexdrive_sim.h"
#include "run_tool.h"
#include "simulated_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

using ::testing::HasSubstr;

namespace {

using bytes = std::vector<unsigned char>;

// Checks the DexDrive byte layout on its own, then drives a reader through the simulated drive:
// whole-card reads, writes, start-up trouble and failed frames. The fixture keeps a card image and
// its file; tests open a reader with an option string that can make the drive misbehave, then
// compare frames, fault texts and the file with what was put in. The short limits here keep the
// cases with no usable answer quick.
const std::string silent = ",timeout=500,ready=1000";

struct drive_card : simulated_reader<dexdrive_reader, dexdrive_sim_open> {
    static std::size_t at(int frame) { return static_cast<std::size_t>(frame) * 128; }
};

TEST(dexdrive_protocol, the_frame_bytes_go_in_their_two_orders_with_their_reversed_copies)
{
    EXPECT_EQ(dexdrive::reversed(0x01), 0x80);
    EXPECT_EQ(dexdrive::reversed(0x03), 0xC0);
    EXPECT_EQ(dexdrive::reversed(0xA5), 0xA5);
    bytes data(128, 0x11);
    unsigned char args[dexdrive::WRITE_ARGUMENT_BYTES];
    // Frame 0x0123 splits into 0x01 and 0x23; mirrored bit by bit they give 0x80 and 0xC4 (0010
    // 0011 becomes 1100 0100). The data follows, so the sum lands at 4 + 128 = 132.
    dexdrive::write_arguments(0x0123, data.data(), args);
    EXPECT_EQ(args[0], 0x01); // high first
    EXPECT_EQ(args[1], 0x23);
    EXPECT_EQ(args[2], 0x80);
    EXPECT_EQ(args[3], 0xC4);
    EXPECT_EQ(args[132], 0x01 ^ 0x23 ^ 0x80 ^ 0xC4); // 128 equal bytes cancel out
    // The sum of a read leaves the reversed copies out: 0x22 here, against 0x66 for the write.
    EXPECT_EQ(dexdrive::read_sum(0x0123, data.data()), 0x01 ^ 0x23);
}

TEST_F(drive_card, reads_every_frame_and_stores_what_it_writes)
{
    auto d = open();
    ASSERT_TRUE(d);
    EXPECT_THAT(d->describe(), HasSubstr("(firmware 1.12)"));
    bytes got(card::CARD_BYTES);
    for (int f = 0; f < card::CARD_FRAMES; f++)
        ASSERT_TRUE(d->read_frame(f, got.data() + at(f))) << "frame " << f << ": " << d->fault();
    EXPECT_EQ(got, bytes(image.begin(), image.end()));
    cardimg::image other = cardimg::random(8);
    for (int f : {0, 450, 1023})
        ASSERT_TRUE(d->write_frame(f, other.data() + at(f))) << d->fault();
    // The same bytes again: the drive answers WRITE_SAME, a success.
    EXPECT_TRUE(d->write_frame(450, other.data() + at(450))) << d->fault();
    // The reader is destroyed before the file is read, so the check sees what is left once the
    // drive is closed.
    d.reset();
    std::string after = read_file(path);
    for (int f : {0, 450, 1023})
        EXPECT_EQ(after.substr(at(f), 128), std::string(other.begin() + f * 128, other.begin() + f * 128 + 128));
    // Frame 1 lies between the written frames 0 and 450, so its old bytes show that a write stays
    // within its own 128.
    EXPECT_EQ(after.substr(128, 128), std::string(image.begin() + 128, image.begin() + 256));
}

TEST_F(drive_card, a_drive_still_pouting_at_first_is_started_again)
{
    auto d = open(",pout=3");
    ASSERT_TRUE(d);
    unsigned char data[128];
    EXPECT_TRUE(d->read_frame(5, data)) << d->fault();
}

TEST_F(drive_card, a_drive_that_cannot_be_started_is_refused_at_the_open)
{
    // The first two fail in the start-up exchange, the other three on the option text: 1024 is one
    // past the last frame and 0 is below the shortest timeout.
    struct {
        std::string options;
        std::string says;
    } cases[] = {
        {",mute=1" + silent, "did not answer the start-up request within 0.5 s"},
        {",pout=1000" + silent, "answered POUT (not initialised) to its start-up (INIT) where ID belongs"},
        {",nocard-at=1024", "takes a frame number, 0..1023"},
        {",timeout=0", "takes milliseconds, 1..60000"},
        {",colour=blue", "Unknown card option 'colour'"},
    };
    for (const auto &c : cases)
        expect_refused(c.options, c.says);
    std::string error;
    EXPECT_FALSE(dexdrive_sim_open("mute=1", error));
    EXPECT_THAT(error, HasSubstr("needs its card: dexdrive-sim:card=PATH"));
}

TEST_F(drive_card, every_failed_frame_says_what_the_drive_answered)
{
    struct {
        std::string options;
        bool write;
        // False only skips the read of frame 451 afterwards; it does not demand that the read
        // fails.
        bool next_works;
        std::string says;
    } cases[] = {
        {",nocard-at=450", false, false, "answered NOCARD for frame 450; check that the card sits firmly"},
        {",nocard-at=450", true, false, "answered NOCARD for frame 450"},
        {",bad-sum-at=450", false, true, "sent frame 450 with checksum"},
        {",bad-sum-at=450", true, true, "answered ERROR for frame 450: the frame arrived damaged"},
        {",lose-handshake=1,ready=1000", false, false, "POUT"},
        {",fail-read=450", false, true, "answered NOCARD for frame 450"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options + (c.write ? " write" : " read"));
        std::string error;
        auto d = open(c.options, error);
        // The text must match the table entry exactly, or the case falls through to the assertion
        // that the open worked.
        if (c.options == ",lose-handshake=1,ready=1000") { // it pouts from the start: the open fails
            EXPECT_FALSE(d);
            EXPECT_THAT(error, HasSubstr("POUT"));
            continue;
        }
        ASSERT_TRUE(d) << error;
        unsigned char data[128];
        std::memcpy(data, card_frame(7).data(), 128);
        EXPECT_FALSE(c.write ? d->write_frame(450, data) : d->read_frame(450, data));
        EXPECT_THAT(d->fault(), HasSubstr("The DexDrive on " + d->settings().device));
        EXPECT_THAT(d->fault(), HasSubstr(c.says));
        if (c.next_works) {
            // A following good frame shows that the failed exchange left no stray bytes to be
            // taken for the next answer.
            EXPECT_TRUE(d->read_frame(451, data)) << d->fault();
            EXPECT_EQ(bytes(data, data + 128), card_frame(451));
        }
    }
}

} // namespace
