// The pieces the card tools share: the timing clock and its report, and
// the file steps whose failures a whole run cannot easily provoke.
#include "card_io.h"
#include "clock.h"
#include "run_tool.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

TEST(card_clock, converts_the_monotonic_clock_to_timer_ticks)
{
    // One second is 1193180 ticks, and fractions are dropped: 838 ns is 0.99988 of a tick and
    // gives 0, 839 ns is 1.00108 and gives 1. The last row guards against overflow: 10^18 ns still
    // fits in 64 bits, but multiplied by the tick rate it would not, so whole seconds cannot go
    // through nanoseconds first.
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
        // Equal readings are allowed, because a tick lasts about 838 ns and two calls can fall
        // within the same one.
        ASSERT_GE(now, last);
        last = now;
    }
}

std::string timing_text(int64_t elapsed)
{
    char buf[200] = {};
    // The stream gets one byte less than the zeroed buffer, so the text stays terminated even if
    // it fills the stream.
    std::FILE *out = fmemopen(buf, sizeof buf - 1, "w");
    print_timing(out, elapsed);
    // Closing flushes the stream; before that the text may not have reached buf.
    std::fclose(out);
    return buf;
}

TEST(card_clock, report_gives_seconds_and_the_rate_of_a_whole_card)
{
    // 11931800 ticks are 10 seconds, and a card of 131072 bytes is 128 KBytes, hence 12.8 per
    // second. Half a second gives 256.
    EXPECT_EQ(timing_text(11931800), "Time taken: 10.000000 seconds, at 12.800000 KBytes per second.\n\n");
    EXPECT_EQ(timing_text(1193180 / 2), "Time taken: 0.500000 seconds, at 256.000000 KBytes per second.\n\n");
}

TEST(card_files, a_rename_onto_a_directory_fails_and_keeps_both)
{
    temp_dir dir;
    write_file(dir.file("~temp.mc"), "new");
    ASSERT_EQ(mkdir(dir.file("temp.mc").c_str(), 0755), 0);
    // A file inside lets the test see that the refused rename left the directory's contents alone.
    write_file(dir.file("temp.mc/inside"), "old");
    std::string error;
    EXPECT_FALSE(rename_into_place(dir.file("~temp.mc").c_str(), dir.file("temp.mc").c_str(), error));
    EXPECT_EQ(error, "Is a directory");
    EXPECT_EQ(read_file(dir.file("~temp.mc")), "new");
    EXPECT_EQ(read_file(dir.file("temp.mc/inside")), "old");

    // rmdir removes only an empty directory, so the inner file goes first. The second rename then
    // meets an ordinary file, which it replaces.
    std::remove(dir.file("temp.mc/inside").c_str());
    ASSERT_EQ(rmdir(dir.file("temp.mc").c_str()), 0);
    write_file(dir.file("temp.mc"), "old");
    EXPECT_TRUE(rename_into_place(dir.file("~temp.mc").c_str(), dir.file("temp.mc").c_str(), error));
    EXPECT_EQ(read_file(dir.file("temp.mc")), "new");
    EXPECT_FALSE(file_exists(dir.file("~temp.mc")));
}

