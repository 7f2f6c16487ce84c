// kvsave, kvload and kvtime end to end: the real programs on the simulated
// adapter, in a fresh directory, with card image files made by the
// generator. Each run's output after the settings echo is compared whole.
#include "card_image.h"
#include "containers.h"
#include "run_tool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {


// Puts an image in the type read_file returns, so that whole files and substr pieces of them
// compare directly.
std::string as_text(const cardimg::image &img) { return std::string(img.begin(), img.end()); }

std::string n(int v) { return std::to_string(v); }

// --- the expected texts -------------------------------------------------------

std::string save_block(int b)
{
    return "Reading block " + n(b) + " from Memory Card...\nDone, Writing block " + n(b) + " to '~temp.mc'.\nDone.\n\n";
}
std::string save_blocks(int count)
{
    std::string s;
    for (int b = 0; b < count; b++)
        s += save_block(b);
    return s;
}
std::string read_failure(int b)
{
    return "Reading block " + n(b) + " from Memory Card...\nFailed! Error reading block " + n(b) + " from Memory Card.\n\n";
}
const std::string NO_CARD_HINT =
    "No card answers at controller port 1, tap A: check the adapter's wiring and power, that -con and -tap (or "
    "korvane.cfg) name the card's port and slot, and try a larger -del.\n";
std::string stopped_answering(int frame)
{
    return "The card stopped answering at frame " + n(frame) + " (block " + n(frame / 64) +
           "): check that it sits firmly in controller port 1, tap A, the adapter's wiring and power, and try a "
           "larger -del.\n";
}
// A read failure of frame `frame` as the tools print it: no card at all
// when it is the run's first frame, else a card that stopped answering.
std::string read_stop(int frame)
{
    return read_failure(frame / 64) + (frame == 0 ? NO_CARD_HINT : stopped_answering(frame));
}
// What a failed dump says it leaves behind, `blocks` whole blocks in ~temp.mc.
std::string dump_left(int blocks)
{
    if (blocks == 0)
        return "'temp.mc' is untouched; no part of the card was kept. Run kvsave again.\n";
    return "'temp.mc' is untouched; '~temp.mc' holds only block" + std::string(blocks == 1 ? " 0" : "s 0-" + n(blocks - 1)) +
           " of the card (" + n(blocks) + " of 16), not a card image. Run kvsave again.\n";
}
const std::string SAVE_DONE = save_blocks(16) + "Renaming '~temp.mc' to 'temp.mc'...\nDone.\n";

const std::string LOAD_HEAD = "Opening Memory Card file 'temp.mc'...\nDone.\n\nDetermining 'temp.mc' file length...\n";
std::string load_block(int b)
{
    return "Reading block " + n(b) + " from 'temp.mc'...\nDone, Writing block " + n(b) + " to Memory Card (temp.mc).\nDone.\n\n";
}
// The look at the card, whatever it showed (look_cut puts this in its place).
const std::string LOOK = "[the look at the card and the image]\n";
// The whole card read before the restore, and its backup.
std::string before_restore(bool backup = true)
{
    std::string s = "Reading the card before the restore...\n\n";
    for (int b = 0; b < 16; b++)
        s += "Reading block " + n(b) + " from Memory Card...\nDone.\n\n";
    return s + (backup ? "Backup of the card: 'kvload-backup-STAMP.mcr'.\n\n"
                       : "No backup file of the card (--no-backup).\n\n");
}
// The opening, the look and the read before the restore, then blocks
// 0..count-1 written whole.
std::string load_blocks(int count)
{
    std::string s = LOAD_HEAD + "Done.\n\n" + LOOK + before_restore();
    for (int b = 0; b < count; b++)
        s += load_block(b);
    return s;
}
// kvload's output after the echo, the look cut out and the backup's name
// without its time.
std::string look_cut(const std::string &out)
{
    std::string s = without_backup_stamps(out);
    std::size_t at = s.find("Looking at the card in ");
    if (at == std::string::npos)
        return s;
    std::size_t end = s.find("\n\n", at);
    return s.replace(at, end == std::string::npos ? std::string::npos : end + 2 - at, LOOK);
}
std::string shown(const tool_result &r) { return look_cut(after_echo(r)); }
const std::string BACKUP_KEPT = "'temp.mc' was kept; the card as it was is in 'kvload-backup-STAMP.mcr'. Run kvload "
                                "again to finish the restore, or 'kvload kvload-backup-STAMP.mcr' to put the card back "
                                "as it was.\n";
std::string write_failure(int b)
{
    return "Reading block " + n(b) + " from 'temp.mc'...\nDone, Writing block " + n(b) +
           " to Memory Card (temp.mc).\nFailed! Error writing block " + n(b) + " to Memory Card (temp.mc).\n";
}
const std::string CHECK_HEAD = "Checking the card against 'temp.mc'...\n\n";
// `head`, then blocks 0..count-1 read whole from the card.
std::string card_blocks(const std::string &head, int count)
{
    std::string s = head;
    for (int b = 0; b < count; b++)
        s += "Reading block " + n(b) + " from Memory Card...\nDone.\n\n";
    return s;
}
std::string check_blocks(int count) { return card_blocks(CHECK_HEAD, count); }
const std::string RESTORED = "The card as it was before is in 'kvload-backup-STAMP.mcr'.\nDeleting 'temp.mc'...\nDone.\n";
const std::string LOAD_DONE = load_blocks(16) + check_blocks(16) + RESTORED;
const std::string OPEN_FAILED = "Opening Memory Card file 'temp.mc'...\nFailed! Error opening 'temp.mc'.\n";

const std::string TIME_HEAD = "Timing entire Memory Card read...\n\n";
std::string time_blocks(int count) { return card_blocks(TIME_HEAD, count); }

// --- the fixture --------------------------------------------------------------

