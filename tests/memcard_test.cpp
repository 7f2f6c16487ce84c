// Memory card frames and blocks: the bytes, acknowledge waits and pauses of
// the read and write commands, read back from the register trace, against
// scripted replies that no real card would send; then whole frames and
// blocks against the simulated card.
#include "adapter.h"
#include "bus_trace.h"
#include "card.h"
#include "card_image.h"
#include "recording_port.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Every test drives the library's frame and block calls with these values, unless it tries other
// places on purpose. The scripted tests build a full list of replies, make the call, then compare
// the decoded register log with a table built separately from the replies. The tests against the
// simulated card use the same base but pass a delay of 1, because they look at results and at the
// card's counters and contents, not at pauses.
constexpr int BASE = 0x378;
constexpr int CON = 1;
constexpr int TAP = 1;
constexpr int DELAY = 2; // two writes a pause, so pause counts show in the trace

using bytes = std::vector<unsigned char>;

// What a genuine card answers to the read of `frame` holding `contents`.
bytes read_replies(int frame, const bytes &contents)
{
    // Only 16 bits of the frame number reach the bus, high byte first. The finished list has 140
    // replies: 0 to 9 lead in, 10 to 137 are the data, 138 is the checksum and 139 the end status.
    // The tests below index into it by these positions, so adding or removing a reply here shifts
    // all of them.
    int high = (frame >> 8) & 0xFF, low = frame & 0xFF;
    bytes r = {0xFF, 0x08, 0x5A, 0x5D, 0x00, static_cast<unsigned char>(high), 0x5C, 0x5D,
               static_cast<unsigned char>(high), static_cast<unsigned char>(low)};
    // The checksum covers the two address bytes as well as the data. For frame 0x1C5 it starts
    // from 0x01 ^ 0xC5 = 0xC4 before the first data byte is folded in.
    int sum = high ^ low;
    for (unsigned char b : contents) {
        r.push_back(b);
        sum ^= b;
    }
    r.push_back(static_cast<unsigned char>(sum));
    r.push_back(0x47);
    return r;
}

// What a genuine card answers to a write: the byte before, then 5C 5D 47.
bytes write_replies(int frame, const bytes &contents)
{
    // The slot's address byte is fixed at 0x81, whatever tap the test uses. That does no harm: the
    // loop below starts at i = 4 and so copies from sent[3] on, and the first byte never reaches
    // the replies.
    bytes sent = {0x81, 0x57, 0x00, 0x00, static_cast<unsigned char>((frame >> 8) & 0xFF),
                  static_cast<unsigned char>(frame & 0xFF)};
    int sum = sent[4] ^ sent[5];
    for (unsigned char b : contents) {
        sent.push_back(b);
        sum ^= b;
    }
    sent.push_back(static_cast<unsigned char>(sum));
    // One reply for each byte sent and for the three exchanged after the
    // checksum; from the address on, each reply is the byte received before.
    bytes r = {0xFF, 0x08, 0x5A, 0x5D};
    // Entries 4 to 134 of sent give 131 replies, so the list comes to 4 + 131 + 3 = 138. Reply
    // 134, the one that arrives while the checksum goes out, is the last data byte; 135, 136 and
    // 137 are the closing 5C, 5D and 47.
    for (std::size_t i = 4; i < sent.size(); i++)
        r.push_back(sent[i - 1]);
    r.insert(r.end(), {0x5C, 0x5D, 0x47});
    return r;
}

// The steps 7 and 31 are odd, so within one frame all 128 bytes differ, and the seeds 0 to 63 of a
// block read give 64 different frames. A shifted, repeated or swapped frame therefore cannot
// compare equal by accident.
bytes pattern(int seed)
{
    bytes b(128);
    for (int i = 0; i < 128; i++)
        b[static_cast<std::size_t>(i)] = static_cast<unsigned char>(seed * 31 + i * 7 + 1);
    return b;
}