// The scratch file's steps, each with what stands at its name before.
TEST(card_files, the_scratch_file_is_always_a_new_file_of_its_own)
{
    temp_dir dir;
    const std::string name = dir.file("~temp.mc");
    // This content is checked after each created scratch file: a write that went through the
    // symlink or the hard link would change it.
    write_file(dir.file("target"), "keep");
    struct {
        const char *what;
        int made; // 0 nothing, 1 file, 2 symlink to target, 3 hard link to target, 4 FIFO, 5 directory, 6 dangling link
        const char *error; // nullptr: created
    } cases[] = {
        {"nothing", 0, nullptr},
        {"a leftover file", 1, nullptr},
        {"a symlink", 2, nullptr},
        {"a hard link", 3, nullptr},
        {"a FIFO", 4, nullptr},
        {"a directory", 5, "Is a directory"},
        {"a dangling symlink", 6, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Clears whatever the previous case left, a directory included; a symlink is removed
        // itself and its target stays.
        std::filesystem::remove_all(name);
        switch (c.made) {
        // Longer than the one block written below, so a leftover reused without truncation would
        // show in the size check.
        case 1: write_file(name, std::string(20000, 'x')); break;
        case 2: ASSERT_EQ(symlink(dir.file("target").c_str(), name.c_str()), 0); break;
        case 3: ASSERT_EQ(link(dir.file("target").c_str(), name.c_str()), 0); break;
        // Opening a FIFO for writing normally blocks until a reader comes, and none does here.
        case 4: ASSERT_EQ(mkfifo(name.c_str(), 0644), 0); break;
        case 5: ASSERT_EQ(mkdir(name.c_str(), 0755), 0); break;
        // Creating a file through this link would make "nowhere", which the end of the loop checks
        // is absent.
        case 6: ASSERT_EQ(symlink(dir.file("nowhere").c_str(), name.c_str()), 0); break;
        }
        scratch_file file;
        std::string error;
        bool made = create_scratch(name.c_str(), file, error);
        EXPECT_EQ(made, c.error == nullptr);
        if (!made) {
            EXPECT_EQ(error, c.error);
            continue;
        }
        unsigned char block[BLOCK_BYTES];
        std::memset(block, 0xA5, sizeof block);
        EXPECT_TRUE(append_block(file, block, sizeof block, error)) << error;
        EXPECT_TRUE(names_file(name.c_str(), file.device, file.inode));
        EXPECT_TRUE(finish_scratch(file, error)) << error;
        struct stat st;
        // lstat looks at the name itself; stat would follow a surviving symlink and report its
        // target as a regular file.
        ASSERT_EQ(lstat(name.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_size, static_cast<off_t>(BLOCK_BYTES));
        EXPECT_EQ(read_file(dir.file("target")), "keep");
        EXPECT_FALSE(file_exists(dir.file("nowhere")));
    }
}

TEST(card_files, the_scratch_name_no_longer_names_a_file_put_in_its_place)
{
    temp_dir dir;
    const std::string name = dir.file("~temp.mc");
    scratch_file file;
    std::string error;
    ASSERT_TRUE(create_scratch(name.c_str(), file, error)) << error;
    ASSERT_TRUE(finish_scratch(file, error)) << error;
    // The device and inode stay usable for this comparison after the scratch file is finished.
    EXPECT_TRUE(names_file(name.c_str(), file.device, file.inode));
    // Made while the scratch file still exists, so the two cannot share an inode number. Had the
    // scratch file been removed first, the number could be reused and the comparison below would
    // prove nothing.
    write_file(dir.file("other"), "x");
    ASSERT_EQ(rename(dir.file("other").c_str(), name.c_str()), 0);
    EXPECT_FALSE(names_file(name.c_str(), file.device, file.inode));
    std::remove(name.c_str());
    // A name that no longer exists must count as a mismatch too.
    EXPECT_FALSE(names_file(name.c_str(), file.device, file.inode));
}

TEST(card_directory, the_lock_is_held_once_per_directory)
{
    temp_dir dir;
    // The working directory belongs to the whole process, so it is saved here and put back at the
    // end for the tests that follow.
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    std::string error;
    // A lock of another open of the directory counts as another tool's.
    int other = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(lock_working_directory(error), lock_result::busy);
    // This was the only descriptor of that open, so closing it drops the lock and the next attempt
    // succeeds.
    close(other);
    EXPECT_EQ(lock_working_directory(error), lock_result::locked) << error;
    EXPECT_EQ(chdir(previous), 0);
}

TEST(card_files, only_a_regular_file_opens_for_reading)
{
    temp_dir dir;
    write_file(dir.file("image"), "bytes");
    ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0755), 0);
    struct {
        std::string path;
        const char *error; // nullptr: opens
    } cases[] = {
        {dir.file("image"), nullptr},
        {dir.file("folder"), "it is a directory, not a card image file"},
        {"/dev/null", "it is not a regular file, so it cannot be a card image"},
        {dir.file("missing"), "No such file or directory"},
    };
    for (const auto &c : cases) {
        std::string error;
        std::FILE *file = open_regular_file(c.path.c_str(), error);
        EXPECT_EQ(file != nullptr, c.error == nullptr) << c.path;
        if (file) {
            char buf[8] = {};
            // Eight bytes are asked for and five arrive, the length of "bytes", so the file is
            // handed over positioned at its start.
            EXPECT_EQ(std::fread(buf, 1, sizeof buf, file), 5u);
            std::fclose(file);
        } else {
            EXPECT_EQ(error, c.error) << c.path;
        }
    }
}

} // namespace