struct card_tools : ::testing::Test {
    temp_dir dir;
    std::string work = dir.file("work"); // where the tools run
    std::string card = dir.file("card.mcr");
    std::string other = dir.file("other.mcr");
    cardimg::image card_image = cardimg::demo();
    cardimg::image other_image = cardimg::random_card(11);
    const std::string old_image = "an earlier image that must survive";

    void SetUp() override
    {
        // The assertions stop the setup at its first failure, since no test means anything without
        // the directory and both card files.
        ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
        ASSERT_TRUE(cardimg::write_file(card, card_image));
        ASSERT_TRUE(cardimg::write_file(other, other_image));
    }
    std::string in_work(const std::string &name) const { return work + "/" + name; }
    // A test that sets this puts it back to 0 after its run, because the value stays in force for
    // every later run of the same test.
    long long file_size_limit = 0; // of the next runs
    int timeout_seconds = 120;

    // Runs `program` in the work directory on `port` (the text behind "sim:").
    // A permission case runs as `nobody` when the tests run as root, who may
    // write anywhere, from a copy of the program that `nobody` may run.
    tool_result run(const std::string &program, const std::string &port, bool unprivileged = false,
                    const std::vector<std::string> &more = {})
    {
        tool_invocation inv = on_sim(program, port, work);
        inv.argv.insert(inv.argv.end(), more.begin(), more.end());
        if (unprivileged && geteuid() == 0) {
            chmod(dir.path().c_str(), 0755);
            inv.argv[0] = program_copy(dir.path(), program);
            inv.as_user = NOBODY;
        }
        inv.file_size_limit = file_size_limit;
        inv.timeout_seconds = timeout_seconds;
        return run_tool(inv);
    }
};

// --- kvsave -------------------------------------------------------------------

TEST_F(card_tools, kvsave_copies_the_card_and_replaces_an_earlier_image)
{
    struct {
        const char *what;
        bool earlier, leftover;
    } cases[] = {{"a fresh directory", false, false},
                 {"an earlier temp.mc", true, false},
                 {"a longer ~temp.mc left by a failed run", true, true}};
    // The rounds share one directory, so the second and third also start with the temp.mc of the
    // round before, which old_image then replaces.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.earlier)
            write_file(in_work("temp.mc"), old_image);
        // 200000 bytes are more than a card's 131072, so a file that was reused without being cut
        // would keep a tail and fail the comparison.
        if (c.leftover)
            write_file(in_work("~temp.mc"), std::string(200000, 'x'));
        tool_result r = run("kvsave", "card@1A=" + card);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(after_echo(r), SAVE_DONE);
        EXPECT_TRUE(read_file(in_work("temp.mc")) == as_text(card_image));
        EXPECT_FALSE(file_exists(in_work("~temp.mc")));
        EXPECT_TRUE(read_file(card) == as_text(card_image)); // reading changed nothing
    }
}

TEST_F(card_tools, kvsave_read_failure_keeps_the_earlier_image)
{
    struct {
        std::string port;
        int frame; // that fails
    } cases[] = {
        {"card@1A=" + card + ",fail-read=450", 450}, // block 7, frame 2
        {"card@1A=" + card + ",fail-read=0", 0},
        {"card@1A=" + card + ",fail-read=63", 63},   // the card answered 63 frames of block 0
        {"card@1A=" + card + ",fail-read=1023", 1023},
        {"", 0},                  // an adapter with nothing plugged in
        {"card@1B=" + card, 0},   // the card sits in another slot
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.port);
        write_file(in_work("temp.mc"), old_image);
        tool_result r = run("kvsave", c.port);
        const int block = c.frame / 64;
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(after_echo(r), save_blocks(block) + read_stop(c.frame) + dump_left(block));
        EXPECT_EQ(read_file(in_work("temp.mc")), old_image);
        // Whole blocks read so far, and no empty file when there are none.
        EXPECT_EQ(file_exists(in_work("~temp.mc")), block > 0);
        std::string partial = read_file(in_work("~temp.mc"));
        EXPECT_EQ(partial.size(), static_cast<std::size_t>(block) * 8192);
        EXPECT_TRUE(partial == as_text(card_image).substr(0, partial.size()));
    }
}

TEST_F(card_tools, kvsave_on_a_full_disk_reports_every_block_and_keeps_the_earlier_image)
{
    struct {
        long long room; // bytes the disk takes
        int fitting;    // whole blocks among them
    } cases[] = {{3 * 8192 + 100, 3}, {1, 0}, {15 * 8192, 15}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.room);
        write_file(in_work("temp.mc"), old_image);
        write_file(in_work("korvane.cfg"), "");
        file_size_limit = c.room;
        tool_result r = run("kvsave", "card@1A=" + card);
        file_size_limit = 0;
        EXPECT_EQ(r.status, 1);
        std::string expected = save_blocks(c.fitting);
        for (int b = c.fitting; b < 16; b++)
            expected += "Reading block " + n(b) + " from Memory Card...\nDone, Writing block " + n(b) +
                        " to '~temp.mc'.\nFailed! Error writing block " + n(b) +
                        " to '~temp.mc'.\nReason: File too large.\n";
        expected += "'~temp.mc' is incomplete, so 'temp.mc' was left as it was.\n";
        EXPECT_EQ(after_echo(r), expected);
        EXPECT_EQ(read_file(in_work("temp.mc")), old_image);
        // What is left is whole blocks of the card, and nothing when none fitted.
        EXPECT_EQ(file_exists(in_work("~temp.mc")), c.fitting > 0);
        EXPECT_TRUE(read_file(in_work("~temp.mc")) == as_text(card_image).substr(0, static_cast<std::size_t>(c.fitting) * 8192));
    }
}

