// The pieces the card tools share: the timing clock and its report, and
// the file steps whose failures a whole run cannot easily provoke.
#include "card_io.h"
#include "clock.h"
#include "run_tool.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>

namespace {

TEST(card_clock, converts_the_monotonic_clock_to_timer_ticks)
{
    struct {
        int64_t seconds;
        long nanoseconds;
        int64_t ticks;
    } cases[] = {
        {0, 0, 0},
        {1, 0, 1193180},
        {10, 0, 11931800},
        {0, 999999999, 1193179},       // rounded down
        {2, 500000000, 2982950},
        {0, 838, 0},                   // just under one tick
        {0, 839, 1},
        {1000000000, 0, 1193180000000000}, // thirty years of uptime
    };
    for (const auto &c : cases)
        EXPECT_EQ(ticks_from_time(c.seconds, c.nanoseconds), c.ticks) << c.seconds << " s " << c.nanoseconds << " ns";
}

TEST(card_clock, never_goes_backwards)
{
    int64_t last = clock_ticks();
    for (int i = 0; i < 1000; i++) {
        int64_t now = clock_ticks();
        ASSERT_GE(now, last);
        last = now;
    }
}

std::string timing_text(int64_t elapsed)
{
    char buf[200] = {};
    std::FILE *out = fmemopen(buf, sizeof buf - 1, "w");
    print_timing(out, elapsed);
    std::fclose(out);
    return buf;
}

TEST(card_clock, report_gives_seconds_and_the_rate_of_a_whole_card)
{
    EXPECT_EQ(timing_text(11931800), "Time taken: 10.000000 seconds, at 12.800000 KBytes per second.\n\n");
    EXPECT_EQ(timing_text(1193180 / 2), "Time taken: 0.500000 seconds, at 256.000000 KBytes per second.\n\n");
}

TEST(card_files, a_rename_onto_a_directory_fails_and_keeps_both)
{
    temp_dir dir;
    write_file(dir.file("~temp.mc"), "new");
    ASSERT_EQ(mkdir(dir.file("temp.mc").c_str(), 0755), 0);
    write_file(dir.file("temp.mc/inside"), "old");
    std::string reason;
    EXPECT_FALSE(replace_file(dir.file("~temp.mc").c_str(), dir.file("temp.mc").c_str(), reason));
    EXPECT_EQ(reason, "Is a directory");
    EXPECT_EQ(read_file(dir.file("~temp.mc")), "new");
    EXPECT_EQ(read_file(dir.file("temp.mc/inside")), "old");

    std::remove(dir.file("temp.mc/inside").c_str());
    ASSERT_EQ(rmdir(dir.file("temp.mc").c_str()), 0);
    write_file(dir.file("temp.mc"), "old");
    EXPECT_TRUE(replace_file(dir.file("~temp.mc").c_str(), dir.file("temp.mc").c_str(), reason));
    EXPECT_EQ(read_file(dir.file("temp.mc")), "new");
    EXPECT_FALSE(file_exists(dir.file("~temp.mc")));
}

TEST(card_files, writes_that_the_disk_refuses_fail_in_their_own_fwrite)
{
    std::string reason;
    std::FILE *file = create_file("/dev/full", reason);
    ASSERT_NE(file, nullptr) << reason;
    unsigned char block[BLOCK_BYTES] = {};
    EXPECT_LT(std::fwrite(block, 1, 100, file), 100u); // unbuffered: even a short write fails at once
    EXPECT_TRUE(finish_file(file, reason)) << reason;  // a device cannot be synchronised: no failure of its own
}

TEST(card_files, only_a_regular_file_opens_for_reading)
{
    temp_dir dir;
    write_file(dir.file("image"), "bytes");
    ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0755), 0);
    struct {
        std::string path;
        const char *reason; // nullptr: opens
    } cases[] = {
        {dir.file("image"), nullptr},
        {dir.file("folder"), "it is a directory, not a card image file"},
        {"/dev/null", "it is not a regular file, so it cannot be a card image"},
        {dir.file("missing"), "No such file or directory"},
    };
    for (const auto &c : cases) {
        std::string reason;
        std::FILE *file = open_regular_file(c.path.c_str(), reason);
        EXPECT_EQ(file != nullptr, c.reason == nullptr) << c.path;
        if (file) {
            char buf[8] = {};
            EXPECT_EQ(std::fread(buf, 1, sizeof buf, file), 5u);
            std::fclose(file);
        } else {
            EXPECT_EQ(reason, c.reason) << c.path;
        }
    }
}

} // namespace
