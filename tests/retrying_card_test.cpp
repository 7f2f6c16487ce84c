// The read retries of the tools' card: a failed frame read is tried again up
// to three times before the failure counts; writes go through once.
#include "frame_card.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>

namespace {

// A card whose frames fail a given number of times before they read well.
struct flaky_card : frame_card {
    std::map<int, int> failures; // frame -> reads that fail first
    std::map<int, int> reads, writes;
    bool writes_fail = false;
    frame_end read_frame(int frame, unsigned char *data) override
    {
        reads[frame]++;
        std::memset(data, frame & 0xFF, card::FRAME_BYTES);
        if (failures[frame] > 0) {
            failures[frame]--;
            return {false, CARD_END_NONE};
        }
        return {true, CARD_END_GOOD};
    }
    frame_end write_frame(int frame, const unsigned char *) override
    {
        writes[frame]++;
        return {!writes_fail, writes_fail ? 0x4E : CARD_END_GOOD};
    }
    std::string fault() const override { return "the flaky card"; }
};

TEST(retrying_card, a_frame_is_read_up_to_four_times)
{
    struct {
        int failures;
        bool read;
        int reads;
        int counted;
    } cases[] = {{0, true, 1, 0}, {1, true, 2, 1}, {3, true, 4, 1}, {4, false, 4, 0}, {100, false, 4, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.failures);
        flaky_card flaky;
        flaky.failures[5] = c.failures;
        retrying_card card(flaky);
        unsigned char data[card::FRAME_BYTES];
        EXPECT_EQ(static_cast<bool>(card.read_frame(5, data)), c.read);
        EXPECT_EQ(flaky.reads[5], c.reads);
        EXPECT_EQ(card.frames_retried(), c.counted);
        EXPECT_EQ(card.fault(), "the flaky card");
    }
}

TEST(retrying_card, counts_frames_not_tries_and_never_repeats_a_write)
{
    flaky_card flaky;
    flaky.failures = {{1, 2}, {2, 1}, {3, 0}};
    retrying_card card(flaky);
    unsigned char data[card::FRAME_BYTES];
    for (int frame = 1; frame <= 3; frame++)
        EXPECT_TRUE(card.read_frame(frame, data));
    EXPECT_EQ(card.frames_retried(), 2);
    flaky.writes_fail = true;
    frame_end end = card.write_frame(9, data);
    EXPECT_FALSE(end);
    EXPECT_EQ(end.status, 0x4E);
    EXPECT_EQ(flaky.writes[9], 1);
}

} // namespace