// The read's table, byte by byte, with step 8 taking one exchange.
std::vector<traced_byte> read_table(int tap, int frame)
{
    // Each entry is the byte sent, its acknowledge waits and its pauses. Positions match those of
    // read_replies, so entry n is what goes out while reply n comes in, and a failure at reply n
    // should leave exactly the first n + 1 entries.
    std::vector<traced_byte> t = {
        {0x80 + tap, 0, 2}, {0x52, 0, 2}, {0, 0, 2}, {0, 0, 2}, {(frame >> 8) & 0xFF, 0, 1}, {frame & 0xFF, 0, 1},
        {0, 1, 0}, // step 7: the only acknowledge wait
        {0, 0, 1}, // step 8
        {0, 0, 1}, {0, 0, 1}};
    for (int i = 0; i < 128; i++)
        t.push_back({0, 0, 1});
    t.push_back({0, 0, 1}); // checksum
    t.push_back({0, 0, 1}); // end status
    return t;
}

// The write paces itself the other way round from the read: acknowledge waits at the four opening
// and three closing bytes, single pauses from the address to the checksum. The table has 138
// entries, with the data at 6 to 133 and the checksum at 134.
std::vector<traced_byte> write_table(int tap, int frame, const bytes &contents)
{
    std::vector<traced_byte> t = {{0x80 + tap, 1, 0}, {0x57, 1, 0}, {0, 1, 0}, {0, 1, 0},
                                  {(frame >> 8) & 0xFF, 0, 1}, {frame & 0xFF, 0, 1}};
    int sum = ((frame >> 8) & 0xFF) ^ (frame & 0xFF);
    for (unsigned char b : contents) {
        t.push_back({b, 0, 1});
        sum ^= b;
    }
    t.push_back({sum, 0, 1});
    t.insert(t.end(), {{0, 1, 0}, {0, 1, 0}, {0, 1, 0}});
    return t;
}

// n must not exceed the size of the table, since the iterator is advanced without a check.
std::vector<traced_byte> prefix(const std::vector<traced_byte> &t, std::size_t n)
{
    return std::vector<traced_byte>(t.begin(), t.begin() + static_cast<long>(n));
}

// The port is declared before installed, so it is built first and still exists when installed is
// destroyed. A test that makes several runs must assign a fresh script and attach it again to
// restart the replies and the sample count; the log lives in the port and has to be cleared
// separately.
struct scripted_card : ::testing::Test {
    recording_port port;
    scripted_replies script;
    installed_port installed{port};
    void SetUp() override { script.attach(port); }

    void replies(const bytes &r) { script.bytes = r; }
    // Eight data samples make one byte, so this counts whole exchanges since the script was last
    // reset, independently of the decoded trace.
    std::size_t exchanged() const { return script.data_samples / 8; }
    // The pause counts come out right only if the call under test was given DELAY, as the decoder
    // is told to expect that many writes a pause.
    bus_trace trace() const { return decode_trace(port.log, 1, BASE, DELAY); }
};

// --- reading a frame --------------------------------------------------------

TEST_F(scripted_card, read_follows_the_command_table)
{
    bytes contents = pattern(1);
    replies(read_replies(0x1C5, contents));
    unsigned char *got = psx_memcard_read_frame(BASE, CON, TAP, DELAY, 0x1C5);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(bytes(got, got + 128), contents);
    bus_trace t = trace();
    EXPECT_EQ(t.bytes, read_table(TAP, 0x1C5));
    EXPECT_EQ(t.selects, 1);
    EXPECT_EQ(t.releases, 1);
}

// Replies 0, 1, 4 and 5 are missing from the cases because the read does not compare them, and
// reply 7 because another value there means waiting longer, not failing. Damaged data bytes would
// show up at the checksum.
TEST_F(scripted_card, read_fails_at_the_first_wrong_reply_and_closes)
{
    // Index of the reply (0 = the address byte) and the bytes exchanged by then.
    struct {
        const char *step;
        std::size_t index;
    } cases[] = {
        {"3: card id 5A", 2},       {"4: card id 5D", 3},          {"7: acknowledge 5C", 6},
        {"9: address high", 8},     {"10: address low", 9},        {"12: checksum", 138},
        {"13: end status 47", 139},
    };
    const int frame = 0x2A7;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.step);
        port.log.clear();
        script = {};
        script.attach(port);
        bytes r = read_replies(frame, pattern(2));
        // Flipping one bit is enough to make the reply wrong while every other reply stays good,
        // so a read that missed the error would run on and show too many exchanges.
        r[c.index] ^= 0x01;
        replies(r);
        EXPECT_EQ(psx_memcard_read_frame(BASE, CON, TAP, DELAY, frame), nullptr);
        EXPECT_EQ(exchanged(), c.index + 1);
        bus_trace t = trace();
        EXPECT_EQ(t.bytes, prefix(read_table(TAP, frame), c.index + 1)); // closed right after
        EXPECT_EQ(t.selects, 1);
        EXPECT_EQ(t.releases, 1);
    }
}

