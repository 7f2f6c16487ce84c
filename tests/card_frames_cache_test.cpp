// The card as kvimage reaches it, frame by frame: the operand that names it,
// the cache that reads each frame once, and the backup file of frames.
#include "card_frames_cache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

namespace {

// A card in memory that counts what is asked of it and fails the frames named.
struct counted_card final : frame_card {
    // Zero-filled at first; frame f occupies the 128 bytes from offset f * 128, so frame 5 starts
    // at byte 640.
    std::vector<uint8_t> bytes = std::vector<uint8_t>(card::CARD_BYTES);
    // Attempts are counted before the fault checks, so a read or write that is made to fail still
    // adds one.
    std::map<int, int> reads, writes;
    // No frame is numbered -1, so each fault stays off until a test sets it.
    int fail_read = -1, fail_write = -1, drop_write = -1;
    frame_end read_frame(int frame, unsigned char *data) override
    {
        reads[frame]++;
        if (frame == fail_read)
            return {false, CARD_END_NONE};
        std::memcpy(data, bytes.data() + frame * 128, 128);
        return {true, CARD_END_GOOD};
    }
    frame_end write_frame(int frame, const unsigned char *data) override
    {
        writes[frame]++;
        if (frame == fail_write)
            return {false, CARD_END_NONE};
        if (frame != drop_write) // drop_write: answered good, stored nothing
            std::memcpy(bytes.data() + frame * 128, data, 128);
        return {true, CARD_END_GOOD};
    }
};

TEST(card_frames_file, names_of_the_card)
{
    // The con and tap of a refused row are placeholders, since they are compared only when ok is
    // true.
    struct {
        const char *operand;
        bool ok;
        int con, tap;
    } cases[] = {{"card:", true, 0, 0}, {"card:1A", true, 1, 1}, {"card:8d", true, 8, 4},
                 {"card:9A", false, 0, 0}, {"card:1E", false, 0, 0}, {"card:1", false, 0, 0},
                 {"card:1AB", false, 0, 0}, {"card:x", false, 0, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.operand);
        // Holds for the malformed operands too: the prefix alone decides that a card is meant, and
        // card_operand then refuses the bad ones with an error that quotes the operand.
        EXPECT_TRUE(names_card(c.operand));
        int con = -1, tap = -1;
        std::string error;
        EXPECT_EQ(card_operand(c.operand, con, tap, error), c.ok);
        if (c.ok) {
            EXPECT_EQ(con, c.con);
            EXPECT_EQ(tap, c.tap);
        } else {
            EXPECT_NE(error.find(c.operand), std::string::npos);
        }
    }
    EXPECT_FALSE(names_card("card.mcr"));
    EXPECT_FALSE(names_card("./card:"));
}

TEST(card_frames_file, each_frame_read_once_and_written_frames_read_back)
{
    counted_card card;
    // The cast wraps modulo 256, so odd frames start at 128 and even ones at 0 (frame 5: 640 * 7 =
    // 4480, which leaves 128). A neighbouring frame returned by mistake would therefore not
    // compare equal.
    for (std::size_t i = 0; i < card.bytes.size(); i++)
        card.bytes[i] = static_cast<uint8_t>(i * 7);
    card_frames frames(card);
    ASSERT_NE(frames.frame(5), nullptr);
    ASSERT_NE(frames.frame(5), nullptr);
    EXPECT_EQ(card.reads[5], 1);
    EXPECT_EQ(frames.frames_read(), 1);
    EXPECT_EQ(std::memcmp(frames.frame(5), card.bytes.data() + 5 * 128, 128), 0);
    // Asking for frame 5 must not fetch the one after it.
    EXPECT_FALSE(frames.has(6));

    card.fail_read = 9;
    EXPECT_EQ(frames.frame(9), nullptr);
    EXPECT_EQ(frames.failed_frame(), 9);
    // A failed read must not leave an entry behind that later passes for card data.
    EXPECT_FALSE(frames.has(9));

    std::vector<uint8_t> after(card::CARD_BYTES, 0x33);
    std::vector<int> written;
    // Starts true so that the later check for false proves write() clears it.
    bool mismatch = true;
    // Frame 100 was never read and frame 5 is cached with its old bytes, so both starting states
    // are covered. The descending order shows that the list is worked through as given.
    ASSERT_TRUE(frames.write({100, 5}, after.data(), written, mismatch));
    EXPECT_EQ(written, (std::vector<int>{100, 5}));
    EXPECT_EQ(card.reads[100], 1); // the read-back
    EXPECT_EQ(frames.frame(100)[0], 0x33);

    // A write that fails, and one the card answers good but does not keep.
    card.fail_write = 201;
    // Frame 200 is stored and 201 refused; the write stops there, so 202 never reaches the card
    // and only 200 is reported as written.
    EXPECT_FALSE(frames.write({200, 201, 202}, after.data(), written, mismatch));
    EXPECT_EQ(written, (std::vector<int>{200}));
    EXPECT_FALSE(mismatch);
    EXPECT_EQ(frames.failed_frame(), 201);
    EXPECT_EQ(card.writes.count(202), 0u);
    card.drop_write = 300;
    // Frame 300 still holds the i * 7 pattern, so its read-back differs from 0x33. The list still
    // held 200 from the call before and must come back empty.
    EXPECT_FALSE(frames.write({300}, after.data(), written, mismatch));
    EXPECT_TRUE(mismatch);
    EXPECT_TRUE(written.empty());
}

TEST(card_frames_file, backup_file_round_trip_and_refusals)
{
    std::vector<saved_frame> frames(2);
    // 1023 is the highest frame number accepted, and placing it before 3 shows that the file keeps
    // the given order.
    frames[0].frame = 1023;
    frames[1].frame = 3;
    for (int i = 0; i < 128; i++) {
        frames[0].bytes[i] = static_cast<uint8_t>(i);
        frames[1].bytes[i] = static_cast<uint8_t>(255 - i);
    }
    const std::vector<uint8_t> bytes = frames_file_bytes(frames);
    // Ten bytes come before the records; each record is a two-byte frame number and 128 bytes of
    // data.
    ASSERT_EQ(bytes.size(), 10u + 2 * 130);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "KVFRAMES");
    std::vector<saved_frame> back;
    std::string error;
    ASSERT_TRUE(read_frames_file(bytes, back, error)) << error;
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].frame, 1023);
    EXPECT_EQ(std::memcmp(back[1].bytes, frames[1].bytes, 128), 0);

    std::vector<uint8_t> shorter(bytes.begin(), bytes.end() - 1);
    EXPECT_FALSE(read_frames_file(shorter, back, error));
    std::vector<uint8_t> twice = frames_file_bytes({frames[1], frames[1]});
    EXPECT_FALSE(read_frames_file(twice, back, error));
    EXPECT_NE(error.find("a second time"), std::string::npos);
    std::vector<uint8_t> off = bytes;
    // Offset 10 is the first record's frame number, low byte first: 0x00 0x04 reads as 0x0400, one
    // past the last frame.
    off[10] = 0x00;
    off[11] = 0x04; // frame 1024
    EXPECT_FALSE(read_frames_file(off, back, error));
    std::vector<uint8_t> other = bytes;
    other[0] = 'X';
    EXPECT_FALSE(read_frames_file(other, back, error));
    // A file without records is valid, and reading it must leave none of the frames from the
    // earlier read in the vector.
    EXPECT_TRUE(read_frames_file(frames_file_bytes({}), back, error));
    EXPECT_TRUE(back.empty());
}

} // namespace
