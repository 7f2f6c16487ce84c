// Block information against the simulated card: the card header, directory
// and save header checks, the size and the copied fields, the title
// conversion, the merge, and what goes on the bus.
#include "adapter.h"
#include "card.h"
#include "card_image.h"
#include "recording_port.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// Each test builds a card image in memory, edits single bytes of it, puts it behind a simulated
// parallel port and compares what the psx_mcb_read functions return with a table row. The tables
// hold the rules: which frames count as good, how bytes become fields, and when a save header
// matters. The read functions hand back the same record on each call, so a test copies the result
// before it reads again if it still needs the old values. The merge tests skip the port and feed
// hand-made records straight to psx_mcb_info_merge.
constexpr int BASE = 0x378;
// CON and TAP place the card on the simulated adapter and also address it in the read calls. Both
// uses must agree, or the reads would ask for a slot with no card in it.
constexpr int CON = 1;
constexpr int TAP = 1;
constexpr int DELAY = 1;

using bytes = std::vector<uint8_t>;
using cardimg::image;

// A card that also notes the frame number of every command it receives.
class logging_card : public sim_card {
public:
    using sim_card::sim_card;
    // Holds read commands (0x52) only. Tests compare it as a whole, so an extra, missing or
    // reordered read fails them.
    std::vector<int> frames; // in the order the commands came
protected:
    // The override only listens: it notes the byte and leaves the answer to sim_card. A frame is
    // noted before sim_card replies, so a read that is set to fail is still in the list.
    reply on_byte(int index, uint8_t received) override
    {
        // Kept until byte 5, because the command byte comes long before the frame number is
        // complete.
        if (index == 1)
            command = received;
        if (index == 4)
            high = received;
        // The frame number arrives high byte first. Frame 448 comes as 0x01 and then 0xC0, and 1
        // << 8 | 0xC0 gives 448 again.
        if (index == 5 && command == 0x52)
            frames.push_back(high << 8 | received);
        return sim_card::on_byte(index, received);
    }

private:
    uint8_t command = 0, high = 0;
};

// A card holding `img` in controller port 1, slot A, on the installed port.
struct card_on_bus {
    // The reference `card` is bound to what `adapter` returns, so `adapter` must stay declared
    // before it. Members are built in order of declaration, whatever the initialiser list says.
    // `installed` comes last and is therefore destroyed first, while the adapter it refers to
    // still exists.
    explicit card_on_bus(const image &img) : card(adapter.emplace<logging_card>(CON, TAP, img)) {}
    sim_adapter adapter{BASE};
    logging_card &card;
    installed_port installed{adapter};
};

// Turns the C string into a std::string, so that EXPECT_EQ compares the characters and not the
// pointers.
std::string title_of(const char *t) { return std::string(t); }

// Every field of the two records but `valid` is the same, byte for byte.
::testing::AssertionResult same_but_valid(const mcb_info &a, const mcb_info &b)
{
    // The arrays are compared over their full size, past the terminator too, so a stray write
    // behind a short string is noticed as well.
    bool same = a.seen == b.seen && !std::memcmp(a.title, b.title, sizeof a.title) &&
                !std::memcmp(a.file_name, b.file_name, sizeof a.file_name) &&
                !std::memcmp(a.product_code, b.product_code, sizeof a.product_code) && a.territory == b.territory &&
                a.state == b.state && a.blocks == b.blocks && a.size == b.size && a.link == b.link &&
                a.next_block == b.next_block && a.icon_flag == b.icon_flag && a.icon_frames == b.icon_frames;
    if (same)
        return ::testing::AssertionSuccess();
    // strnlen keeps the message inside the array even if the title has lost its terminator.
    return ::testing::AssertionFailure() << "a field other than valid changed (title now '"
                                         << std::string(a.title, strnlen(a.title, sizeof a.title)) << "')";
}

// --- the card header frame -------------------------------------------------

struct header_case {
    const char *what;
    std::function<void(uint8_t *)> change; // applied to frame 0
    bool valid;
};

