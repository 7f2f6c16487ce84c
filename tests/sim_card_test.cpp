// The simulated card against the bare byte exchange: the replies of a real
// card to every byte of the read and write commands, its ACK pulses, and
// the adapter's shared lines.
#include "adapter.h"
#include "card.h"
#include "card_image.h"
#include "recording_port.h"
#include "run_tool.h"
#include "sim.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <string>
#include <unistd.h>
#include <vector>

using ::testing::HasSubstr;

namespace {

constexpr int BASE = 0x378;
constexpr int DELAY = 1;

// Exchanges `sent` on con_port as one transaction, with ACK waits after
// every byte, and returns the replies.
std::vector<int> exchange(int con_port, const std::vector<int> &sent)
{
    std::vector<int> replies;
    // Init pulls ATT low and close lets it go high again, so each call is one whole transaction
    // and the card meets the next call from its first byte.
    psx_sendinit(BASE, con_port, DELAY);
    for (int b : sent)
        replies.push_back(psx_sendbyte(BASE, con_port, DELAY, b, 0));
    psx_sendclose(BASE, con_port, DELAY);
    return replies;
}

// Builds the 140 bytes of a frame read, with the frame number high byte first: 0x1C5 goes out as
// 0x01, 0xC5. The zeros after it only clock out the replies: confirmations up to index 9, data at
// 10 to 137, checksum at 138 and end status at 139.
std::vector<int> read_command(int address, int frame)
{
    std::vector<int> bytes = {address, 0x52, 0, 0, frame >> 8, frame & 0xFF};
    bytes.resize(140, 0);
    return bytes;
}

// Builds the 138 bytes of a frame write: six of header, 128 of data, the checksum and three zeros
// that fetch the closing replies, the end status last at index 137. The checksum is the XOR of
// both frame number bytes and the data; a nonzero checksum_fix is XORed in to make it wrong.
std::vector<int> write_command(int address, int frame, const uint8_t *data, int checksum_fix = 0)
{
    std::vector<int> bytes = {address, 0x57, 0, 0, frame >> 8, frame & 0xFF};
    int sum = (frame >> 8) ^ (frame & 0xFF);
    for (int i = 0; i < 128; i++) {
        bytes.push_back(data[i]);
        sum ^= data[i];
    }
    bytes.push_back(sum ^ checksum_fix);
    bytes.insert(bytes.end(), {0, 0, 0});
    return bytes;
}

// Member order matters: the card is built from `image` inside `adapter`, so both come before it,
// and `installed` comes last so that it is destroyed first, while the adapter it refers to still
// exists.
struct sim_card_test : ::testing::Test {
    sim_adapter adapter{BASE};
    cardimg::image image = cardimg::demo();
    sim_card &card = adapter.emplace<sim_card>(1, 1, image);
    installed_port installed{adapter};
};

TEST_F(sim_card_test, read_replies_as_a_real_card)
{
    // 7 * 64 + 5 = 453 = 0x1C5, so both bytes of the frame number are nonzero and differ, and a
    // swap of the two would show.
    int frame = 0x1C5; // block 7, frame 5
    std::vector<int> r = exchange(1, read_command(0x81, frame));
    ASSERT_EQ(r.size(), 140u);
    std::vector<int> head(r.begin(), r.begin() + 10);
    EXPECT_EQ(head, (std::vector<int>{0xFF, 0x08, 0x5A, 0x5D, 0x00, 0x01, 0x5C, 0x5D, 0x01, 0xC5}));
    // The checksum covers the frame number as well as the data, so the sum starts at 0x01 ^ 0xC5 =
    // 0xC4.
    int sum = 0x01 ^ 0xC5;
    const uint8_t *data = cardimg::frame(image, frame);
    for (std::size_t i = 0; i < 128; i++) {
        EXPECT_EQ(r[10 + i], data[i]) << "data byte " << i;
        sum ^= data[i];
    }
    EXPECT_EQ(r[138], sum);
    EXPECT_EQ(r[139], 0x47);
    EXPECT_EQ(card.reads_served, 1u);
}

TEST_F(sim_card_test, write_stores_the_frame_and_answers_the_byte_before)
{
    uint8_t data[128];
    // The factor 3 is odd, so all 128 values differ modulo 256 and a frame stored shifted by a
    // byte cannot pass for the right one.
    for (int i = 0; i < 128; i++)
        data[i] = static_cast<uint8_t>(i * 3 + 1);
    // Frame 1023 is the last one, so its bytes are the final 128 of the image, which is where the
    // stored data is looked for below.
    std::vector<int> sent = write_command(0x81, 1023, data);
    std::vector<int> r = exchange(1, sent);
    ASSERT_EQ(r.size(), 138u);
    EXPECT_EQ(r[0], 0xFF);
    EXPECT_EQ(r[1], 0x08); // FLAG: not written since insertion
    EXPECT_EQ(r[2], 0x5A);
    EXPECT_EQ(r[3], 0x5D);
    // The card's reply to a byte is the byte sent before it. The range ends at 134, where the
    // checksum goes out and the last data byte, sent[133], comes back.
    for (std::size_t i = 4; i <= 134; i++)
        EXPECT_EQ(r[i], sent[i - 1]) << "byte " << i;
    EXPECT_EQ(r[135], 0x5C);
    EXPECT_EQ(r[136], 0x5D);
    EXPECT_EQ(r[137], 0x47);
    EXPECT_EQ(std::vector<uint8_t>(card.image().end() - 128, card.image().end()), std::vector<uint8_t>(data, data + 128));
    // A stored write clears the 0x08 in FLAG, and the next transaction must show the cleared value
    // as its second reply.
    EXPECT_EQ(card.flag(), 0x00);
    EXPECT_EQ(exchange(1, read_command(0x81, 0))[1], 0x00);
}

TEST_F(sim_card_test, a_card_file_edited_by_another_program_or_replaced_under_the_card_is_refused)
{
    temp_dir dir;
    const std::string path = dir.file("card.mcr");
    ASSERT_TRUE(cardimg::write_file(path, cardimg::demo()));
    std::string error;
    {
        // kvimage's edit holds the file: the card does not open it.
        int editing = open(path.c_str(), O_RDONLY);
        // flock locks belong to the open file description, so this second open of the file
        // conflicts with the card's even within one process.
        ASSERT_EQ(flock(editing, LOCK_EX), 0);
        sim_card held(1, {});
        EXPECT_FALSE(held.open_file(path, error));
        EXPECT_THAT(error, HasSubstr("is being edited by another program"));
        // Closing the descriptor drops the lock; without it the open_file below would be refused
        // as well.
        close(editing);
    }
    ASSERT_TRUE(card.open_file(path, error)) << error;
    int other = open(path.c_str(), O_RDONLY);
    // LOCK_NB makes the attempt fail at once; a blocking request would wait for a lock that this
    // same process holds.
    EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0) << "the running card holds the file";
    close(other);