TEST_F(scripted_card, read_ignores_the_replies_the_table_does_not_compare)
{
    for (std::size_t index : {0u, 1u, 4u, 5u}) {
        SCOPED_TRACE(index);
        script = {};
        script.attach(port);
        bytes contents = pattern(3);
        bytes r = read_replies(0x155, contents);
        // 0x3C differs from each of the four replies it replaces, which for frame 0x155 are FF,
        // 08, 00 and 01.
        r[index] = 0x3C;
        replies(r);
        unsigned char *got = psx_memcard_read_frame(BASE, CON, TAP, DELAY, 0x155);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(bytes(got, got + 128), contents);
    }
}

// A complete read takes 140 exchanges plus one for each reply that comes before 5D, so 254 of them
// give 394. When the wait gives up, seven exchanges came before it and 256 belong to it, 263 in
// all, and nothing of the address echo or data is read.
TEST_F(scripted_card, read_waits_for_the_second_acknowledge_up_to_255_replies)
{
    struct {
        int others;      // replies other than 5D before it
        bool ok;
        std::size_t exchanged;
    } cases[] = {
        {0, true, 140},      // 5D at once: one exchange
        {1, true, 141},
        {254, true, 394},    // 5D is the 255th reply, the last one examined
        {255, false, 7 + 256}, // 5D is the 256th reply: made but not examined
        {300, false, 7 + 256},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.others);
        port.log.clear();
        script = {};
        script.attach(port);
        bytes contents = pattern(4);
        bytes r = read_replies(0x40, contents);
        r.insert(r.begin() + 7, static_cast<std::size_t>(c.others), 0x5C); // before the 5D
        replies(r);
        unsigned char *got = psx_memcard_read_frame(BASE, CON, TAP, DELAY, 0x40);
        EXPECT_EQ(got != nullptr, c.ok);
        EXPECT_EQ(exchanged(), c.exchanged);
        if (got) {
            EXPECT_EQ(bytes(got, got + 128), contents);
        }
        // Each exchange of step 8: 0x00, no acknowledge wait, one pause.
        std::size_t waited = c.ok ? static_cast<std::size_t>(c.others) + 1 : 256;
        bus_trace t = trace();
        ASSERT_GE(t.bytes.size(), 7 + waited);
        for (std::size_t i = 7; i < 7 + waited; i++)
            ASSERT_EQ(t.bytes[i], (traced_byte{0, 0, 1})) << "exchange " << i - 6 << " of step 8";
        EXPECT_EQ(t.releases, 1);
    }
}

TEST_F(scripted_card, wrong_checksum_fails_before_the_end_status_and_keeps_the_data)
{
    // A failed read returns null, so its data can be seen only through a pointer kept from an
    // earlier read that succeeded. This works because all reads share one buffer.
    replies(read_replies(3, pattern(5)));
    unsigned char *buffer = psx_memcard_read_frame(BASE, CON, TAP, DELAY, 3);
    ASSERT_NE(buffer, nullptr);

    script = {};
    script.attach(port);
    bytes contents = pattern(6);
    bytes r = read_replies(4, contents);
    // Entry 138 is the checksum. The end status after it stays good, so the failure can come from
    // the checksum alone.
    r[138] ^= 0x80;
    r[139] = 0x47;
    replies(r);
    EXPECT_EQ(psx_memcard_read_frame(BASE, CON, TAP, DELAY, 4), nullptr);
    EXPECT_EQ(exchanged(), 139u); // the end status byte never went out
    EXPECT_EQ(bytes(buffer, buffer + 128), contents);
}

// The second read overwrites what the first pointer shows, so a caller that needs a frame after
// the next read has to copy it first.
TEST_F(scripted_card, reads_return_one_buffer_holding_the_latest_frame)
{
    replies(read_replies(10, pattern(7)));
    unsigned char *first = psx_memcard_read_frame(BASE, CON, TAP, DELAY, 10);
    script = {};
    script.attach(port);
    replies(read_replies(11, pattern(8)));
    unsigned char *second = psx_memcard_read_frame(BASE, CON, TAP, DELAY, 11);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_EQ(bytes(second, second + 128), pattern(8));
}