// One right letter in its own place is enough: 'M' first or 'C' second. The two letters swapped
// give neither and fail. The bytes between are sampled at 2, 64 and 126, which are the first, a
// middle and the last one that must be zero.
TEST(block_info_header, checks_of_the_card_header_frame)
{
    const header_case cases[] = {
        {"formatted", [](uint8_t *) {}, true},
        {"'M' and another second letter", [](uint8_t *f) { f[1] = 'X'; }, true},
        {"another first letter and 'C'", [](uint8_t *f) { f[0] = 'X'; }, true},
        {"neither 'M' nor 'C'", [](uint8_t *f) { f[0] = 'C'; f[1] = 'M'; }, false},
        {"byte 2 not zero", [](uint8_t *f) { f[2] = 1; }, false},
        {"byte 64 not zero", [](uint8_t *f) { f[64] = 0x80; }, false},
        {"byte 126 not zero", [](uint8_t *f) { f[126] = 0xFF; }, false},
        {"byte 127 not 0x0E", [](uint8_t *f) { f[127] = 0x0F; }, false},
        {"byte 127 zero", [](uint8_t *f) { f[127] = 0; }, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh image for each row, so one row's damage does not reach the next.
        image img = cardimg::demo();
        c.change(cardimg::frame(img, 0));
        card_on_bus bus(img);
        // Block 2 of the demo card is good in itself, so only the change to frame 0 decides the
        // outcome.
        mcb_info_dir *dir = psx_mcb_read_dir(BASE, CON, TAP, DELAY, 2);
        // Check this and the frame list before the next call, which adds its own frames to the
        // same list.
        EXPECT_EQ(dir->valid, c.valid);
        // A header that fails ends the directory read before the directory frame.
        EXPECT_EQ(bus.card.frames, c.valid ? (std::vector<int>{0, 2}) : (std::vector<int>{0}));
        EXPECT_EQ(psx_mcb_read_info(BASE, CON, TAP, DELAY, 2)->valid, c.valid);
    }
}

// The two halves of the read are independent. A failed header skips directory frame 2, but the
// save header at 2 * 64 = 128 is fetched all the same, and the merge then rejects the block.
TEST(block_info_header, header_read_failure_fails_the_block_and_dat_is_still_read)
{
    image img = cardimg::demo();
    card_on_bus bus(img);
    bus.card.fail_read.insert(0);
    EXPECT_EQ(psx_mcb_read_info(BASE, CON, TAP, DELAY, 2)->valid, 0);
    EXPECT_EQ(bus.card.frames, (std::vector<int>{0, 128}));
}

// An adapter with nothing plugged in: the call has to come back with valid 0 rather than wait for
// an answer.
TEST(block_info_header, no_card_fails)
{
    sim_adapter adapter{BASE};
    installed_port installed{adapter};
    EXPECT_EQ(psx_mcb_read_dir(BASE, CON, TAP, DELAY, 1)->valid, 0);
    EXPECT_EQ(psx_mcb_read_info(BASE, CON, TAP, DELAY, 1)->valid, 0);
}

// Pins the order and the fact that frame 0 is read again for each block, not remembered from the
// call before. Block n has its directory entry in frame n and its save header in frame n * 64, so
// block 7 uses 448 and block 15 uses 960.
TEST(block_info_header, frames_go_on_the_bus_header_directory_save_header)
{
    image img = cardimg::demo();
    card_on_bus bus(img);
    ASSERT_EQ(psx_mcb_read_info(BASE, CON, TAP, DELAY, 7)->valid, 1);
    ASSERT_EQ(psx_mcb_read_info(BASE, CON, TAP, DELAY, 15)->valid, 1);
    EXPECT_EQ(bus.card.frames, (std::vector<int>{0, 7, 7 * 64, 0, 15, 15 * 64}));
}

// --- the directory frame and the save header frame --------------------------

struct block_case {
    const char *what;
    // The high four bits become `state` and the low four become `link`. 0xA1 gives state 10 and
    // link 1.
    uint8_t byte0;
    // Must be 'B' for a block with link 1; with the other links tried here it may be anything.
    uint8_t byte10;
    bool good_checksum;
    // NO_SC overwrites the first letter of the save header and HALF_SC the second. Either one
    // spoils it, so here both letters are needed, unlike in the card header.
    enum { SAVE_HEADER, NO_SC, HALF_SC, DAT_UNREADABLE, DIR_UNREADABLE } dat;
    bool valid;
};

// The link decides how strict the checks are. With link 1 the directory needs its 'B' and the save
// header must be readable and signed. With other links the save header has no say. The checksum
// and a readable directory frame are required in both cases.
TEST(block_info_checks, directory_and_save_header_by_case)
{
    const block_case cases[] = {
        {"first block, 'B', save header", 0x51, 'B', true, block_case::SAVE_HEADER, true},
        {"first block without 'B'", 0x51, 'X', true, block_case::SAVE_HEADER, false},
        {"first block, save header without 'S' 'C'", 0x51, 'B', true, block_case::NO_SC, false},
        {"first block, save header 'S' and another letter", 0x51, 'B', true, block_case::HALF_SC, false},
        {"first block, save header unreadable", 0x51, 'B', true, block_case::DAT_UNREADABLE, false},
        {"deleted first block with its save header", 0xA1, 'B', true, block_case::SAVE_HEADER, true},
        {"middle block, no 'B', junk save header", 0x52, 'X', true, block_case::NO_SC, true},
        {"last block, no 'B', junk save header", 0x53, 0, true, block_case::NO_SC, true},
        {"free block, save header unreadable", 0xA0, 0, true, block_case::DAT_UNREADABLE, true},
        {"reserved link, no 'B'", 0x5F, 0, true, block_case::NO_SC, true},
        {"first block, wrong checksum", 0x51, 'B', false, block_case::SAVE_HEADER, false},
        {"middle block, wrong checksum", 0x52, 'B', false, block_case::SAVE_HEADER, false},
        {"directory frame unreadable", 0x51, 'B', true, block_case::DIR_UNREADABLE, false},
    };
    // Directory frame 6, save header frame 384.
    constexpr int BLOCK = 6;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        image img = cardimg::formatted();
        cardimg::add_save(img, {{BLOCK}, "SAVE", "SLUS-00001", "NAME0001", 'E'});
        uint8_t *dir = cardimg::frame(img, BLOCK);
        dir[0] = c.byte0;
        dir[8] = 0xFF;
        dir[10] = c.byte10;
        // Seal after the last edit, since the checksum covers the bytes changed above. The flip
        // below then makes it wrong by one bit and leaves the other bytes as they were.
        cardimg::seal(img, BLOCK);
        if (!c.good_checksum)
            dir[127] ^= 0x01;
        uint8_t *head = cardimg::frame(img, BLOCK * 64);
        if (c.dat == block_case::NO_SC)
            head[0] = 'X';
        if (c.dat == block_case::HALF_SC)
            head[1] = 'D';
        card_on_bus bus(img);
        // fail_read takes frame numbers, not block numbers, hence the multiplication.
        if (c.dat == block_case::DAT_UNREADABLE)
            bus.card.fail_read.insert(BLOCK * 64);
        if (c.dat == block_case::DIR_UNREADABLE)
            bus.card.fail_read.insert(BLOCK);

        // A copy, because the pointer leads to a record that the next read overwrites.
        mcb_info info = *psx_mcb_read_info(BASE, CON, TAP, DELAY, BLOCK);
        ASSERT_EQ(info.valid, c.valid);
        // Every call reads the save header too, whatever the directory held.
        EXPECT_EQ(bus.card.frames.back(), BLOCK * 64);
        // After a failed read the other fields still hold what an earlier read left there, so they
        // say nothing about this row.
        if (!c.valid)
            continue;
        // For 0x52 this expects state 5 and, on the next line, link 2.
        EXPECT_EQ(info.state, c.byte0 >> 4);
        EXPECT_EQ(info.link, c.byte0 & 0x0F);
        EXPECT_EQ(info.next_block, 0xFF);
        EXPECT_STREQ(info.file_name, "NAME0001");
        EXPECT_STREQ(info.product_code, "SLUS-00001");
        EXPECT_EQ(info.territory, 'E');
        // Link 1 alone brings in the save header fields, whatever the state is. The deleted block
        // 0xA1 therefore shows its title too. In the other rows these fields must be cleared, even
        // when a readable save header was there.
        if ((c.byte0 & 0x0F) == 1) {
            EXPECT_STREQ(info.title, "SAVE");
            EXPECT_EQ(info.blocks, 1);
            EXPECT_EQ(info.icon_flag, 1);
            EXPECT_EQ(info.icon_frames, 1);
        } else {
            EXPECT_STREQ(info.title, "");
            EXPECT_EQ(info.blocks, 0);
            EXPECT_EQ(info.icon_flag, 0);
            EXPECT_EQ(info.icon_frames, 0);
        }
    }
}