    uint8_t data[128] = {1, 2, 3};
    // This write succeeds while the name still leads to the opened file, so the refusal after the
    // rename can only come from the replacement.
    EXPECT_EQ(exchange(1, write_command(0x81, 100, data))[137], 0x47);
    ASSERT_TRUE(cardimg::write_file(dir.file("new.mcr"), cardimg::formatted()));
    ASSERT_EQ(rename(dir.file("new.mcr").c_str(), path.c_str()), 0);
    // Neither a write nor a read gets through once the name leads elsewhere.
    EXPECT_EQ(exchange(1, write_command(0x81, 101, data))[137], 0x4E);
    std::vector<int> r = exchange(1, read_command(0x81, 100));
    ASSERT_EQ(r.size(), 140u);
    // XOR over the frame number, the data and their own checksum gives 0 for an intact reply, so
    // any other result means that a reader would reject the frame.
    int sum = 0;
    for (std::size_t i = 8; i <= 138; i++) // address, data and checksum
        sum ^= r[i];
    EXPECT_NE(sum, 0) << "a read of the unlinked file is answered with a wrong checksum";
    EXPECT_TRUE(card.file_replaced());
    // The new file must still be the formatted image, byte for byte: the write to frame 101 must
    // not have reached it through the name.
    EXPECT_EQ(read_file(path), [] { auto b = cardimg::formatted(); return std::string(b.begin(), b.end()); }());
}

TEST_F(sim_card_test, bad_writes_store_nothing)
{
    uint8_t data[128] = {1, 2, 3};
    card.fail_write.insert(192);
    struct {
        int frame, fix;
        int status;
    } cases[] = {
        {10, 0x01, 0x4E},   // wrong checksum
        {192, 0, 0x4E},     // a frame that this card refuses
        {1024, 0, 0xFF},    // no such frame
    };
    for (const auto &c : cases) {
        std::vector<int> r = exchange(1, write_command(0x81, c.frame, data, c.fix));
        EXPECT_EQ(r[137], c.status) << "frame " << c.frame;
    }
    // All three cases share one card, so a store by any of them would show here, in the image, the
    // counter or the cleared FLAG.
    EXPECT_EQ(card.image(), image);
    EXPECT_EQ(card.writes_stored, 0u);
    EXPECT_EQ(card.flag(), 0x08);
}