// The expected bytes are written out by hand in high and low, and the replies and tables are built
// from those, not from the raw frame number. The call itself gets the raw number, so the test
// shows the library cutting it to 16 bits: 0x12345 goes out as 23 45, and -1 as FF FF.
TEST_F(scripted_card, address_and_checksum_of_unusual_frames_and_taps)
{
    struct {
        int tap, frame;
        int high, low; // on the bus
    } cases[] = {
        {1, 1023, 0x03, 0xFF},    // block 15, frame 63: the checksum starts from 0xFC
        {4, 0, 0x00, 0x00},       // slot D: address byte 0x84
        {2, 0x12345, 0x23, 0x45}, // only the low 16 bits of the frame number
        {3, -1, 0xFF, 0xFF},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.frame);
        bytes contents = pattern(c.frame & 0xFF);

        port.log.clear();
        script = {};
        script.attach(port);
        replies(read_replies(c.high << 8 | c.low, contents));
        unsigned char *got = psx_memcard_read_frame(BASE, CON, c.tap, DELAY, c.frame);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(trace().bytes, read_table(c.tap, c.high << 8 | c.low));

        port.log.clear();
        script = {};
        script.attach(port);
        replies(write_replies(c.high << 8 | c.low, contents));
        int sum = psx_memcard_write_frame(BASE, CON, c.tap, DELAY, c.frame, contents.data());
        std::vector<traced_byte> table = write_table(c.tap, c.high << 8 | c.low, contents);
        EXPECT_EQ(trace().bytes, table);
        // Entry 134 is the checksum byte as sent: six bytes of command and address, then 128 of
        // data. The write must return that same value.
        EXPECT_EQ(sum, table[134].sent);
    }
}

// --- writing a frame --------------------------------------------------------

TEST_F(scripted_card, write_follows_the_command_table_and_returns_the_checksum)
{
    bytes contents = pattern(9);
    replies(write_replies(0x2C0, contents));
    int sum = psx_memcard_write_frame(BASE, CON, TAP, DELAY, 0x2C0, contents.data());
    // The sum is worked out here from the address bytes 02 and C0, starting at 0xC2, so the
    // returned value is checked without relying on write_table.
    int expected = 0x02 ^ 0xC0;
    for (unsigned char b : contents)
        expected ^= b;
    EXPECT_EQ(sum, expected);
    bus_trace t = trace();
    EXPECT_EQ(t.bytes, write_table(TAP, 0x2C0, contents));
    EXPECT_EQ(t.selects, 1);
    EXPECT_EQ(t.releases, 1);
}

// Success returns the checksum, which may be any value from 0 to 255, and failure returns -1.
// Callers must compare with -1; treating zero as failure would reject this frame.
TEST_F(scripted_card, write_whose_checksum_is_zero_succeeds_with_zero)
{
    bytes contents(128, 0);
    contents[17] = 0x01 ^ 0x02; // cancels the address 0x0102
    replies(write_replies(0x102, contents));
    EXPECT_EQ(psx_memcard_write_frame(BASE, CON, TAP, DELAY, 0x102, contents.data()), 0);
}

// After the card id, nothing is compared until reply 135, so the last three cases fail with all
// the data and the checksum already sent. A result of -1 therefore does not mean that nothing went
// out.
TEST_F(scripted_card, write_fails_at_the_first_wrong_reply_and_closes)
{
    struct {
        const char *step;
        std::size_t index;
    } cases[] = {
        {"3: card id 5A", 2},      {"4: card id 5D", 3},      {"9: acknowledge 5C", 135},
        {"10: acknowledge 5D", 136}, {"11: end status 47", 137},
    };
    bytes contents = pattern(10);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.step);
        port.log.clear();
        script = {};
        script.attach(port);
        bytes r = write_replies(0x80, contents);
        r[c.index] = c.index == 137 ? 0x4E : static_cast<unsigned char>(r[c.index] ^ 0x01);
        replies(r);
        EXPECT_EQ(psx_memcard_write_frame(BASE, CON, TAP, DELAY, 0x80, contents.data()), -1);
        EXPECT_EQ(exchanged(), c.index + 1);
        bus_trace t = trace();
        EXPECT_EQ(t.bytes, prefix(write_table(TAP, 0x80, contents), c.index + 1));
        EXPECT_EQ(t.releases, 1);
    }
}