// A free block has no save header worth reading, so the failed read of frame 576 must not make it
// invalid. The title and counts have to be empty instead of left over from an earlier block.
TEST(block_info_checks, free_block_with_unreadable_save_header)
{
    image img = cardimg::formatted(); // 0xA0, next 0xFFFF
    card_on_bus bus(img);
    bus.card.fail_read.insert(9 * 64);
    mcb_info info = *psx_mcb_read_info(BASE, CON, TAP, DELAY, 9);
    EXPECT_EQ(info.valid, 1);
    EXPECT_EQ(info.state, 10);
    EXPECT_EQ(info.link, 0);
    EXPECT_EQ(info.next_block, 255);
    EXPECT_STREQ(info.title, "");
    EXPECT_EQ(info.blocks, 0);
    EXPECT_EQ(info.icon_flag, 0);
    EXPECT_EQ(info.icon_frames, 0);
    // The merge does not write `seen`; it belongs to the caller and is still 0 here.
    EXPECT_EQ(info.seen, 0);
}

struct size_case {
    bytes b4to7;
    int32_t size;
};

// The lowest byte comes first. 00 40 01 is 0x40 * 256 + 1 * 65536 = 81920, which is ten blocks of
// 8192 bytes. The value is not checked against the card: 1 and 16777215 pass through unchanged.
TEST(block_info_checks, size_is_bytes_4_to_6_little_endian)
{
    const size_case cases[] = {
        {{0x00, 0x20, 0x00, 0x00}, 8192},
        {{0x00, 0x40, 0x00, 0x00}, 16384},
        {{0x00, 0x00, 0x01, 0x00}, 65536},
        {{0x00, 0x40, 0x01, 0x00}, 81920}, // a real ten-block save
        {{0x00, 0xE0, 0x01, 0x00}, 122880}, // fifteen blocks
        {{0x01, 0x00, 0x00, 0x00}, 1},
        {{0xFF, 0xFF, 0xFF, 0x00}, 16777215},
        {{0x00, 0x00, 0x00, 0xFF}, 0}, // byte 7 is not read
        {{0x34, 0x12, 0x00, 0x7F}, 0x1234},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        image img = cardimg::formatted();
        uint8_t *dir = cardimg::frame(img, 3);
        std::memcpy(dir + 4, c.b4to7.data(), 4);
        // Without this the changed size bytes would break the checksum and valid would be 0.
        cardimg::seal(img, 3);
        card_on_bus bus(img);
        mcb_info_dir *d = psx_mcb_read_dir(BASE, CON, TAP, DELAY, 3);
        ASSERT_EQ(d->valid, 1);
        EXPECT_EQ(d->size, c.size);
    }
}