TEST_F(sim_card_test, frame_out_of_range_confirms_ff_and_sends_no_data)
{
    // 0x400 is 1024, the first number past the last frame, 1023. The card reports it in the two
    // confirmation bytes, and from there on the line reads as ones.
    std::vector<int> r = exchange(1, read_command(0x81, 0x400));
    EXPECT_EQ(r[8], 0xFF);
    EXPECT_EQ(r[9], 0xFF);
    for (std::size_t i = 10; i < 140; i++)
        EXPECT_EQ(r[i], 0xFF);
}

TEST_F(sim_card_test, fail_read_spoils_only_the_checksum)
{
    card.fail_read.insert(450);
    // Works out the right checksum from the test's own image; for frame 450, 0x1C2, it starts at
    // 0x01 ^ 0xC2 = 0xC3.
    auto checksum = [&](int frame) {
        int sum = (frame >> 8) ^ (frame & 0xFF);
        const uint8_t *data = cardimg::frame(image, frame);
        for (std::size_t i = 0; i < 128; i++)
            sum ^= data[i];
        return sum;
    };
    std::vector<int> bad = exchange(1, read_command(0x81, 450));
    std::vector<int> good = exchange(1, read_command(0x81, 451));
    EXPECT_NE(bad[138], checksum(450));
    EXPECT_EQ(std::vector<int>(bad.begin() + 10, bad.begin() + 138), std::vector<int>(image.begin() + 450 * 128, image.begin() + 451 * 128));
    // The end status is still the good one, so the checksum alone tells a reader that this frame
    // is bad.
    EXPECT_EQ(bad[139], 0x47);
    EXPECT_EQ(good[138], checksum(451));
}

TEST_F(sim_card_test, answers_only_its_own_slot_and_commands)
{
    for (int address : {0x01, 0x82, 0x84, 0x00}) {
        std::vector<int> r = exchange(1, read_command(address, 0));
        for (int v : r)
            ASSERT_EQ(v, 0xFF) << "address " << address;
    }
    // FLAG comes back in the same exchange that carries the command, before the card can know it,
    // so the silence starts at the third reply.
    std::vector<int> r = exchange(1, {0x81, 0x53, 0, 0});
    EXPECT_EQ(r, (std::vector<int>{0xFF, 0x08, 0xFF, 0xFF})); // unknown command: silent
}

TEST_F(sim_card_test, att_high_restarts_the_exchange)
{
    // Stops after the high byte of the frame number. If the card kept its place, it would take the
    // next 0x81 for the low byte.
    exchange(1, {0x81, 0x52, 0, 0, 0}); // abandoned half way
    std::vector<int> r = exchange(1, read_command(0x81, 3));
    EXPECT_EQ(r[2], 0x5A);
    EXPECT_EQ(r[139], 0x47);
}

TEST(sim_adapter_lines, ports_share_att_but_not_data)
{
    // Ports 1 and 2 share ATT; each card answers on its own DATA input.
    sim_adapter adapter{BASE};
    cardimg::image one = cardimg::formatted(), two = cardimg::formatted();
    // One differing byte is enough to tell which card answered, since the two images are otherwise
    // equal.
    two[5] = 0x77; // frame 0, byte 5
    adapter.emplace<sim_card>(1, 1, one);
    adapter.emplace<sim_card>(2, 1, two);
    installed_port installed{adapter};
    std::vector<int> r1 = exchange(1, read_command(0x81, 0));
    std::vector<int> r2 = exchange(2, read_command(0x81, 0));
    EXPECT_EQ(r1[10 + 5], 0x00);
    EXPECT_EQ(r2[10 + 5], 0x77);
    // Nothing on port 3: every bit reads 1.
    std::vector<int> r3 = exchange(3, read_command(0x81, 0));
    for (int v : r3)
        EXPECT_EQ(v, 0xFF);
}

