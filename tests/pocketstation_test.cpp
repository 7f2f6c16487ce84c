// A PocketStation in the serial card reader's slot, against the simulated
// reader holding the simulated PocketStation: its information, its BIOS
// and its clock through the firmware's commands, and what old firmware, a
// plain card and a failing line make of them.
#include "card_image.h"
#include "pocketstation_sim.h"
#include "run_tool.h"
#include "serial.h"
#include "serial_sim.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using bytes = std::vector<unsigned char>;

// Upper bounds, never met while an answer is coming; for silence, a short wait.
const std::string answers = ",timeout=10000,ready=10000";
// For the cases where the reader is meant to go quiet. `open` puts it after `answers`, so the
// option string names timeout twice, and the "within 1.0 s" sentence below comes out only if the
// later value wins.
const std::string silence = ",timeout=1000";

// Takes the date as people write it and shifts it to what std::tm counts: years from 1900 and
// months from 0, so 2027 and 1 become 127 and 0. Nothing is normalised: the weekday must be given
// to match the date, and a second of 60 passes through unchanged.
std::tm time_of(int year, int month, int day, int hour, int minute, int second, int weekday)
{
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_wday = weekday;
    return t;
}

// Gives a test its own directory with a demo card image and a log of the commands the simulated
// firmware took. `dir` has to stay the first member, because `path` and `log` are initialised from
// it.
struct pocketstation_reader : ::testing::Test {
    temp_dir dir;
    std::string path = dir.file("card.mcr");
    std::string log = dir.file("commands");

    void SetUp() override
    {
        cardimg::image image = cardimg::demo();
        write_file(path, std::string(image.begin(), image.end()));
    }
    // `options` follows the log path directly, so it must begin with a comma. A failed open is
    // recorded here but still returns null, so the callers assert on the pointer before they use
    // it.
    std::unique_ptr<serial_reader> open(const std::string &options)
    {
        std::string error;
        auto r = serial_sim_open("card=" + path + answers + ",log=" + log + options, error);
        EXPECT_TRUE(r) << error;
        return r;
    }
    // The command bytes the firmware took, after the identifier and the version.
    std::string commands() const
    {
        std::string all = read_file(log);
        // The identifier and version requests come with the open itself. The entry "0xA1\n" is
        // five characters long, so `at + 5` is the start of the next entry. Without it the whole
        // log is returned, and the comparison then shows what was sent instead.
        std::size_t at = all.find("0xA1\n");
        return at == std::string::npos ? all : all.substr(at + 5);
    }
};

TEST_F(pocketstation_reader, reads_its_information_and_bios_and_sets_its_clock)
{
    auto r = open(",version=0x08,pocketstation=1");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->refusal(), "");
    unsigned char info[pocket::INFORMATION_BYTES];
    ASSERT_TRUE(r->information(info)) << r->fault();
    EXPECT_EQ(bytes(info + pocket_sim::SERIAL_AT, info + pocket_sim::SERIAL_AT + 4),
              bytes(pocket_sim::SERIAL, pocket_sim::SERIAL + 4));

    bytes bios(pocket::BIOS_BYTES);
    // Each part goes to its own offset, part number times part size, so the comparison with the
    // whole image below also catches parts that arrive in the wrong order.
    for (int part = 0; part < pocket::BIOS_PARTS; part++)
        ASSERT_TRUE(r->bios_part(part, bios.data() + static_cast<std::size_t>(part) * pocket::BIOS_PART_BYTES))
            << part << ": " << r->fault();
    EXPECT_EQ(bios, pocket_sim::bios_image());

    const std::tm t = time_of(2027, 1, 2, 3, 4, 5, 6);
    unsigned char clock[pocket::CLOCK_BYTES];
    pocket::clock_bytes(t, clock);
    // Day, month, year, century, second, minute, hour, weekday, two decimal digits to a byte: 2
    // January 2027, 03:04:05 on a Saturday.
    EXPECT_EQ(pocket::hex_bytes(clock, sizeof clock), "02 01 27 20 05 04 03 06");
    ASSERT_TRUE(r->set_clock(clock)) << r->fault();
    ASSERT_TRUE(r->information(info)) << r->fault();
    std::tm back{};
    ASSERT_TRUE(pocket::clock_time(info + pocket_sim::CLOCK_AT, back));
    // The clock runs on between setting and reading, so the seconds may have moved from 05 to as
    // far as 09.
    EXPECT_THAT(pocket::clock_text(back), ::testing::MatchesRegex("2027-01-02 03:04:0[5-9]"));
    // Each request as one command, nothing sent that the firmware took as another.
    std::string expected = "0xB0\n";
    for (int part = 0; part < pocket::BIOS_PARTS; part++)
        expected += "0xB1\n";
    // The clock request, then the second information request that read the time back.
    expected += "0xB2\n0xB0\n";
    r.reset();
    EXPECT_EQ(commands(), expected);
}

