// The PS3 Memory Card Adaptor back end against the simulated adaptor (the
// same USB transport as libusb's, passing the bus bytes to a simulated
// card through the library); the tools on it are in reader_tools_test.cpp.
#include "card_image.h"
#include "ps3mca.h"
#include "ps3mca_sim.h"
#include "run_tool.h"
#include "usb_libusb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifdef KORVANE_HAVE_LIBUSB
#include <libusb.h>
#endif

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

using ::testing::HasSubstr;

namespace {

using bytes = std::vector<unsigned char>;

// Each test gets its own folder holding card.mcr, a copy of the demo image. The simulator works on
// that file, so `image` is what reads must return and the file shows what writes stored.
struct adaptor_card : ::testing::Test {
    temp_dir dir;
    cardimg::image image = cardimg::demo();
    // Built from `dir`, so it must stay declared after it: members are initialised in the order of
    // their declaration.
    std::string path = dir.file("card.mcr");

    void SetUp() override { write_file(path, std::string(image.begin(), image.end())); }
    // `options` goes straight behind the path, so each option brings its own leading comma. A
    // failed open is only recorded here, since ASSERT needs a function returning void; callers
    // must check the pointer before using it.
    std::unique_ptr<ps3mca_card> open(const std::string &options = "")
    {
        std::string error;
        auto c = ps3mca_sim_open("card=" + path + options, error);
        EXPECT_TRUE(c) << error;
        return c;
    }
    // The 128 bytes of one frame in the demo image: frame 7 is bytes 896 to 1023.
    bytes card_frame(int frame) const { return bytes(image.begin() + frame * 128, image.begin() + frame * 128 + 128); }
    static std::size_t at(int frame) { return static_cast<std::size_t>(frame) * 128; }
};

TEST_F(adaptor_card, reads_every_frame_and_stores_what_it_writes)
{
    auto c = open();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->describe(), "the PS3 Memory Card Adaptor on USB 0-0 (simulated)");
    bytes got(card::CARD_BYTES);
    // Each frame lands at its own offset (frame 450 at 57600), so a frame answered out of place
    // shows up in the comparison of the whole image.
    for (int f = 0; f < card::CARD_FRAMES; f++)
        ASSERT_TRUE(c->read_frame(f, got.data() + at(f))) << "frame " << f << ": " << c->fault();
    EXPECT_EQ(got, bytes(image.begin(), image.end()));
    cardimg::image other = cardimg::random(4);
    // The first frame, one in the middle and the last, to catch a frame number cut or shifted at
    // either end.
    for (int f : {0, 450, 1023}) {
        frame_end end = c->write_frame(f, other.data() + f * 128);
        ASSERT_TRUE(end) << c->fault();
        EXPECT_EQ(end.status, CARD_END_GOOD);
    }
    // Destroys the card before the file is read, so the check does not depend on when the
    // simulator stores its writes.
    c.reset();
    std::string after = read_file(path);
    for (int f : {0, 450, 1023})
        EXPECT_EQ(after.substr(at(f), 128), std::string(other.begin() + f * 128, other.begin() + f * 128 + 128));
    // Frame 1 lies beside a written frame and must still hold the demo bytes.
    EXPECT_EQ(after.substr(128, 128), std::string(image.begin() + 128, image.begin() + 256));
}

TEST_F(adaptor_card, every_failed_frame_says_what_the_adaptor_answered_and_the_next_frame_works)
{
    // The read answer has 144 bytes and the write answer 142, so the same cut to 64 bytes must
    // give a different line for each direction. The last two rows ask only that the frame be
    // named.
    struct {
        std::string options;
        bool write;
        std::string says;
    } cases[] = {
        {",refuse-at=450", false, "refused the read of frame 450 (0xAF: the card is not ready)"},
        {",refuse-at=450", true, "refused the write of frame 450 (0xAF"},
        {",short-at=450", false, "sent 64 of the 144 bytes of the frame read answer for frame 450"},
        {",short-at=450", true, "sent 64 of the 142 bytes of the frame write answer for frame 450"},
        {",timeout-at=450", false, "did not answer the frame read request for frame 450 within 1.0 s"},
        {",timeout-at=450", true, "did not answer the frame write request for frame 450 within 1.0 s"},
        {",fail-read=450", false, "frame 450"},
        {",fail-write=450", true, "frame 450"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options + (c.write ? " write" : " read"));
        // A new adaptor for each row, so no fault carries over to the next.
        auto a = open(c.options);
        ASSERT_TRUE(a);
        unsigned char data[128];
        // Gives the write known bytes to send, those of frame 7, rather than an uninitialised
        // buffer.
        std::memcpy(data, card_frame(7).data(), 128);
        EXPECT_FALSE(c.write ? a->write_frame(450, data) : a->read_frame(450, data));
        EXPECT_THAT(a->fault(), HasSubstr(c.says));
        EXPECT_THAT(a->fault(), HasSubstr("PS3 Memory Card Adaptor on USB 0-0"));
        // Read on the same adaptor, without opening it again: what is left of a short or late
        // answer must not be taken for the answer to frame 451, hence the comparison of the bytes
        // too.
        frame_end next = a->read_frame(451, data);
        EXPECT_TRUE(next) << a->fault();
        EXPECT_EQ(bytes(data, data + 128), card_frame(451));
    }
}