TEST(sim_adapter_lines, acks_every_byte_but_the_last_and_waits_to_fetch)
{
    sim_adapter adapter{BASE};
    adapter.emplace<sim_card>(4, 1, cardimg::formatted());
    installed_port installed{adapter};
    // Count the ACK polls the bounded wait needs after each byte of a read.
    std::vector<int> sent = read_command(0x81, 7);
    std::vector<uint64_t> polls;
    psx_sendinit(BASE, 4, DELAY);
    for (int b : sent) {
        // The wait argument is 0, so psx_sendbyte leaves ACK unread and the loop below sees the
        // whole delay.
        psx_sendbyte(BASE, 4, DELAY, b, 0);
        uint64_t start = adapter.now();
        int n = 0;
        // The bound is that of psx_sendbyte's own wait. The adapter's clock moves on by one for
        // each poll, so a missing ACK gives a difference of exactly 10240.
        while (n < 10240 && psx_ack(BASE, 4))
            n++;
        polls.push_back(adapter.now() - start);
    }
    psx_sendclose(BASE, 4, DELAY);
    for (std::size_t i = 0; i < polls.size(); i++) {
        if (i == 139)
            EXPECT_EQ(polls[i], 10240u) << "no ACK after the last byte";
        else if (i == 6)
            EXPECT_GT(polls[i], 500u) << "the card fetches the frame";
        else
            EXPECT_LT(polls[i], 40u) << "byte " << i;
    }
}

TEST(sim_open, builds_devices_from_the_list)
{
    temp_dir dir;
    std::string good = dir.file("a.mcr"), shortimg = dir.file("short.mcr");
    ASSERT_TRUE(cardimg::write_file(good, cardimg::demo()));
    // One byte short of a full image: 1024 frames of 128 bytes are 131072.
    ASSERT_TRUE(cardimg::write_file(shortimg, cardimg::image(131071)));
    struct {
        std::string setting;
        bool ok;
    } cases[] = {
        {"", true},
        {"card@1A=" + good, true},
        {"card@1a=" + good + ",fail-read=450,fail-write=192", true},
        {"card@3B=" + good + ";card@1A=" + good, true},
        {"card@1A=" + good + ";card@1A=" + good, false}, // two cards in one slot
        {"card@9A=" + good, false},
        {"card@1E=" + good, false},
        {"card@1A=", false},
        {"card1A=" + good, false},
        {"disk@1A=" + good, false},
        {"card@1A=" + good + ",fail-read=", false},
        {"card@1A=" + good + ",fail-read=x", false},
        {"card@1A=" + good + ",fail-read=0x", false},
        {"card@1A=" + good + ",fail-read= 5", false},
        {"card@1A=" + good + ",fail-read=0x1C2,seed=7,flip=10,drop-ack=10,fail-reads=5,fail-writes=5,pull-after=9000", true},
        {"card@1A=" + good + ",flip=1000001", false},
        {"card@1A=" + good + ",speed=3", false},
        {"card@1A=" + good + ";", false},
        {"card@1A=" + dir.file("missing.mcr"), false},
        {"card@1A=" + shortimg, false},
        {"card@1A=" + dir.path(), false}, // a directory
        {"wiring=straight;card@1A=" + good, true},
        {"card@1A=" + good + ";wiring=inverters;registers-log=" + dir.file("regs"), true},
        {"wiring=crossed;card@1A=" + good, false},
        {"wiring=;card@1A=" + good, false},
        {"registers-log=", false},
        {"speed=fast", false},
    };
    for (const auto &c : cases) {
        std::string error;
        auto port = sim_open(c.setting, BASE, error);
        EXPECT_EQ(port != nullptr, c.ok) << c.setting << ": " << error;
        // The message and the result go together: a setting that opens leaves `error` empty, and a
        // refused one must fill it.
        EXPECT_EQ(error.empty(), c.ok) << c.setting;
    }
}

TEST(sim_open, frame_numbers_are_decimal_even_with_a_leading_zero)
{
    temp_dir dir;
    std::string path = dir.file("a.mcr");
    ASSERT_TRUE(cardimg::write_file(path, cardimg::demo()));
    std::string error;
    auto port = sim_open("card@1A=" + path + ",fail-read=0450", BASE, error);
    ASSERT_TRUE(port) << error;
    installed_port installed{*port};
    // Read as octal, 0450 would be 4 * 64 + 5 * 8 = 296, so frame 296 must read well and frame 450
    // must fail.
    EXPECT_NE(psx_memcard_read_frame(BASE, 1, 1, DELAY, 296), nullptr);
    EXPECT_EQ(psx_memcard_read_frame(BASE, 1, 1, DELAY, 450), nullptr);
}

} // namespace