// The copies go by length, not by content: ten bytes from 12 and eight bytes from 22, each
// followed by a terminator. Spaces, symbols and bytes above 0x7F stay as they are.
TEST(block_info_checks, names_territory_and_next_block_are_copied_unchanged)
{
    image img = cardimg::formatted();
    uint8_t *dir = cardimg::frame(img, 4);
    // Link 2, a middle block, so byte 10 needs no 'B' and the frame passes as it stands.
    dir[0] = 0x52;
    dir[8] = 0x9C; // no next block, passed on as it is
    dir[11] = 'Q';
    std::memcpy(dir + 12, "BESLESP#@\\", 10); // all ten characters, no terminator
    std::memcpy(dir + 22, "AB CD\xE9GH", 8);
    dir[30] = 'Z'; // behind the name: not part of it
    cardimg::seal(img, 4);
    card_on_bus bus(img);
    mcb_info_dir d = *psx_mcb_read_dir(BASE, CON, TAP, DELAY, 4);
    ASSERT_EQ(d.valid, 1);
    // Compares the whole array, terminator included. The explicit length is needed because
    // std::string would otherwise stop at the zero byte in the literal.
    EXPECT_EQ(std::string(d.product_code, sizeof d.product_code), std::string("BESLESP#@\\\0", 11));
    EXPECT_EQ(std::string(d.file_name, sizeof d.file_name), std::string("AB CD\xE9GH\0", 9));
    EXPECT_EQ(d.territory, 'Q');
    EXPECT_EQ(d.next_block, 0x9C);
    EXPECT_EQ(d.state, 5);
    EXPECT_EQ(d.link, 2);
    // The same names once more through the merge, which copies them into another record.
    mcb_info info = *psx_mcb_read_info(BASE, CON, TAP, DELAY, 4);
    EXPECT_STREQ(info.product_code, "BESLESP#@\\");
    EXPECT_STREQ(info.file_name, "AB CD\xE9GH");
}