TEST_F(adaptor_card, an_adaptor_unplugged_mid_run_fails_every_frame_from_then_on)
{
    // Frame 2 comes before the fault and works. Frame 4 is not the one named in the option, so its
    // failures show that the unplugged state lasts, for reads and writes alike.
    auto a = open(",unplug-at=3");
    ASSERT_TRUE(a);
    unsigned char data[128];
    EXPECT_TRUE(a->read_frame(2, data));
    EXPECT_FALSE(a->read_frame(3, data));
    EXPECT_THAT(a->fault(), HasSubstr("was unplugged for frame 3; plug it in again and run again."));
    EXPECT_FALSE(a->read_frame(4, data));
    EXPECT_FALSE(a->write_frame(4, data));
}

TEST_F(adaptor_card, a_card_that_is_not_a_playstation_card_is_refused_at_the_start)
{
    // The first three rows are card types the adaptor reports, the others options refused for
    // their value or name: 1024 is one past the last frame, and 0 ms one below the shortest wait.
    struct {
        std::string options;
        std::string says;
    } cases[] = {
        {",type=0", "No memory card is in the PS3 Memory Card Adaptor on USB 0-0 (simulated); put a PlayStation "
                    "card in"},
        {",type=2", "reports a PlayStation 2 card; korvane reads PlayStation cards only. (Some third-party"},
        {",type=7", "answered card type 0x07"},
        {",refuse-at=1024", "takes a frame number, 0..1023"},
        {",timeout=0", "takes milliseconds, 1..60000"},
        {",colour=blue", "Unknown card option 'colour'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options);
        // Declared inside the loop, so a message from an earlier row cannot satisfy this one.
        std::string error;
        EXPECT_FALSE(ps3mca_sim_open("card=" + path + c.options, error));
        EXPECT_THAT(error, HasSubstr(c.says));
    }
    std::string error;
    // The option is a known one, but without card= there is no image to simulate.
    EXPECT_FALSE(ps3mca_sim_open("type=1", error));
    EXPECT_THAT(error, HasSubstr("needs its card: ps3mca-sim:card=PATH"));
}

TEST(ps3mca_settings, the_place_and_options_are_read_and_anything_else_refused)
{
    ps3mca_settings s;
    std::string error;
    ASSERT_TRUE(ps3mca_parse("3-1.2,timeout=50", s, error)) << error;
    EXPECT_EQ(s.where, "3-1.2");
    EXPECT_EQ(s.timeout_ms, 50);
    // In turn: a path instead of a USB place, an unknown option, an option without its value, and
    // a value below the range.
    for (const char *bad : {"/dev/usb", "1-4,speed=1", "1-4,timeout", "1-4,timeout=0"}) {
        ps3mca_settings t;
        EXPECT_FALSE(ps3mca_parse(bad, t, error)) << bad;
        EXPECT_FALSE(error.empty());
    }
}

#ifdef KORVANE_HAVE_LIBUSB
// What can be seen of libusb's side on a machine without the adaptor.
TEST(ps3mca_libusb, its_error_codes_become_results_and_words)
{
    EXPECT_EQ(usb_result_of(LIBUSB_SUCCESS), usb_result::ok);
    EXPECT_EQ(usb_result_of(LIBUSB_ERROR_TIMEOUT), usb_result::timeout);
    EXPECT_EQ(usb_result_of(LIBUSB_ERROR_NO_DEVICE), usb_result::gone);
    EXPECT_EQ(usb_result_of(LIBUSB_ERROR_PIPE), usb_result::stalled);
    EXPECT_EQ(usb_result_of(LIBUSB_ERROR_IO), usb_result::failed);
    EXPECT_EQ(usb_error_words(LIBUSB_ERROR_ACCESS), "permission denied");
    EXPECT_EQ(usb_error_words(LIBUSB_ERROR_BUSY), "in use by another program");
    // A code without words of its own is given by its number, so the message still tells
    // something.
    EXPECT_EQ(usb_error_words(-1234), "libusb error -1234");
}

TEST(ps3mca_libusb, a_place_with_no_adaptor_is_named_in_the_error)
{
    std::string error;
    // Relies on nothing being plugged in at 99-9; the error must repeat the place that was asked
    // for.
    EXPECT_FALSE(usb_open_ps3mca("99-9", error));
    EXPECT_THAT(error, HasSubstr("USB 99-9"));
}
#endif

} // namespace