// The indexes sample both ends and the middle of the unchecked stretch: the first two replies,
// then 4 to 134, where 134 arrives together with the checksum. Replies 2, 3 and 135 to 137 are
// left out because the write does compare them.
TEST_F(scripted_card, write_ignores_what_the_card_says_during_the_frame)
{
    bytes contents = pattern(11);
    for (std::size_t index : {0u, 1u, 4u, 5u, 6u, 70u, 133u, 134u}) {
        SCOPED_TRACE(index);
        script = {};
        script.attach(port);
        bytes r = write_replies(0x81, contents);
        r[index] ^= 0x55;
        replies(r);
        EXPECT_NE(psx_memcard_write_frame(BASE, CON, TAP, DELAY, 0x81, contents.data()), -1);
    }
}

// With every input high the third reply reads as FF instead of 5A, so each call ends after three
// exchanges. The script is not reset in between, which is why the count goes on to 6 and the trace
// holds two releases. The write's acknowledge waits must also end by themselves here.
TEST_F(scripted_card, nobody_there_fails_read_and_write_at_the_card_id)
{
    script.ack_low = false; // every input high: no card at all
    bytes contents = pattern(12);
    EXPECT_EQ(psx_memcard_read_frame(BASE, CON, TAP, DELAY, 0), nullptr);
    EXPECT_EQ(exchanged(), 3u);
    EXPECT_EQ(psx_memcard_write_frame(BASE, CON, TAP, DELAY, 0, contents.data()), -1);
    EXPECT_EQ(exchanged(), 6u);
    EXPECT_EQ(trace().releases, 2);
}

// --- blocks -----------------------------------------------------------------

TEST_F(scripted_card, block_read_stops_at_the_failing_frame)
{
    const int block = 5;
    for (int k : {-1, 0, 1, 37, 63}) { // -1: no frame fails
        SCOPED_TRACE(k);
        port.log.clear();
        script = {};
        script.attach(port);
        // The replies of all 64 frames are joined into one script, including good ones after the
        // failing frame. A block read that carried on after an error would find valid replies, and
        // its extra selects would give it away.
        bytes r;
        for (int i = 0; i < 64; i++) {
            bytes one = read_replies(block * 64 + i, pattern(i));
            // Spoiling the checksum makes frame k fail one exchange short of a full frame. With k
            // = -1 no frame matches and the whole block is good.
            if (i == k)
                one[138] ^= 0xFF;
            r.insert(r.end(), one.begin(), one.end());
        }
        replies(r);
        unsigned char *got = psx_memcard_read_block(BASE, CON, TAP, DELAY, block);
        bus_trace t = trace();
        if (k < 0) {
            ASSERT_NE(got, nullptr);
            for (int i = 0; i < 64; i++)
                EXPECT_EQ(bytes(got + i * 128, got + i * 128 + 128), pattern(i)) << "frame " << i;
            EXPECT_EQ(t.selects, 64);
        } else {
            EXPECT_EQ(got, nullptr);
            EXPECT_EQ(t.selects, k + 1);
        }
        // Every frame that is opened must be closed again, the failing one included. Below, the
        // stride of 140 holds because all frames before the failing one are complete, and entry 5
        // of each is the low address byte.
        EXPECT_EQ(t.releases, t.selects);
        // Frames go out in order, each with its own address.
        for (int i = 0; i < t.selects; i++)
            EXPECT_EQ(t.bytes[static_cast<std::size_t>(i) * 140 + 5].sent, (block * 64 + i) & 0xFF);
    }
}