// Whatever stands at ~temp.mc (a link a stranger planted, a link or a hard
// link to the image, a FIFO, /dev/null) is removed, never written through:
// the dump goes to a new file, and a failed dump keeps every other file.
TEST_F(card_tools, kvsave_never_writes_through_what_stands_at_the_scratch_name)
{
    const std::string victim = dir.file("victim");
    const std::string bad = card + ",fail-read=450";
    // port holds the image path with any faults behind it, so a comparison with card alone tells
    // the good dumps from the failed ones further down.
    struct {
        const char *what;
        std::string port;
        int made; // 1: a symlink to `target`, 2: a hard link to it, 3: a FIFO
        std::string target;
    } cases[] = {
        {"a symlink to another file, good dump", card, 1, victim},
        {"a symlink to another file, failed dump", bad, 1, victim},
        {"a hard link to temp.mc, failed dump", bad, 2, in_work("temp.mc")},
        {"a symlink to temp.mc, failed dump", bad, 1, "temp.mc"},
        {"a symlink to temp.mc, good dump", card, 1, "temp.mc"},
        {"a symlink to /dev/null, good dump", card, 1, "/dev/null"},
        {"a FIFO nobody reads, good dump", card, 3, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the link or FIFO itself. It has to go before temp.mc is written again, since a
        // hard link from the round before would share that file's contents.
        std::filesystem::remove(in_work("~temp.mc"));
        write_file(in_work("temp.mc"), old_image);
        write_file(victim, "somebody's file");
        // A symlink target without a slash is resolved from the link's own directory, so "temp.mc"
        // means the one in the work directory. The hard link needs temp.mc to exist, which is why
        // the files are written first.
        if (c.made == 1)
            ASSERT_EQ(symlink(c.target.c_str(), in_work("~temp.mc").c_str()), 0);
        else if (c.made == 2)
            ASSERT_EQ(link(c.target.c_str(), in_work("~temp.mc").c_str()), 0);
        else
            ASSERT_EQ(mkfifo(in_work("~temp.mc").c_str(), 0644), 0);
        // Opening a FIFO for writing waits for a reader that never comes, so a short limit turns
        // such a hang into a failure after 20 seconds.
        timeout_seconds = 20; // a writer blocked on the FIFO
        tool_result r = run("kvsave", "card@1A=" + c.port);
        timeout_seconds = 120;
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(read_file(victim), "somebody's file");
        struct stat st;
        // Checked without following links: if the symlink itself had been renamed to temp.mc, its
        // contents might still look right.
        ASSERT_EQ(lstat(in_work("temp.mc").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        if (c.port == card) {
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_EQ(after_echo(r), SAVE_DONE);
            EXPECT_TRUE(read_file(in_work("temp.mc")) == as_text(card_image));
            EXPECT_FALSE(file_exists(in_work("~temp.mc")));
        } else {
            // The failed dumps stop at frame 450, so seven whole blocks must stand in a regular
            // file that took the place of the link.
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(read_file(in_work("temp.mc")), old_image);
            ASSERT_EQ(lstat(in_work("~temp.mc").c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_TRUE(read_file(in_work("~temp.mc")) == as_text(card_image).substr(0, 7 * 8192));
        }
    }
}

// Another program puts its own file at ~temp.mc while the card is read:
// that file never becomes temp.mc, and it is left where it was.
TEST_F(card_tools, kvsave_renames_only_the_file_it_wrote)
{
    write_file(in_work("temp.mc"), old_image);
    // The tool is stopped once the first block is in ~temp.mc.
    tool_invocation inv = on_sim("kvsave", "card@1A=" + card + ",stop-after=64", work);
    inv.on_stop = [&](pid_t) {
        EXPECT_EQ(read_file(in_work("~temp.mc")).size(), 8192u);
        write_file(in_work("planted"), "somebody else's file");
        EXPECT_EQ(rename(in_work("planted").c_str(), in_work("~temp.mc").c_str()), 0);
    };
    tool_result r = run_tool(inv);
    ASSERT_TRUE(r.stopped) << r.out;
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_THAT(r.out, HasSubstr("Failed! '~temp.mc' was removed or replaced by another program during the dump, so "
                                 "'temp.mc' was left as it was.\n"));
    EXPECT_EQ(read_file(in_work("temp.mc")), old_image);
    EXPECT_EQ(read_file(in_work("~temp.mc")), "somebody else's file");
}

TEST_F(card_tools, kvsave_leaves_another_users_scratch_file_alone)
{
    // Only root may give a file away. The tool then runs as root as well, whom no permission bit
    // would stop, so the refusal has to come from a look at the owner.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give the file to another user";
    write_file(in_work("temp.mc"), old_image);
    write_file(in_work("~temp.mc"), "theirs");
    ASSERT_EQ(chown(in_work("~temp.mc").c_str(), 65534, 65534), 0);
    tool_result r = run("kvsave", "card@1A=" + card);
    EXPECT_EQ(r.status, 1);
    // No "Reading block" line comes before the error, so the refusal falls before the card is
    // read.
    EXPECT_EQ(after_echo(r), "Error creating '~temp.mc'.\nReason: it belongs to another user; move it out of the way "
                             "and run again.\n");
    EXPECT_EQ(read_file(in_work("~temp.mc")), "theirs");
    EXPECT_EQ(read_file(in_work("temp.mc")), old_image);
}

// One card tool at a time in a directory: while another holds it, kvsave
// and kvload say so and touch neither the card nor a file.
TEST_F(card_tools, a_second_card_tool_in_the_directory_stops_before_touching_anything)
{
    write_file(in_work("temp.mc"), as_text(card_image));
    int held = open(work.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    for (const char *program : {"kvsave", "kvload"}) {
        SCOPED_TRACE(program);
        tool_result r = run(program, "card@1A=" + other);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(after_echo(r), "Error! Another kvsave or kvload is running in this directory, or another program "
                                 "holds the directory's lock (anyone who may read the directory can take it). "
                                 "Nothing was touched; wait until it has finished and run again, or work in a "
                                 "directory only you may read.\n");
        EXPECT_TRUE(read_file(in_work("temp.mc")) == as_text(card_image));
        EXPECT_FALSE(file_exists(in_work("~temp.mc")));
        EXPECT_TRUE(read_file(other) == as_text(other_image));
    }
    close(held);
    // The lock goes with the process that held it.
    EXPECT_EQ(run("kvload", "card@1A=" + other).status, 0);
    EXPECT_EQ(run("kvsave", "card@1A=" + other).status, 0);
    EXPECT_EQ(run("kvsave", "card@1A=" + other).status, 0);
}

TEST_F(card_tools, kvsave_refuses_before_reading_when_a_file_cannot_be_made)
{
    struct {
        const char *what;
        const char *directory; // made in the way
        std::string output;
    } cases[] = {
        {"a directory named ~temp.mc", "~temp.mc", "Error creating '~temp.mc'.\nReason: Is a directory.\n"},
        {"a directory named temp.mc", "temp.mc",
         "\nUnable to replace 'temp.mc'.\nReason: it is a directory; move it out of the way and run again.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Both names are cleared, since each round leaves a directory under one of them that would
        // be in the way of the next mkdir or write_file.
        std::filesystem::remove_all(in_work("temp.mc"));
        std::filesystem::remove_all(in_work("~temp.mc"));
        // When the directory itself is to be called temp.mc, no file may stand there or the mkdir
        // would fail.
        if (std::string(c.directory) != "temp.mc")
            write_file(in_work("temp.mc"), old_image);
        ASSERT_EQ(mkdir(in_work(c.directory).c_str(), 0755), 0);
        tool_result r = run("kvsave", "card@1A=" + card);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(after_echo(r), c.output);
        // A directory at temp.mc is noticed before the dump, so no scratch file is left. In the
        // other round the earlier image has to be intact.
        if (std::string(c.directory) == "temp.mc")
            EXPECT_FALSE(file_exists(in_work("~temp.mc")));
        else
            EXPECT_EQ(read_file(in_work("temp.mc")), old_image);
    }
}

TEST_F(card_tools, kvsave_in_a_read_only_directory)
{
    write_file(in_work("temp.mc"), old_image);
    // Written while the directory still takes new files; after the chmod below, the unprivileged
    // run could not make one.
    write_file(in_work("korvane.cfg"), "lpt = 1\ncon = 1\n");
    // The run may take place as another user, who still needs access to the card image. Only the
    // directory is meant to stand in the way.
    chmod(card.c_str(), 0666);
    chmod(work.c_str(), 0555);
    tool_result r = run("kvsave", "card@1A=" + card, true);
    // Write permission comes back straight after the run and before any check, so that the
    // temporary directory can be cleared away.
    chmod(work.c_str(), 0755);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(after_echo(r), "Error creating '~temp.mc'.\nReason: Permission denied.\n");
    EXPECT_EQ(read_file(in_work("temp.mc")), old_image);
}

// --- kvload -------------------------------------------------------------------

TEST_F(card_tools, kvload_restores_a_dump_onto_another_card_and_deletes_it)
{
    ASSERT_EQ(run("kvsave", "card@1A=" + card).status, 0);
    ASSERT_EQ(mkdir(in_work("~temp.mc").c_str(), 0755), 0); // in nobody's way
    tool_result r = run("kvload", "card@1A=" + other);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(shown(r), LOAD_DONE);
    EXPECT_TRUE(read_file(other) == as_text(card_image));
    EXPECT_FALSE(file_exists(in_work("temp.mc")));

    // Nothing left to restore: the next run stops at the open.
    r = run("kvload", "card@1A=" + other);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(after_echo(r), OPEN_FAILED + "Reason: No such file or directory.\n");
}

// A DexDrive or VgsM file in KORVANE_PORT is a card whose bytes stand at
// their offset: kvsave dumps the card alone, kvload writes the card bytes
// there and keeps the header (a DexDrive header's copies of the directory
// states and links follow the card, its comments stay).
TEST_F(card_tools, dexdrive_and_vgsm_files_are_cards_at_their_offset)
{
    for (container::kind kind : {container::kind::gme, container::kind::vgs}) {
        SCOPED_TRACE(container::kind_name(kind));
        // Zeros apart from one comment stand in for the header of an earlier DexDrive save, so the
        // comment can be recognised after the restore. The VgsM rounds pass no header source.
        std::vector<uint8_t> header_source(container::GME_HEADER_BYTES + card_image.size(), 0);
        const std::string comment = "a comment of the first save";
        std::copy(comment.begin(), comment.end(), header_source.begin() + container::GME_COMMENTS);
        std::vector<uint8_t> file = container::card_file(kind, other_image.data(),
                                                         kind == container::kind::gme ? header_source.data() : nullptr);
        std::string path = dir.file(std::string("card.") + container::kind_name(kind));
        write_file(path, std::string(file.begin(), file.end()));

        std::remove(in_work("temp.mc").c_str());
        tool_result r = run("kvsave", "card@1A=" + path);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(read_file(in_work("temp.mc")) == as_text(other_image));

        // Replaces the dump just made with a different image, so that the restore really changes
        // the card's bytes.
        ASSERT_TRUE(cardimg::write_file(in_work("temp.mc"), card_image));
        r = run("kvload", "card@1A=" + path);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        // The expected file is built directly around the new image with the same header source.
        // Comparing the whole file therefore checks the card bytes, their offset and the header at
        // once.
        std::vector<uint8_t> want = container::card_file(kind, card_image.data(),
                                                         kind == container::kind::gme ? header_source.data() : nullptr);
        EXPECT_TRUE(read_file(path) == std::string(want.begin(), want.end()));
        if (kind == container::kind::gme) {
            EXPECT_EQ(read_file(path).substr(container::GME_COMMENTS, comment.size()), comment);
        }
    }
}

TEST_F(card_tools, signed_encrypted_and_short_card_files_are_cards_too)
{
    // A PSP/Vita file and a PocketStation file are signed or encrypted anew
    // whole for every frame stored; a DexDrive file that stops early is
    // written whole. What a console checks stays good.
    std::vector<uint8_t> gme = container::card_file(container::kind::gme, other_image.data());
    std::vector<uint8_t> vmp = container::card_file(container::kind::vmp, other_image.data());
    const struct {
        const char *name;
        std::vector<uint8_t> file;
        container::kind kind;
    } cases[] = {
        {"card.vmp", vmp, container::kind::vmp},
        {"MCX.BIN", container::card_file(container::kind::mcx, other_image.data()), container::kind::mcx},
        {"short.gme", std::vector<uint8_t>(gme.begin(), gme.begin() + 3904 + 2 * 8192), container::kind::gme},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.file(c.name);
        write_file(path, std::string(c.file.begin(), c.file.end()));
        std::remove(in_work("temp.mc").c_str());
        tool_result r = run("kvsave", "card@1A=" + path);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        std::vector<uint8_t> want = other_image;
        if (c.kind == container::kind::gme)
            std::fill(want.begin() + 2 * 8192, want.end(), 0); // the blocks the file does not hold
        EXPECT_TRUE(read_file(in_work("temp.mc")) == as_text(want));

        ASSERT_TRUE(cardimg::write_file(in_work("temp.mc"), card_image));
        r = run("kvload", "card@1A=" + path);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        std::string after = read_file(path);
        container::card_image read;
        std::string error;
        ASSERT_TRUE(container::read_card(reinterpret_cast<const uint8_t *>(after.data()), after.size(), read, error))
            << error;
        EXPECT_EQ(read.k, c.kind);
        EXPECT_TRUE(read.card == card_image);
        EXPECT_EQ(read.note, "");
        if (container::signed_kind(c.kind)) {
            EXPECT_EQ(read.sig, container::signature::good);
        }
    }
}

TEST_F(card_tools, kvload_write_failure_keeps_the_image_and_the_rest_of_the_card)
{
    struct {
        int frame; // refused by the card
        int block;
        std::string standing;
    } cases[] = {
        {192, 3, "in blocks 0-2; frame 192 (frame 0 of block 3) may hold either, and from frame 193 on"},
        {200, 3, "in blocks 0-2 and frames 0-7 of block 3; frame 200 (frame 8 of block 3) may hold either, and from "
                 "frame 201 on"},
        {1, 0, "in frame 0 of block 0; frame 1 (frame 1 of block 0) may hold either, and from frame 2 on"},
        {1023, 15, "in blocks 0-14 and frames 0-62 of block 15; frame 1023 (frame 63 of block 15) may hold either"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.frame);
        ASSERT_TRUE(cardimg::write_file(other, other_image));
        write_file(in_work("temp.mc"), as_text(card_image));
        tool_result r = run("kvload", "card@1A=" + other + ",fail-write=" + n(c.frame));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(shown(r), load_blocks(c.block) + write_failure(c.block) + stopped_answering(c.frame) +
                                "The card now holds 'temp.mc' " + c.standing +
                                (c.frame < 1023 ? " it holds what it held before. " : ". ") + BACKUP_KEPT);
        EXPECT_TRUE(read_file(in_work("temp.mc")) == as_text(card_image));
        // Frames before the refused one are new, the refused one and all after it old.
        std::string now = read_file(other);
        std::size_t split = static_cast<std::size_t>(c.frame) * 128;
        ASSERT_EQ(now.size(), 131072u);
        EXPECT_TRUE(now.substr(0, split) == as_text(card_image).substr(0, split));
        EXPECT_TRUE(now.substr(split) == as_text(other_image).substr(split));
    }
}

TEST_F(card_tools, kvload_on_an_empty_adapter_fails_at_block_0)
{
    write_file(in_work("temp.mc"), as_text(card_image));
    tool_result r = run("kvload", "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(after_echo(r), LOAD_HEAD + "Done.\n\nLooking at the card in controller port 1, tap A...\nFailed! Error "
                             "reading frame 0 from Memory Card.\n" + NO_CARD_HINT +
                             "Nothing was written; the card and 'temp.mc' are as they were.\n");
    EXPECT_TRUE(file_exists(in_work("temp.mc")));
}

// A card that stores frames wrongly while it answers every write with 'G':
// the read-back names each block that differs and its first differing
// frame, and temp.mc is kept.
TEST_F(card_tools, kvload_reads_the_card_back_and_keeps_the_image_when_it_differs)
{
    struct {
        std::string faults;
        std::vector<int> frames; // stored wrongly
    } cases[] = {
        {",bad-store=300", {300}},
        {",bad-store=1,bad-store=1023", {1, 1023}},
        {",bad-store=70,bad-store=65,bad-store=200", {65, 70, 200}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.faults);
        ASSERT_TRUE(cardimg::write_file(other, other_image));
        write_file(in_work("temp.mc"), as_text(card_image));
        tool_result r = run("kvload", "card@1A=" + other + c.faults);
        EXPECT_EQ(r.status, 1);
        std::string expected = load_blocks(16) + CHECK_HEAD, blocks;
        for (int b = 0; b < 16; b++) {
            expected += "Reading block " + n(b) + " from Memory Card...\n";
            auto first = std::find_if(c.frames.begin(), c.frames.end(), [&](int f) { return f / 64 == b; });
            if (first == c.frames.end()) {
                expected += "Done.\n\n";
                continue;
            }
            expected += "Failed! Block " + n(b) + " on the card differs from 'temp.mc', first in frame " +
                        n(*first % 64) + " of the block (card frame " + n(*first) + ").\n\n";
            blocks += (blocks.empty() ? "" : ", ") + n(b);
        }
        expected += "Failed! The card does not hold what 'temp.mc' holds (block" +
                    std::string(blocks.find(',') == std::string::npos ? "" : "s") + " " + blocks + "). " + BACKUP_KEPT;
        EXPECT_EQ(shown(r), expected);
        EXPECT_TRUE(read_file(in_work("temp.mc")) == as_text(card_image));
        // Everything else arrived; the spoilt frames hold the image inverted.
        std::string want = as_text(card_image), now = read_file(other);
        for (int f : c.frames)
            for (std::size_t i = static_cast<std::size_t>(f) * 128; i < static_cast<std::size_t>(f) * 128 + 128; i++)
                want[i] = static_cast<char>(~want[i]);
        EXPECT_TRUE(now == want);
    }
}

TEST_F(card_tools, kvload_keeps_the_image_when_the_card_cannot_be_read_back)
{
    write_file(in_work("temp.mc"), as_text(card_image));
    tool_result r = run("kvload", "card@1A=" + other + ",fail-read-written=450");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(shown(r), load_blocks(16) + check_blocks(7) + read_failure(7) + stopped_answering(450) +
                            "Failed! The card could not be read back, so the restore is not proven: every frame that "
                            "differed was written. " + BACKUP_KEPT);
    EXPECT_TRUE(read_file(in_work("temp.mc")) == as_text(card_image));
    EXPECT_TRUE(read_file(other) == as_text(card_image));
}

// Another program changes temp.mc while the card is written: the card gets
// the image as it was read at the start, whole, and the changed temp.mc
// (the only copy of what it now holds) is kept.
TEST_F(card_tools, kvload_keeps_a_temp_mc_that_changed_during_the_restore)
{
    const std::string changed = as_text(cardimg::random(99));
    for (bool in_place : {false, true}) {
        SCOPED_TRACE(in_place ? "rewritten in place" : "replaced by a rename");
        ASSERT_TRUE(cardimg::write_file(other, other_image));
        write_file(in_work("temp.mc"), as_text(card_image));
        // The tool is stopped once the card holds its first new frame.
        tool_invocation inv = on_sim("kvload", "card@1A=" + other + ",stop-after-writes=1", work);
        inv.on_stop = [&](pid_t) {
            EXPECT_NE(read_file(other), as_text(other_image)) << "the restore is under way";
            if (in_place) {
                write_file(in_work("temp.mc"), changed);
            } else {
                write_file(in_work("new.mc"), changed);
                EXPECT_EQ(rename(in_work("new.mc").c_str(), in_work("temp.mc").c_str()), 0);
            }
        };
        tool_result r = run_tool(inv);
        ASSERT_TRUE(r.stopped) << r.out;
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_THAT(r.out, HasSubstr("'temp.mc' was changed by another program during the restore, so it was kept."));
        EXPECT_TRUE(read_file(in_work("temp.mc")) == changed);
        EXPECT_TRUE(read_file(other) == as_text(card_image));
    }
}

// The simulated card's file replaced under a restore (another program put
// a new file in its place): the card fails the next frame, so the restore
// stops short and temp.mc, the only whole copy, is kept.
TEST_F(card_tools, kvload_stops_when_the_simulated_cards_file_is_replaced_under_it)
{
    ASSERT_TRUE(cardimg::write_file(other, other_image));
    write_file(in_work("temp.mc"), as_text(card_image));
    const std::string put_in_place = as_text(cardimg::random(7));
    tool_invocation inv = on_sim("kvload", "card@1A=" + other + ",stop-after-writes=1", work);
    inv.on_stop = [&](pid_t) {
        write_file(other + ".new", put_in_place);
        EXPECT_EQ(rename((other + ".new").c_str(), other.c_str()), 0);
    };
    tool_result r = run_tool(inv);
    ASSERT_TRUE(r.stopped) << r.out;
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(read_file(in_work("temp.mc")) == as_text(card_image)) << "temp.mc kept";
    EXPECT_TRUE(read_file(other) == put_in_place) << "the new file is not written into";
}

TEST_F(card_tools, kvload_refuses_an_image_of_the_wrong_length_before_touching_the_card)
{
    struct {
        long long size;
        std::string shown;
    } cases[] = {{0, "0"}, {131071, "131071"}, {131073, "131073"}, {3LL << 30, "3221225472"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        write_file(in_work("temp.mc"), "");
        ASSERT_EQ(truncate(in_work("temp.mc").c_str(), static_cast<off_t>(c.size)), 0); // sparse
        tool_result r = run("kvload", "card@1A=" + other);
        EXPECT_EQ(r.status, 1);
        const std::string refusal = LOAD_HEAD + "Failed! Expected 131072 bytes, found " + c.shown + " bytes.\n";
        const std::string reason = "Reason: 'temp.mc' is no card image: it is ";
        EXPECT_EQ(after_echo(r).substr(0, refusal.size() + reason.size()),
                  refusal + (c.size < (1LL << 30) ? reason : ""));
        EXPECT_TRUE(read_file(other) == as_text(other_image));
        EXPECT_TRUE(file_exists(in_work("temp.mc")));
    }
}

TEST_F(card_tools, kvload_refuses_what_is_no_image_file)
{
    struct {
        const char *what;
        std::string reason;
    } cases[] = {
        {"directory", "Reason: it is a directory, not a card image file.\n"},
        {"fifo", "Reason: it is not a regular file, so it cannot be a card image.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(in_work("temp.mc"));
        if (std::string(c.what) == "directory")
            ASSERT_EQ(mkdir(in_work("temp.mc").c_str(), 0755), 0);
        else
            ASSERT_EQ(mkfifo(in_work("temp.mc").c_str(), 0644), 0); // would block a plain open
        tool_result r = run("kvload", "card@1A=" + other);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(after_echo(r), OPEN_FAILED + c.reason);
        // Whatever the refusal, the card must still hold its old bytes, which shows that the file
        // is judged before anything is written.
        EXPECT_TRUE(read_file(other) == as_text(other_image));
    }
}

TEST_F(card_tools, kvload_in_a_read_only_directory_restores_and_says_it_cannot_delete)
{
    write_file(in_work("temp.mc"), as_text(card_image));
    write_file(in_work("korvane.cfg"), "lpt = 1\ncon = 1\n");
    chmod(in_work("temp.mc").c_str(), 0644);
    chmod(other.c_str(), 0666);
    chmod(work.c_str(), 0555);
    // No backup can be made here: nothing is written without one, unless the user says so.
    tool_result refused = run("kvload", "card@1A=" + other, true);
    tool_result r = run("kvload", "card@1A=" + other, true, {"--no-backup"});
    chmod(work.c_str(), 0755);
    EXPECT_EQ(refused.status, 1);
    const std::string no_backup = "Failed! Could not write the backup of the card: Permission denied. Nothing was "
                                  "written; the card and 'temp.mc' are as they were. Run kvload where you may write "
                                  "files, or give --no-backup to restore without one.\n";
    EXPECT_EQ(shown(refused), LOAD_HEAD + "Done.\n\n" + LOOK + before_restore().substr(0, before_restore(false).size() -
                                  std::string("No backup file of the card (--no-backup).\n\n").size()) + no_backup);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::string restored = load_blocks(16);
    restored.replace(restored.find("Backup of the card: 'kvload-backup-STAMP.mcr'.\n\n"),
                     std::string("Backup of the card: 'kvload-backup-STAMP.mcr'.\n\n").size(),
                     "No backup file of the card (--no-backup).\n\n");
    EXPECT_EQ(shown(r), restored + check_blocks(16) +
                            "Deleting 'temp.mc'...\nCould not delete 'temp.mc': Permission denied. "
                            "The card was restored; delete the file yourself.\n");
    EXPECT_TRUE(read_file(other) == as_text(card_image));
    EXPECT_TRUE(file_exists(in_work("temp.mc")));
}

// --- kvtime -------------------------------------------------------------------

TEST_F(card_tools, kvtime_reports_a_whole_read)
{
    tool_result r = run("kvtime", "card@1A=" + card);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::string out = after_echo(r);
    std::string head = time_blocks(16);
    // The blocks have a fixed text and are compared exactly. The test stops here on a mismatch,
    // since the substr below would throw if the output were shorter than the head.
    ASSERT_EQ(out.substr(0, head.size()), head);
    std::string report = out.substr(head.size());
    // Time and rate change from run to run, so only their form is checked: six decimals each.
    // regex_match must cover the entire rest, so no extra line can slip in after the report.
    EXPECT_TRUE(std::regex_match(report, std::regex("Time taken: [0-9]+\\.[0-9]{6} seconds, at [0-9]+\\.[0-9]{6} "
                                                    "KBytes per second\\.\n\n")))
        << report;
    EXPECT_TRUE(read_file(card) == as_text(card_image));
    EXPECT_FALSE(file_exists(in_work("temp.mc")));
}

TEST_F(card_tools, kvtime_stops_at_the_first_block_that_fails)
{
    struct {
        std::string port;
        int frame;
    } cases[] = {{"", 0}, {"card@1A=" + card + ",fail-read=450", 450}, {"card@1A=" + card + ",fail-read=5", 5}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.port);
        tool_result r = run("kvtime", c.port);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(after_echo(r), time_blocks(c.frame / 64) + read_stop(c.frame));
    }
}

// --- a signal in the middle --------------------------------------------------

// Ctrl-C or SIGTERM while the card is being read or written: one line says
// what state things are in, the status is the signal's, and no image is lost.
TEST_F(card_tools, a_signal_during_the_job_says_what_state_things_are_in)
{
    const std::string dump_line =
        "Stopped during the dump: 'temp.mc' is as it was, and '~temp.mc' holds only part of the card. Run kvsave again.\n";
    const std::regex restore_line("Stopped while writing block [0-9]+: the card holds 'temp.mc' in [^\n]*'temp.mc' "
                                  "was kept; the card as it was is in 'kvload-backup-STAMP.mcr'. Run kvload again to "
                                  "finish the restore, or 'kvload kvload-backup-STAMP.mcr' to put the card back as it "
                                  "was.\n$");
    for (int sig : {SIGINT, SIGTERM}) {
        for (const char *program : {"kvsave", "kvload"}) {
            SCOPED_TRACE(std::string(program) + " " + strsignal(sig));
            const bool save = std::string(program) == "kvsave";
            ASSERT_TRUE(cardimg::write_file(other, other_image));
            write_file(in_work("temp.mc"), save ? old_image : as_text(card_image));
            std::filesystem::remove(in_work("~temp.mc"));
            // The signal goes once the first block has arrived: in ~temp.mc
            // for a dump, on the card for a restore. It waits while the tool
            // is stopped there, and comes as it goes on.
            tool_invocation inv = on_sim(program, save ? "card@1A=" + card + ",stop-after=64"
                                                       : "card@1A=" + other + ",stop-after-writes=64", work);
            inv.on_stop = [&](pid_t pid) {
                if (save)
                    EXPECT_EQ(read_file(in_work("~temp.mc")).size(), 8192u);
                else
                    EXPECT_NE(read_file(other), as_text(other_image)) << "the restore is under way";
                kill(pid, sig);
            };
            tool_result r = run_tool(inv);
            ASSERT_TRUE(r.stopped) << r.out;
            EXPECT_EQ(r.status, 128 + sig) << r.out;
            if (save) {
                ASSERT_GE(r.out.size(), dump_line.size()) << r.out;
                EXPECT_EQ(r.out.substr(r.out.size() - dump_line.size()), dump_line);
            } else {
                EXPECT_TRUE(std::regex_search(without_backup_stamps(r.out), restore_line)) << r.out;
            }
            if (save) {
                EXPECT_EQ(read_file(in_work("temp.mc")), old_image);
                std::string part = read_file(in_work("~temp.mc"));
                EXPECT_EQ(part.size() % 8192, 0u);
                EXPECT_TRUE(part == as_text(card_image).substr(0, part.size()));
            } else {
                EXPECT_TRUE(read_file(in_work("temp.mc")) == as_text(card_image));
            }
        }
    }
}

// --- kvmkcard -----------------------------------------------------------------

TEST(kvmkcard_files, an_existing_file_is_overwritten_only_with_force)
{
    temp_dir dir;
    const std::string file = dir.file("card.mcr");
    // The image returned by demo() lives until the end of this statement, long enough for the
    // string to copy its 131072 bytes.
    const std::string demo = std::string(reinterpret_cast<const char *>(cardimg::demo().data()), 131072);
    struct {
        const char *what;
        int made; // 0 nothing, 1 a file, 2 a dangling symlink
        bool force;
        bool written;
    } cases[] = {
        {"a new file", 0, false, true},
        {"an existing file", 1, false, false},
        {"an existing file, --force", 1, true, true},
        {"a dangling symlink", 2, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the file or the link itself, and then whatever may have been created at the
        // link's target, so each round starts with neither.
        std::filesystem::remove(file);
        std::filesystem::remove(dir.file("elsewhere"));
        if (c.made == 1) {
            write_file(file, "my only copy");
        } else if (c.made == 2) {
            ASSERT_EQ(symlink(dir.file("elsewhere").c_str(), file.c_str()), 0);
        }
        tool_invocation inv;
        inv.argv = {"kvmkcard", "demo", file};
        // The option goes right behind the program name, ahead of the image kind and the path.
        if (c.force)
            inv.argv.insert(inv.argv.begin() + 1, "--force");
        tool_result r = run_tool(inv);
        EXPECT_EQ(r.status, c.written ? 0 : 1) << r.out;
        if (c.written) {
            EXPECT_TRUE(read_file(file) == demo);
            continue;
        }
        // The dangling link counts as existing although nothing stands behind it. A check that
        // followed the link would find no file, and the write would then create "elsewhere".
        EXPECT_EQ(r.out, "Failed! '" + file + "' exists already; it was left as it was. Give --force to overwrite it.\n");
        EXPECT_FALSE(file_exists(dir.file("elsewhere")));
        if (c.made == 1) {
            EXPECT_EQ(read_file(file), "my only copy");
        }
    }
}

// --- reads tried again --------------------------------------------------------

// A frame that fails once (a bit error) is read again and the run goes
// through whole, saying how many frames it read again; a frame that always
// fails still fails the run, after its retries, with the output of a run
// without retries.
TEST_F(card_tools, a_frame_that_fails_once_is_read_again_and_the_dump_is_whole)
{
    // The second case takes the first and last frame of the card and the first of block 1, to show
    // that the count runs over the whole dump. One frame and several also differ in wording.
    struct {
        std::string faults;
        std::string line;
    } cases[] = {{",fail-read-once=450", "1 frame retried.\n"},
                 {",fail-read-once=0,fail-read-once=1023,fail-read-once=64", "3 frames retried.\n"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.faults);
        write_file(in_work("temp.mc"), old_image);
        tool_result r = run("kvsave", "card@1A=" + card + c.faults);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        // The blocks print as if nothing had happened; the repeated reads show only in the one
        // line after everything else.
        EXPECT_EQ(after_echo(r), SAVE_DONE + c.line);
        EXPECT_TRUE(read_file(in_work("temp.mc")) == as_text(card_image));
    }
}

TEST_F(card_tools, a_frame_that_always_fails_still_fails_the_dump_after_its_retries)
{
    write_file(in_work("temp.mc"), old_image);
    tool_result r = run("kvsave", "card@1A=" + card + ",fail-read=450,fail-read-once=3");
    EXPECT_EQ(r.status, 1);
    // No word of the frame read again before it.
    EXPECT_EQ(after_echo(r), save_blocks(7) + read_stop(450) + dump_left(7));
    EXPECT_EQ(read_file(in_work("temp.mc")), old_image);
}

TEST_F(card_tools, kvtime_and_kvload_s_read_back_read_a_failed_frame_again)
{
    tool_result t = run("kvtime", "card@1A=" + card + ",fail-read-once=700");
    EXPECT_EQ(t.status, 0) << t.out << t.err;
    EXPECT_EQ(after_echo(t).substr(0, time_blocks(16).size()), time_blocks(16));
    EXPECT_EQ(t.out.substr(t.out.size() - 18), "\n1 frame retried.\n");

    write_file(in_work("temp.mc"), as_text(card_image));
    tool_result l = run("kvload", "card@1A=" + other + ",fail-read-once=700");
    EXPECT_EQ(l.status, 0) << l.out << l.err;
    EXPECT_EQ(shown(l), LOAD_DONE + "1 frame retried.\n");
    EXPECT_TRUE(read_file(other) == as_text(card_image));
    EXPECT_FALSE(file_exists(in_work("temp.mc")));
}

// --- all three ----------------------------------------------------------------

TEST_F(card_tools, a_card_image_that_cannot_be_used_stops_before_any_file_is_touched)
{
    write_file(in_work("temp.mc"), as_text(card_image));
    write_file(dir.file("short.mcr"), std::string(1000, '\0'));
    for (const char *program : {"kvsave", "kvload", "kvtime"}) {
        for (const std::string &port : {"card@1A=" + dir.file("missing.mcr"), "card@1A=" + dir.file("short.mcr")}) {
            SCOPED_TRACE(std::string(program) + " " + port);
            tool_result r = run(program, port);
            EXPECT_EQ(r.status, 1);
            std::string out = after_echo(r);
            EXPECT_THAT(out, StartsWith("Error! "));
            EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
            EXPECT_TRUE(read_file(in_work("temp.mc")) == as_text(card_image));
            EXPECT_FALSE(file_exists(in_work("~temp.mc")));
        }
    }
}

} // namespace