// The next-block field is 16 bits (bytes 8..9), as the console reads it:
// byte 8 alone names a block only while byte 9 is zero.
TEST(block_info_checks, next_block_reads_both_bytes_of_the_field)
{
    // The rows come down to one rule: if byte 8 is 0x00 to 0x0E and byte 9 is not zero, the result
    // is 0xFF; otherwise byte 8 is returned. For 0x0103, byte 8 alone would wrongly point to block
    // 4.
    const struct {
        uint8_t byte8, byte9;
        // Counted from 0, so 0x03 means block 4.
        unsigned char next_block;
    } cases[] = {
        {0x03, 0x00, 0x03}, // block 4
        {0x0E, 0x00, 0x0E}, // block 15, the last there is
        {0x03, 0x01, 0xFF}, // 0x0103: no block of the card
        {0x00, 0x80, 0xFF}, // 0x8000
        {0x0E, 0xFF, 0xFF}, // 0xFF0E
        {0xFF, 0xFF, 0xFF}, // the end of a chain
        {0x9C, 0xFF, 0x9C}, // byte 8 says none by itself: kept as it is
        {0x20, 0x00, 0x20},
    };
    for (const auto &c : cases) {
        // The int{} makes the bytes print as numbers; a uint8_t would come out as a character.
        SCOPED_TRACE(testing::Message() << "bytes 8..9 " << int{c.byte8} << " " << int{c.byte9});
        image img = cardimg::formatted();
        // A two-block save makes block 2 a proper first block, so read_info, which also checks the
        // save header, accepts it and only the link bytes vary.
        cardimg::add_save(img, {{2, 5}, "TWO"});
        uint8_t *dir = cardimg::frame(img, 2);
        dir[8] = c.byte8;
        dir[9] = c.byte9;
        cardimg::seal(img, 2);
        card_on_bus bus(img);
        EXPECT_EQ(psx_mcb_read_dir(BASE, CON, TAP, DELAY, 2)->next_block, c.next_block);
        EXPECT_EQ(psx_mcb_read_info(BASE, CON, TAP, DELAY, 2)->next_block, c.next_block);
    }
}

// Byte 2 is split in half: 0xE3 gives icon_flag 14 from the high bits and icon_frames 3 from the
// low bits. Byte 3 is the block count and is passed on even at 254, more than a card can hold.
TEST(block_info_checks, save_header_icon_and_block_count)
{
    image img = cardimg::formatted();
    cardimg::add_save(img, {{2, 3}, "T"});
    uint8_t *head = cardimg::frame(img, 2 * 64);
    head[2] = 0xE3;
    head[3] = 0xFE;
    card_on_bus bus(img);
    mcb_info_dat dat = *psx_mcb_read_dat(BASE, CON, TAP, DELAY, 2);
    ASSERT_EQ(dat.valid, 1);
    EXPECT_EQ(dat.icon_flag, 0x0E);
    EXPECT_EQ(dat.icon_frames, 3);
    EXPECT_EQ(dat.blocks, 0xFE);
}

// The range check has to come before the first port access. An empty log shows that not even a
// select was sent.
TEST(block_info_checks, read_dat_outside_1_to_15_puts_nothing_on_the_bus)
{
    recording_port port;
    installed_port installed{port};
    for (int block : {0, 16, -1, 64, 1000}) {
        SCOPED_TRACE(block);
        EXPECT_EQ(psx_mcb_read_dat(BASE, CON, TAP, DELAY, block)->valid, 0);
        EXPECT_TRUE(port.log.empty());
    }
}

// The two ends of the allowed range. Read on its own, the save header needs neither frame 0 nor
// the directory, so one frame per call is expected: 64 and 960.
TEST(block_info_checks, read_dat_blocks_1_and_15_are_read)
{
    image img = cardimg::formatted();
    cardimg::add_save(img, {{1}, "ONE"});
    cardimg::add_save(img, {{15}, "FIFTEEN"});
    card_on_bus bus(img);
    EXPECT_STREQ(psx_mcb_read_dat(BASE, CON, TAP, DELAY, 1)->title, "ONE");
    EXPECT_STREQ(psx_mcb_read_dat(BASE, CON, TAP, DELAY, 15)->title, "FIFTEEN");
    EXPECT_EQ(bus.card.frames, (std::vector<int>{64, 960}));
}

// --- title conversion -----------------------------------------------------

struct title_case {
    const char *what;
    bytes title; // bytes 4.. of the save header frame; the rest zero
    std::string text;
};

// Builds long titles from one pair: 46 pairs fill the 92 title bytes.
bytes repeat(const bytes &unit, int times)
{
    bytes out;
    for (int i = 0; i < times; i++)
        out.insert(out.end(), unit.begin(), unit.end());
    return out;
}

// `n` is clamped to the size, so the default takes everything. With 91 it gives the expected text
// of a title that was cut.
std::string text(const bytes &b, std::size_t n = std::string::npos)
{
    return std::string(b.begin(), b.begin() + static_cast<long>(std::min(n, b.size())));
}