TEST_F(scripted_card, block_write_stops_at_the_failing_frame)
{
    const int block = 15;
    bytes image(8192);
    // The term i / 128 keeps the frames apart. Without it frames would repeat every second one,
    // since 256 * 13 is a multiple of 256, and sending the wrong frame's data could go unnoticed.
    for (int i = 0; i < 8192; i++)
        image[static_cast<std::size_t>(i)] = static_cast<unsigned char>(i * 13 + i / 128);
    for (int k : {-1, 0, 2, 63}) {
        SCOPED_TRACE(k);
        port.log.clear();
        script = {};
        script.attach(port);
        bytes r;
        for (int i = 0; i < 64; i++) {
            bytes one = write_replies(block * 64 + i, bytes(image.begin() + i * 128, image.begin() + i * 128 + 128));
            // The end status is the last of the 138 replies, so a failing frame is still sent in
            // full and the stride of 138 below holds for it too.
            if (i == k)
                one[137] = 0x4E;
            r.insert(r.end(), one.begin(), one.end());
        }
        replies(r);
        int result = psx_memcard_write_block(BASE, CON, TAP, DELAY, block, image.data());
        bus_trace t = trace();
        // A block write reports success as 1, unlike a frame write, which returns its checksum.
        EXPECT_EQ(result, k < 0 ? 1 : -1);
        EXPECT_EQ(t.selects, k < 0 ? 64 : k + 1);
        EXPECT_EQ(t.releases, t.selects);
        for (int i = 0; i < t.selects; i++) {
            std::size_t at = static_cast<std::size_t>(i) * 138;
            // Block 15 covers frames 960 to 1023, so the high address byte is 3 throughout and the
            // low one runs from C0 to FF.
            EXPECT_EQ(t.bytes[at + 4].sent, (block * 64 + i) >> 8);
            EXPECT_EQ(t.bytes[at + 5].sent, (block * 64 + i) & 0xFF);
            EXPECT_EQ(t.bytes[at + 6].sent, image[static_cast<std::size_t>(i) * 128]);
        }
    }
}

// --- against the simulated card ---------------------------------------------

struct sim_memcard : ::testing::Test {
    // The order of the members matters: the adapter must exist before a card is placed in it, the
    // image before the card is made from it, and installed comes last so that it is destroyed
    // before the adapter.
    sim_adapter adapter{BASE};
    cardimg::image image = cardimg::demo();
    sim_card &card = adapter.emplace<sim_card>(CON, TAP, image);
    installed_port installed{adapter};
};

TEST_F(sim_memcard, frames_and_blocks_read_as_the_card_holds_them)
{
    // These frames lie at both ends of the card and on either side of the first block boundary, 63
    // and 64; 450 falls inside block 7.
    for (int frame : {0, 1, 63, 64, 450, 1023}) {
        unsigned char *got = psx_memcard_read_frame(BASE, CON, TAP, 1, frame);
        ASSERT_NE(got, nullptr) << "frame " << frame;
        EXPECT_EQ(bytes(got, got + 128), bytes(image.begin() + frame * 128, image.begin() + frame * 128 + 128));
    }
    for (int block = 0; block < 16; block++) {
        unsigned char *got = psx_memcard_read_block(BASE, CON, TAP, 1, block);
        ASSERT_NE(got, nullptr) << "block " << block;
        EXPECT_EQ(bytes(got, got + 8192), bytes(image.begin() + block * 8192, image.begin() + block * 8192 + 8192));
    }
}

TEST_F(sim_memcard, written_frames_and_blocks_read_back)
{
    // Frame 777 is in block 12 (12 * 64 + 9), clear of block 9, which is written next. The two
    // writes cannot hide each other, and the card stores 1 + 64 = 65 frames.
    bytes frame = pattern(42);
    EXPECT_NE(psx_memcard_write_frame(BASE, CON, TAP, 1, 777, frame.data()), -1);
    unsigned char *got = psx_memcard_read_frame(BASE, CON, TAP, 1, 777);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(bytes(got, got + 128), frame);

    cardimg::image other = cardimg::random(7);
    bytes block(other.begin() + 3 * 8192, other.begin() + 4 * 8192);
    EXPECT_EQ(psx_memcard_write_block(BASE, CON, TAP, 1, 9, block.data()), 1);
    EXPECT_EQ(bytes(card.image().begin() + 9 * 8192, card.image().begin() + 10 * 8192), block);
    got = psx_memcard_read_block(BASE, CON, TAP, 1, 9);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(bytes(got, got + 8192), block);
    EXPECT_EQ(card.writes_stored, 65u);
}

