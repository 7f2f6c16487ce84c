// The tools' frame-level view of a card: through the library it puts on the
// bus exactly what the library's own block functions put there, and a block
// goes frame by frame and stops at the first failed frame.
#include "adapter.h"
#include "card.h"
#include "card_image.h"
#include "card_io.h"
#include "frame_card.h"
#include "recording_port.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Compares the register traffic of bus_card and the card block functions with that of the
// library's own block functions. Each side runs through on_fresh_card, which builds a new
// simulated card, installs a logging adapter as the port, makes the calls and returns the trace
// and the final card contents. Equal traces therefore mean the same accesses with the same values
// in the same order. The last test uses no bus: scripted_frames stands in for the card and records
// which frames are asked for.
constexpr int BASE = 0x378;
constexpr int CON = 2;
constexpr int TAP = 3;
constexpr int DELAY = 2;

using bytes = std::vector<unsigned char>;

// The simulated adapter with every register access logged on its way.
struct logged_adapter : korv_port {
    sim_adapter adapter{BASE};
    std::vector<port_access> log;

    void out(unsigned short address, unsigned char value) override
    {
        log.push_back({true, address, value});
        adapter.out(address, value);
    }
    unsigned char in(unsigned short address) override
    {
        unsigned char v = adapter.in(address);
        // Logged after the call, as the value is known only then; the trace thus compares what was
        // read as well as what was written.
        log.push_back({false, address, v});
        return v;
    }
};

// One run on a fresh simulated card: its register trace and the card after it.
struct card_run {
    std::vector<port_access> trace;
    bytes image;
};
// fail_read and fail_write are frame numbers counted over the whole card, and a negative one means
// no failure.
template <class F> card_run on_fresh_card(int fail_read, int fail_write, F run)
{
    logged_adapter port;
    sim_card &sim = port.adapter.emplace<sim_card>(CON, TAP, cardimg::demo());
    if (fail_read >= 0)
        sim.fail_read.insert(fail_read);
    if (fail_write >= 0)
        sim.fail_write.insert(fail_write);
    installed_port installed{port};
    run();
    // Both are copied out here, before installed, port and the simulated card inside it are
    // destroyed.
    return {port.log, bytes(sim.image().begin(), sim.image().end())};
}

TEST(bus_card_trace, block_reads_put_the_library_block_read_on_the_bus)
{
    cardimg::image image = cardimg::demo();
    // Frame 448 opens block 7 and 481 lies inside it; with a failure the traces must also stop at
    // the same access.
    for (int failing : {-1, 7 * 64, 7 * 64 + 33}) { // none, the first frame, one inside
        SCOPED_TRACE(failing);
        card_run library = on_fresh_card(failing, -1, [] { psx_memcard_read_block(BASE, CON, TAP, DELAY, 7); });
        bytes got(BLOCK_BYTES);
        bool good = false;
        card_run tools = on_fresh_card(failing, -1, [&] {
            bus_card card(BASE, CON, TAP, DELAY);
            good = card_read_block(card, 7, got.data());
        });
        EXPECT_EQ(tools.trace, library.trace);
        EXPECT_EQ(good, failing < 0);
        if (good) {
            EXPECT_EQ(got, bytes(image.begin() + 7 * 8192, image.begin() + 8 * 8192));
        }
    }
}

TEST(bus_card_trace, block_writes_put_the_library_block_write_on_the_bus)
{
    cardimg::image other = cardimg::random(5);
    bytes block(other.begin() + 4 * 8192, other.begin() + 5 * 8192);
    for (int failing : {-1, 4 * 64 + 10}) {
        SCOPED_TRACE(failing);
        card_run library =
            on_fresh_card(-1, failing, [&] { psx_memcard_write_block(BASE, CON, TAP, DELAY, 4, block.data()); });
        bool good = false;
        card_run tools = on_fresh_card(-1, failing, [&] {
            bus_card card(BASE, CON, TAP, DELAY);
            good = card_write_block(card, 4, block.data());
        });
        EXPECT_EQ(tools.trace, library.trace);
        // After a failure at frame 266 this compares a partly written block: both sides must leave
        // the same card contents behind.
        EXPECT_EQ(tools.image, library.image);
        EXPECT_EQ(good, failing < 0);
        if (good) {
            EXPECT_EQ(bytes(tools.image.begin() + 4 * 8192, tools.image.begin() + 5 * 8192), block);
        }
    }
}

TEST(bus_card_trace, a_frame_reports_the_good_end_status_or_none)
{
    cardimg::image image = cardimg::demo();
    unsigned char data[card::FRAME_BYTES];
    frame_end good{}, failed{};
    // Built before either run installs its port and used in both, so each read_frame has to go to
    // the port installed at that moment.
    bus_card card(BASE, CON, TAP, DELAY);
    on_fresh_card(-1, -1, [&] { good = card.read_frame(3, data); });
    EXPECT_TRUE(good.good);
    EXPECT_EQ(good.status, CARD_END_GOOD);
    EXPECT_EQ(bytes(data, data + card::FRAME_BYTES), bytes(image.begin() + 3 * 128, image.begin() + 4 * 128));
    on_fresh_card(3, -1, [&] { failed = card.read_frame(3, data); });
    EXPECT_FALSE(failed.good);
    EXPECT_EQ(failed.status, CARD_END_NONE);
    // A failed frame alone does not count as a fault of the card object.
    EXPECT_EQ(card.fault(), "");
}

// A card that fails one frame number and remembers what was asked of it.
struct scripted_frames : frame_card {
    int failing = -1;
    std::vector<int> asked;
    frame_end read_frame(int frame, unsigned char *data) override
    {
        asked.push_back(frame);
        for (int i = 0; i < card::FRAME_BYTES; i++)
            data[i] = static_cast<unsigned char>(frame + i);
        return {frame != failing, frame != failing ? CARD_END_GOOD : 0xFF};
    }
    frame_end write_frame(int frame, const unsigned char *) override
    {
        asked.push_back(frame);
        return {frame != failing, frame != failing ? CARD_END_GOOD : 0x4E};
    }
};

TEST(card_blocks, go_frame_by_frame_and_stop_at_the_first_failed_frame)
{
    struct {
        int block, failing;
        // Counts the failed frame itself: failing frame 201 of block 3 means 192 to 201 are asked,
        // ten in all, while a failure in the last frame still asks for all 64.
        std::size_t frames_asked;
    } cases[] = {{0, -1, 64}, {15, -1, 64}, {15, 15 * 64 + 63, 64}, {3, 3 * 64, 1}, {3, 3 * 64 + 9, 10}};
    for (const auto &c : cases) {
        for (bool write : {false, true}) {
            SCOPED_TRACE(testing::Message() << "block " << c.block << " failing " << c.failing << " write " << write);
            scripted_frames frames;
            frames.failing = c.failing;
            bytes buf(BLOCK_BYTES);
            bool good = write ? card_write_block(frames, c.block, buf.data())
                              : card_read_block(frames, c.block, buf.data());
            EXPECT_EQ(good, c.failing < 0);
            ASSERT_EQ(frames.asked.size(), c.frames_asked);
            for (std::size_t i = 0; i < frames.asked.size(); i++)
                EXPECT_EQ(frames.asked[i], c.block * 64 + static_cast<int>(i));
            if (!write && good) {
                // Byte 1 of the block's last frame, at offset 8065: block 0 gives 0 + 63 + 1 = 64
                // there, and block 15 gives 1024, which wraps to 0.
                EXPECT_EQ(buf[63 * 128 + 1], static_cast<unsigned char>(c.block * 64 + 63 + 1));
            }
        }
    }
}

} // namespace