// Old firmware is refused before anything is sent; a plain card answers
// 0xFF where a size byte belongs, and the clock's bytes never leave.
TEST_F(pocketstation_reader, old_firmware_and_a_plain_card_are_told_apart_and_nothing_is_set)
{
    // An empty `commands` marks the case refused before anything is sent; it picks the branch and
    // the expected log below.
    struct {
        const char *options, *says, *commands;
    } cases[] = {
        {",version=0x07,pocketstation=1", "runs firmware 0.7; the PocketStation commands need firmware 0.8 or newer",
         ""},
        {",version=0x08", "the length byte 0xFF to the PocketStation information request where a PocketStation "
                          "answers 0x12 (nothing answered); check that a PocketStation, not a plain memory card, sits "
                          "in the reader's slot.",
         "0xB0\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options);
        // Otherwise the commands of the case before could be taken for those of this one.
        std::remove(log.c_str());
        auto r = open(c.options);
        ASSERT_TRUE(r);
        unsigned char info[pocket::INFORMATION_BYTES], part[pocket::BIOS_PART_BYTES], clock[pocket::CLOCK_BYTES] = {
                                                                                            0x01, 0x01, 0x27, 0x20};
        EXPECT_FALSE(r->information(info));
        EXPECT_THAT(r->fault(), HasSubstr(c.says));
        // With old firmware the reason is known from the open on, so `refusal` gives it too, and
        // it is still the fault after the BIOS and clock requests.
        if (c.commands[0] == '\0') {
            EXPECT_THAT(r->refusal(), HasSubstr(c.says));
            EXPECT_FALSE(r->bios_part(0, part));
            EXPECT_FALSE(r->set_clock(clock));
            EXPECT_THAT(r->fault(), HasSubstr(c.says));
        } else {
            // Part 3 rather than 0, so that the number in the sentence must come from the
            // argument.
            EXPECT_FALSE(r->bios_part(3, part));
            EXPECT_THAT(r->fault(), HasSubstr("the parameter size 0xFF to the PocketStation BIOS part 3 request"));
            EXPECT_FALSE(r->set_clock(clock));
            EXPECT_THAT(r->fault(), HasSubstr("the parameter size 0xFF to the PocketStation clock request"));
            EXPECT_THAT(r->fault(), HasSubstr("plain memory card"));
        }
        unsigned char frame[128];
        EXPECT_TRUE(r->read_frame(0, frame)) << r->fault(); // the reader still answers
        r.reset();
        // The 0xA2 at the end is the frame read. For old firmware it stands alone, which proves
        // that none of the three PocketStation requests reached the reader.
        std::string expected = c.commands[0] ? std::string("0xB0\n0xB1\n0xB2\n0xA2\n") : "0xA2\n";
        EXPECT_EQ(commands(), expected);
    }
}

TEST_F(pocketstation_reader, cut_answers_and_a_board_gone_silent_end_in_a_sentence)
{
    // Answers are cut short but the firmware goes on listening, so the three requests fail one by
    // one, each with its own byte counts.
    auto r = open(",version=0x09,pocketstation=1,pocket-short=1" + silence);
    ASSERT_TRUE(r);
    unsigned char info[pocket::INFORMATION_BYTES], part[pocket::BIOS_PART_BYTES], clock[pocket::CLOCK_BYTES] = {
                                                                                        0x01, 0x01, 0x27, 0x20};
    EXPECT_FALSE(r->information(info));
    EXPECT_THAT(r->fault(), HasSubstr("sent 9 of the 19 bytes of the PocketStation information and then nothing"));
    EXPECT_FALSE(r->bios_part(0, part));
    EXPECT_THAT(r->fault(), HasSubstr("sent 65 of the 131 bytes of the PocketStation BIOS part 0 and then nothing"));
    EXPECT_FALSE(r->set_clock(clock));
    EXPECT_THAT(r->fault(), HasSubstr("sent 2 of the 3 bytes of the PocketStation clock and then nothing"));

    // Parts 0 and 1 arrive whole, part 2 stops after 65 bytes, and from then on nothing comes. The
    // request for part 3 therefore gets the other sentence, for no answer at all, with the advice
    // to replug.
    auto m = open(",version=0x08,pocketstation=1,pocket-mute-at=2" + silence);
    ASSERT_TRUE(m);
    for (int p = 0; p < 2; p++)
        EXPECT_TRUE(m->bios_part(p, part)) << m->fault();
    EXPECT_FALSE(m->bios_part(2, part));
    EXPECT_THAT(m->fault(), HasSubstr("sent 65 of the 131 bytes of the PocketStation BIOS part 2"));
    EXPECT_FALSE(m->bios_part(3, part));
    EXPECT_THAT(m->fault(), HasSubstr("did not answer the PocketStation BIOS part 3 request within 1.0 s; unplug the "
                                      "reader and plug it in again"));
}

TEST(pocketstation_clock, bytes_are_bcd_and_read_back_refuses_what_is_no_time)
{
    // Second 60 has no place on this clock and is written as 59, so the time read back is one
    // second early rather than refused.
    const std::tm t = time_of(1999, 12, 31, 23, 59, 60 /* a leap second */, 5);
    unsigned char b[pocket::CLOCK_BYTES];
    pocket::clock_bytes(t, b);
    EXPECT_EQ(pocket::hex_bytes(b, sizeof b), "31 12 99 19 59 59 23 05");
    std::tm back{};
    ASSERT_TRUE(pocket::clock_time(b, back));
    EXPECT_EQ(pocket::clock_text(back), "1999-12-31 23:59:59");
    // Spoils one byte at a time, the weekday included: the low digit of 0x9A is 10, so a single
    // bad byte anywhere must refuse the whole time.
    for (int i = 0; i < 8; i++) {
        unsigned char bad[pocket::CLOCK_BYTES];
        std::copy(b, b + 8, bad);
        bad[i] = 0x9A; // no BCD digit
        EXPECT_FALSE(pocket::clock_time(bad, back)) << i;
    }
    // 0x13 is sound BCD, so the digit check lets it pass and only the range check on the month can
    // refuse it.
    unsigned char month13[pocket::CLOCK_BYTES] = {0x01, 0x13, 0x27, 0x20, 0, 0, 0, 0};
    EXPECT_FALSE(pocket::clock_time(month13, back));
}

} // namespace