TEST_F(sim_memcard, a_frame_that_fails_to_read_fails_its_block)
{
    card.fail_read.insert(450); // block 7, frame 2
    EXPECT_EQ(psx_memcard_read_frame(BASE, CON, TAP, 1, 450), nullptr);
    // The count is taken after the single failing read, so the difference below belongs to the
    // block read alone. Frame 450 is 7 * 64 + 2, which leaves two frames served before it. Block 6
    // is then read to show that the failure does not carry over.
    unsigned long served = card.reads_served;
    EXPECT_EQ(psx_memcard_read_block(BASE, CON, TAP, 1, 7), nullptr);
    EXPECT_EQ(card.reads_served, served + 2); // frames 448 and 449; 450 never ended
    EXPECT_NE(psx_memcard_read_block(BASE, CON, TAP, 1, 6), nullptr);
}

TEST_F(sim_memcard, a_frame_that_fails_to_write_fails_its_block)
{
    card.fail_write.insert(192); // block 3, frame 0
    card.fail_write.insert(200); // block 3, frame 8
    bytes block(8192, 0xA5);
    EXPECT_EQ(psx_memcard_write_block(BASE, CON, TAP, 1, 2, block.data()), 1);
    EXPECT_EQ(psx_memcard_write_block(BASE, CON, TAP, 1, 3, block.data()), -1);
    // All 64 stored frames belong to block 2. Block 3 was refused at its first frame, so its
    // contents still equal the starting image.
    EXPECT_EQ(card.writes_stored, 64u);
    EXPECT_EQ(bytes(card.image().begin() + 3 * 8192, card.image().begin() + 4 * 8192),
              bytes(image.begin() + 3 * 8192, image.begin() + 4 * 8192));
    // With 192 accepted again, the write gets as far as 200, which is still refused. The eight
    // frames before it stay stored: a failed block write is not undone and can leave a block part
    // new and part old.
    card.fail_write.erase(192);
    EXPECT_EQ(psx_memcard_write_block(BASE, CON, TAP, 1, 3, block.data()), -1);
    EXPECT_EQ(card.writes_stored, 64u + 8); // frames 192..199, then 200 refused
}

TEST_F(sim_memcard, frames_beyond_the_card_fail)
{
    bytes frame = pattern(1);
    // The card has 16 * 64 = 1024 frames, so 1024 is the first number past its end and 0xFFFF the
    // highest that 16 bits can carry. Block 16 would begin at frame 1024 and fails in the same
    // way.
    for (int number : {1024, 0x7FF, 0xFFFF}) {
        SCOPED_TRACE(number);
        EXPECT_EQ(psx_memcard_read_frame(BASE, CON, TAP, 1, number), nullptr);
        EXPECT_EQ(psx_memcard_write_frame(BASE, CON, TAP, 1, number, frame.data()), -1);
    }
    EXPECT_EQ(psx_memcard_read_block(BASE, CON, TAP, 1, 16), nullptr);
    EXPECT_EQ(card.image(), image);
    // Only the low 16 bits count: frame 0x10005 is frame 5.
    unsigned char *got = psx_memcard_read_frame(BASE, CON, TAP, 1, 0x10005);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(bytes(got, got + 128), bytes(image.begin() + 5 * 128, image.begin() + 6 * 128));
}

// The cases change the slot alone, then the port alone, so a card that checked just one of the two
// would answer where it should not.
TEST(sim_memcard_places, a_card_answers_at_its_own_port_and_slot_only)
{
    sim_adapter adapter{BASE};
    cardimg::image image = cardimg::demo();
    adapter.emplace<sim_card>(3, 2, image); // port 3, slot B
    installed_port installed{adapter};
    struct {
        int con_port, tap;
        bool answers;
    } cases[] = {{3, 2, true}, {3, 1, false}, {1, 2, false}, {4, 2, false}, {8, 2, false}};
    for (const auto &c : cases) {
        unsigned char *got = psx_memcard_read_frame(BASE, c.con_port, c.tap, 1, 65);
        EXPECT_EQ(got != nullptr, c.answers) << "port " << c.con_port << " tap " << c.tap;
        if (got) {
            EXPECT_EQ(bytes(got, got + 128), bytes(image.begin() + 65 * 128, image.begin() + 66 * 128));
        }
    }
}

} // namespace