// `a` is taken by value, so the caller's bytes stay as they were and the calls can be nested.
bytes concat(bytes a, const bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The title is read in pairs. A lead byte of 0 ends it. Lead 0x82 maps second bytes 0x4F to 0x7F
// by subtracting 0x1F (0x60 gives 0x41, 'A') and 0x81 to 0x9A by subtracting 0x20 (0x81 gives
// 0x61, 'a'); the rest become '?'. Lead 0x81 knows a short list of punctuation and gives '?'
// otherwise. With another lead both bytes are copied, and a second byte of 0 ends the title. Since
// pairs are fixed, 'A' 0x82 0x60 'B' stays four raw bytes.
TEST(block_info_title, conversion_cases)
{
    const title_case cases[] = {
        {"full-width letters, space and digits", {0x82, 0x60, 0x82, 0x81, 0x81, 0x40, 0x82, 0x4F, 0x82, 0x9A, 0x00}, "Aa 0z"},
        {"0x82 above the small letters", {0x82, 0x9B, 0x00, 0x00}, "?"},
        {"0x82 between capitals and small letters", {0x82, 0x80, 0x00, 0x00}, "?"},
        {"0x82 below the digits", {0x82, 0x4E, 0x00, 0x00}, "?"},
        {"0x82 0x7A shifts to '['", {0x82, 0x7A, 0x00, 0x00}, "["},
        {"0x82 0x59 shifts to ':'", {0x82, 0x59, 0x00, 0x00}, ":"},
        {"0x82 0x7F shifts to '`'", {0x82, 0x7F, 0x00, 0x00}, "`"},
        {"0x82 0x4F..0x58 are the digits", {0x82, 0x50, 0x82, 0x58, 0, 0}, "19"},
        {"0x81 0x00 is '?' and does not end the title", {0x81, 0x00, 0x82, 0x60, 0x00, 0x00}, "?A"},
        {"0x82 0x00 is '?' and does not end the title", {0x82, 0x00, 0x82, 0x61, 0x00, 0x00}, "?B"},
        {"the 0x81 punctuation",
         {0x81, 0x40, 0x81, 0x44, 0x81, 0x46, 0x81, 0x49, 0x81, 0x5E, 0x81, 0x68, 0x81, 0x69, 0x81, 0x6A, 0x81, 0x6D,
          0x81, 0x6E, 0x81, 0x7C, 0x81, 0x93, 0x00},
         " .:!/\"()[]-%"},
        {"other 0x81 characters", {0x81, 0x48, 0x81, 0x41, 0x81, 0xFF, 0x00}, "???"},
        {"single-byte text", {'A', 'B', 'C', 0x00}, "ABC"},
        {"single-byte text of even length", {'A', 'B', 'C', 'D', 0x00, 0x00}, "ABCD"},
        {"other lead byte copied through", {0x83, 0x41, 0x00}, "\x83\x41"},
        {"a kanji pair copied through", {0x88, 0x9F, 0x93, 0xFA, 0x00, 0x00}, "\x88\x9F\x93\xFA"},
        {"no resynchronisation after a single byte", {'A', 0x82, 0x60, 'B', 0x00}, "A\x82\x60" "B"},
        {"a second byte of 0 ends after the lead", {'A', 0x00, 'B', 'C'}, "A"},
        {"a lead byte of 0 ends whatever follows", {0x82, 0x60, 0x00, 0x41, 0x82, 0x60}, "A"},
        {"junk after the terminator", concat({0x82, 0x60, 0x00, 0x00}, repeat({0xFF, 0x55}, 40)), "A"},
        {"empty", {0x00, 0x82}, ""},
        {"32 full-width characters ended at byte 68",
         concat(concat(cardimg::fullwidth("ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"), {0x00, 0x00}), repeat({0x41}, 26)),
         "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"},
        {"46 full-width pairs and no terminator", repeat({0x82, 0x61}, 46), std::string(46, 'B')},
        {"92 single bytes and no terminator: cut to 91", repeat({'x', 'y'}, 46), text(repeat({'x', 'y'}, 46), 91)},
        {"45 single-byte pairs and a full-width one: 91 characters", concat(repeat({'a', 'b'}, 45), {0x81, 0x49}),
         text(repeat({'a', 'b'}, 45)) + "!"},
        {"45 single-byte pairs and a lead byte before the end", concat(repeat({'a', 'b'}, 45), {'c', 0x00}),
         text(repeat({'a', 'b'}, 45)) + "c"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Guards the table itself: a longer row would run past the title bytes of the frame.
        ASSERT_LE(c.title.size(), 92u);
        image img = cardimg::formatted();
        cardimg::add_save(img, {{5}, "X"});
        // After add_save, which has already written its own title "X" to this block.
        cardimg::set_title_bytes(img, 5, c.title);
        card_on_bus bus(img);
        mcb_info_dat dat = *psx_mcb_read_dat(BASE, CON, TAP, DELAY, 5);
        ASSERT_EQ(dat.valid, 1);
        // Must pass before the comparison, because title_of reads up to the first zero and would
        // run off the array without one.
        ASSERT_NE(std::memchr(dat.title, 0, sizeof dat.title), nullptr) << "title not terminated";
        EXPECT_EQ(title_of(dat.title), c.text);
        // The same title through the full read, to show that the merge does not shorten or alter
        // it.
        mcb_info info = *psx_mcb_read_info(BASE, CON, TAP, DELAY, 5);
        ASSERT_EQ(info.valid, 1);
        EXPECT_EQ(title_of(info.title), c.text);
    }
}

// Both blocks go through the same record. The first title fills it with 91 characters, so if the
// second were written without its terminator, 88 old letters would show behind "SSS".
TEST(block_info_title, a_short_title_after_a_long_one_keeps_nothing_of_it)
{
    image img = cardimg::formatted();
    cardimg::add_save(img, {{2}, "X"});
    cardimg::set_title_bytes(img, 2, repeat({'L', 'L'}, 46));
    cardimg::add_save(img, {{3}, "X"});
    // The third 'S' is paired with a zero byte, which is what ends the title here.
    cardimg::set_title_bytes(img, 3, {'S', 'S', 'S'}); // no terminator pair: the rest of the frame is zero
    card_on_bus bus(img);
    EXPECT_EQ(std::strlen(psx_mcb_read_info(BASE, CON, TAP, DELAY, 2)->title), 91u);
    EXPECT_STREQ(psx_mcb_read_info(BASE, CON, TAP, DELAY, 3)->title, "SSS");
}

// --- merge ------------------------------------------------------------------

struct merge_case {
    const char *what;
    bool dir_valid;
    unsigned char link;
    bool dat_valid;
    bool valid;
    // True only for link 1 with both inputs valid. A good save header beside another link is
    // ignored.
    bool from_dat; // title and counts from the save header (else empty, 0)
};

// A failed directory always fails the merge, whatever the save header says. With a good directory,
// a failed save header matters for link 1 alone.
TEST(block_info_merge, by_case)
{
    const merge_case cases[] = {
        {"directory failed, first block", false, 1, true, false, false},
        {"directory failed, middle block", false, 2, true, false, false},
        {"directory failed, save header failed", false, 0, false, false, false},
        {"first block, save header failed", true, 1, false, false, false},
        {"first block, save header good", true, 1, true, true, true},
        {"no link, save header good", true, 0, true, true, false},
        {"middle block, save header failed", true, 2, false, true, false},
        {"last block, save header good", true, 3, true, true, false},
        {"reserved, save header failed", true, 15, false, true, false},
        {"unknown link, save header good", true, 7, true, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        mcb_info_dir dir{};
        dir.valid = c.dir_valid;
        std::strcpy(dir.file_name, "FILENAME");
        std::strcpy(dir.product_code, "SLUS-01234");
        dir.territory = 'I';
        dir.size = 81920;
        dir.state = 5;
        dir.link = c.link;
        dir.next_block = 3;
        mcb_info_dat dat{};
        dat.valid = c.dat_valid;
        std::strcpy(dat.title, "THE TITLE");
        dat.blocks = 10;
        dat.icon_flag = 1;
        dat.icon_frames = 3;

        mcb_info before;
        // A fill that no input contains, so a field written by mistake in a failed merge differs
        // from `before`.
        std::memset(&before, 0xA5, sizeof before);
        before.title[91] = 0;
        mcb_info info = before;
        mcb_info *r = psx_mcb_info_merge(dir, dat, &info);
        // The merge returns the record it was given, not one of its own.
        EXPECT_EQ(r, &info);
        EXPECT_EQ(info.valid, c.valid);
        EXPECT_EQ(info.seen, 0xA5); // the caller's
        // A failed merge may touch `valid` and nothing else, so the caller keeps the last good
        // data.
        if (!c.valid) {
            EXPECT_TRUE(same_but_valid(info, before));
            continue;
        }
        EXPECT_STREQ(info.file_name, "FILENAME");
        EXPECT_STREQ(info.product_code, "SLUS-01234");
        EXPECT_EQ(info.territory, 'I');
        EXPECT_EQ(info.size, 81920);
        EXPECT_EQ(info.state, 5);
        EXPECT_EQ(info.link, c.link);
        EXPECT_EQ(info.next_block, 3);
        EXPECT_STREQ(info.title, c.from_dat ? "THE TITLE" : "");
        EXPECT_EQ(info.blocks, c.from_dat ? 10 : 0);
        EXPECT_EQ(info.icon_flag, c.from_dat ? 1 : 0);
        EXPECT_EQ(info.icon_frames, c.from_dat ? 3 : 0);
    }
}

// The inputs are filled to the last byte and have no zero anywhere in their text. The merge must
// therefore set the terminators itself: 91 characters plus one for the title, 8 plus one for the
// file name, 10 plus one for the product code.
TEST(block_info_merge, unterminated_inputs_give_terminated_fields)
{
    mcb_info_dir dir;
    std::memset(&dir, 'd', sizeof dir);
    dir.valid = 1;
    // Link 1, or the title would be left empty and its cut not tested.
    dir.link = 1;
    mcb_info_dat dat;
    std::memset(&dat, 't', sizeof dat);
    dat.valid = 1;
    mcb_info info{};
    psx_mcb_info_merge(dir, dat, &info);
    ASSERT_EQ(info.valid, 1);
    EXPECT_EQ(std::string(info.title, sizeof info.title), std::string(91, 't') + '\0');
    EXPECT_EQ(std::string(info.file_name, sizeof info.file_name), std::string(8, 'd') + '\0');
    EXPECT_EQ(std::string(info.product_code, sizeof info.product_code), std::string(10, 'd') + '\0');
}

// --- the records ------------------------------------------------------------

TEST(block_info_records, same_pointers_and_only_valid_changes_after_a_failed_read)
{
    image good = cardimg::demo();
    // Declared outside the block, since the returned pointer has to stay the same after this card
    // and its port are gone.
    mcb_info *first;
    mcb_info kept;
    {
        card_on_bus bus(good);
        first = psx_mcb_read_info(BASE, CON, TAP, DELAY, 2);
        ASSERT_EQ(first->valid, 1);
        // A copy of the contents, because later reads go to the place `first` points to.
        kept = *first;
        // Different blocks give the same address. On the next line this also holds for block 0,
        // which is refused without a read.
        EXPECT_EQ(psx_mcb_read_dir(BASE, CON, TAP, DELAY, 2), psx_mcb_read_dir(BASE, CON, TAP, DELAY, 3));
        EXPECT_EQ(psx_mcb_read_dat(BASE, CON, TAP, DELAY, 2), psx_mcb_read_dat(BASE, CON, TAP, DELAY, 0));
    }
    // One failure for each of the three frames a full read needs: card header, directory and save
    // header (6 * 64 = 384).
    const std::function<void(card_on_bus &)> failures[] = {
        [](card_on_bus &b) { b.card.fail_read.insert(0); },
        [](card_on_bus &b) { b.card.fail_read.insert(6); },
        [](card_on_bus &b) { b.card.fail_read.insert(6 * 64); },
    };
    for (const auto &fail : failures) {
        // A new card each time, so only the one chosen frame fails.
        card_on_bus bus(good);
        fail(bus);
        // It has to be a first block: with any other link the unreadable save header would be
        // accepted and valid would be 1.
        mcb_info *again = psx_mcb_read_info(BASE, CON, TAP, DELAY, 6); // block 6: a first block
        EXPECT_EQ(again, first);
        EXPECT_EQ(again->valid, 0);
        EXPECT_TRUE(same_but_valid(*again, kept));
    }
    {
        // The fourth way to fail, where no frame arrives at all. The record must still show block
        // 2 of the card that was read first.
        sim_adapter empty{BASE}; // no card at all
        installed_port installed{empty};
        mcb_info *again = psx_mcb_read_info(BASE, CON, TAP, DELAY, 1);
        EXPECT_EQ(again, first);
        EXPECT_EQ(again->valid, 0);
        EXPECT_TRUE(same_but_valid(*again, kept));
    }
}

TEST(block_info_records, read_info_of_every_demo_block)
{
    image img = cardimg::demo();
    card_on_bus bus(img);
    std::vector<std::string> titles;
    for (int b = 1; b <= 15; b++) {
        // Copied for each block, as the next turn of the loop overwrites the record.
        mcb_info info = *psx_mcb_read_info(BASE, CON, TAP, DELAY, b);
        ASSERT_EQ(info.valid, 1) << b;
        titles.push_back(info.title);
    }
    // `titles` counts from 0, so titles[5] is block 6. Block 3, at titles[2], is valid but has no
    // title.
    EXPECT_EQ(titles[0], "MEMORY CARD DEMO");
    EXPECT_EQ(titles[1], "Three Block Save: Lap 3");
    EXPECT_EQ(titles[2], "");
    EXPECT_EQ(titles[5], "Chapter 2 - 100% [Hard]");
    EXPECT_EQ(titles[7], "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345");
    // 15 blocks at three frames each. The blocks without a title also cost a save header read.
    EXPECT_EQ(bus.card.frames.size(), 45u);
}

} // namespace
