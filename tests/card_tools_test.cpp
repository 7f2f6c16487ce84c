// kvsave, kvload and kvtime end to end: the real programs on the simulated
// adapter, in a fresh directory, with card image files made by the
// generator. Each run's output after the settings echo is compared whole.
#include "card_image.h"
#include "containers.h"
#include "run_tool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string ECHO = "Parallel port: base 0x378\nController port: 1\nController port tap: A\nScan delay: 3\n\n";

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
const std::string SAVE_DONE = save_blocks(16) + "Renaming '~temp.mc' to 'temp.mc'...\nDone.\n";

const std::string LOAD_HEAD = "Opening Memory Card file 'temp.mc'...\nDone.\n\nDetermining 'temp.mc' file length...\n";
std::string load_block(int b)
{
    return "Reading block " + n(b) + " from 'temp.mc'...\nDone, Writing block " + n(b) + " to Memory Card (temp.mc).\nDone.\n\n";
}
std::string load_blocks(int count)
{
    std::string s = LOAD_HEAD + "Done.\n\n";
    for (int b = 0; b < count; b++)
        s += load_block(b);
    return s;
}
std::string write_failure(int b)
{
    return "Reading block " + n(b) + " from 'temp.mc'...\nDone, Writing block " + n(b) +
           " to Memory Card (temp.mc).\nFailed! Error writing block " + n(b) + " to Memory Card (temp.mc).\n";
}
const std::string LOAD_DONE = load_blocks(16) + "Deleting 'temp.mc'...\nDone.\n";
const std::string OPEN_FAILED = "Opening Memory Card file 'temp.mc'...\nFailed! Error opening 'temp.mc'.\n";

const std::string TIME_HEAD = "Timing entire Memory Card read...\n\n";
std::string time_blocks(int count)
{
    std::string s = TIME_HEAD;
    for (int b = 0; b < count; b++)
        s += "Reading block " + n(b) + " from Memory Card...\nDone.\n\n";
    return s;
}

// --- the fixture --------------------------------------------------------------

struct card_tools : ::testing::Test {
    temp_dir dir;
    std::string work = dir.file("work"); // where the tools run
    std::string card = dir.file("card.mcr");
    std::string other = dir.file("other.mcr");
    cardimg::image card_image = cardimg::demo();
    cardimg::image other_image = cardimg::random(11);
    const std::string old_image = "an earlier image that must survive";

    void SetUp() override
    {
        ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
        ASSERT_TRUE(cardimg::write_file(card, card_image));
        ASSERT_TRUE(cardimg::write_file(other, other_image));
    }
    std::string in_work(const std::string &name) const { return work + "/" + name; }

    // Runs `program` in the work directory on `port` (the text behind "sim:").
    tool_result run(const std::string &program, const std::string &port, std::vector<std::string> prefix = {})
    {
        tool_invocation inv;
        inv.argv = prefix;
        inv.argv.push_back(prefix.empty() ? program : dir.file("bin/" + program));
        inv.argv.insert(inv.argv.end(), {"-lpt", "1", "-con", "1"});
        inv.env = {"KORVANE_PORT=sim:" + port};
        inv.dir = work;
        return run_tool(inv);
    }
};

// The output after the settings echo; the whole output when there is no echo.
std::string after_echo(const tool_result &r)
{
    std::size_t at = r.out.find(ECHO);
    return at == std::string::npos ? "(no settings echo in)\n" + r.out : r.out.substr(at + ECHO.size());
}

// Runs as the unprivileged user `nobody` when the tests run as root, who
// may write anywhere: returns the argv prefix, or nothing to run directly.
// The programs are copied where `nobody` may run them.
std::vector<std::string> unprivileged(const temp_dir &dir, const std::vector<std::string> &programs)
{
    if (geteuid() != 0)
        return {};
    mkdir(dir.file("bin").c_str(), 0755);
    for (const std::string &p : programs)
        std::filesystem::copy_file(std::string(KORVANE_BIN_DIR) + "/" + p, dir.file("bin/" + p),
                                   std::filesystem::copy_options::overwrite_existing);
    chmod(dir.path().c_str(), 0755);
    return {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
}

// --- kvsave -------------------------------------------------------------------

TEST_F(card_tools, kvsave_copies_the_card_and_replaces_an_earlier_image)
{
    struct {
        const char *what;
        bool earlier, leftover;
    } cases[] = {{"a fresh directory", false, false},
                 {"an earlier temp.mc", true, false},
                 {"a longer ~temp.mc left by a failed run", true, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.earlier)
            write_file(in_work("temp.mc"), old_image);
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
        int block; // that fails
    } cases[] = {
        {"card@1A=" + card + ",fail-read=450", 7}, // block 7, frame 2
        {"card@1A=" + card + ",fail-read=0", 0},
        {"card@1A=" + card + ",fail-read=1023", 15},
        {"", 0},                  // an adapter with nothing plugged in
        {"card@1B=" + card, 0},   // the card sits in another slot
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.port);
        write_file(in_work("temp.mc"), old_image);
        tool_result r = run("kvsave", c.port);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(after_echo(r), save_blocks(c.block) + read_failure(c.block));
        EXPECT_EQ(read_file(in_work("temp.mc")), old_image);
        std::string partial = read_file(in_work("~temp.mc"));
        EXPECT_EQ(partial.size(), static_cast<std::size_t>(c.block) * 8192);
        EXPECT_TRUE(partial == as_text(card_image).substr(0, partial.size()));
    }
}

TEST_F(card_tools, kvsave_on_a_full_disk_reports_every_block_and_keeps_the_earlier_image)
{
    write_file(in_work("temp.mc"), old_image);
    ASSERT_EQ(symlink("/dev/full", in_work("~temp.mc").c_str()), 0);
    tool_result r = run("kvsave", "card@1A=" + card);
    EXPECT_EQ(r.status, 1);
    std::string expected;
    for (int b = 0; b < 16; b++)
        expected += "Reading block " + n(b) + " from Memory Card...\nDone, Writing block " + n(b) +
                    " to '~temp.mc'.\nFailed! Error writing block " + n(b) +
                    " to '~temp.mc'.\nReason: No space left on device.\n";
    expected += "'~temp.mc' is incomplete, so 'temp.mc' was left as it was.\n";
    EXPECT_EQ(after_echo(r), expected);
    EXPECT_EQ(read_file(in_work("temp.mc")), old_image);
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
        std::filesystem::remove_all(in_work("temp.mc"));
        std::filesystem::remove_all(in_work("~temp.mc"));
        if (std::string(c.directory) != "temp.mc")
            write_file(in_work("temp.mc"), old_image);
        ASSERT_EQ(mkdir(in_work(c.directory).c_str(), 0755), 0);
        tool_result r = run("kvsave", "card@1A=" + card);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(after_echo(r), c.output);
        if (std::string(c.directory) == "temp.mc")
            EXPECT_FALSE(file_exists(in_work("~temp.mc")));
        else
            EXPECT_EQ(read_file(in_work("temp.mc")), old_image);
    }
}

TEST_F(card_tools, kvsave_in_a_read_only_directory)
{
    std::vector<std::string> prefix = unprivileged(dir, {"kvsave"});
    write_file(in_work("temp.mc"), old_image);
    write_file(in_work("korvane.cfg"), "lpt = 1\ncon = 1\n");
    chmod(card.c_str(), 0666);
    chmod(work.c_str(), 0555);
    tool_result r = run("kvsave", "card@1A=" + card, prefix);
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
    EXPECT_EQ(after_echo(r), LOAD_DONE);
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

        ASSERT_TRUE(cardimg::write_file(in_work("temp.mc"), card_image));
        r = run("kvload", "card@1A=" + path);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        std::vector<uint8_t> want = container::card_file(kind, card_image.data(),
                                                         kind == container::kind::gme ? header_source.data() : nullptr);
        EXPECT_TRUE(read_file(path) == std::string(want.begin(), want.end()));
        if (kind == container::kind::gme) {
            EXPECT_EQ(read_file(path).substr(container::GME_COMMENTS, comment.size()), comment);
        }
    }
}

TEST_F(card_tools, kvload_write_failure_keeps_the_image_and_the_rest_of_the_card)
{
    struct {
        int frame; // refused by the card
        int block;
    } cases[] = {{192, 3}, {200, 3}, {0, 0}, {1023, 15}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.frame);
        ASSERT_TRUE(cardimg::write_file(other, other_image));
        write_file(in_work("temp.mc"), as_text(card_image));
        tool_result r = run("kvload", "card@1A=" + other + ",fail-write=" + n(c.frame));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(after_echo(r), load_blocks(c.block) + write_failure(c.block));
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
    EXPECT_EQ(after_echo(r), load_blocks(0) + write_failure(0));
    EXPECT_TRUE(file_exists(in_work("temp.mc")));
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
        EXPECT_EQ(after_echo(r), LOAD_HEAD + "Failed! Expected 131072 bytes, found " + c.shown + " bytes.\n");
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
        EXPECT_TRUE(read_file(other) == as_text(other_image));
    }
}

TEST_F(card_tools, kvload_in_a_read_only_directory_restores_and_says_it_cannot_delete)
{
    std::vector<std::string> prefix = unprivileged(dir, {"kvload"});
    write_file(in_work("temp.mc"), as_text(card_image));
    write_file(in_work("korvane.cfg"), "lpt = 1\ncon = 1\n");
    chmod(in_work("temp.mc").c_str(), 0644);
    chmod(other.c_str(), 0666);
    chmod(work.c_str(), 0555);
    tool_result r = run("kvload", "card@1A=" + other, prefix);
    chmod(work.c_str(), 0755);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(after_echo(r), load_blocks(16) + "Deleting 'temp.mc'...\nCould not delete 'temp.mc': Permission denied. "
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
    ASSERT_EQ(out.substr(0, head.size()), head);
    std::string report = out.substr(head.size());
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
        int block;
    } cases[] = {{"", 0}, {"card@1A=" + card + ",fail-read=450", 7}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.port);
        tool_result r = run("kvtime", c.port);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(after_echo(r), time_blocks(c.block) + read_failure(c.block));
    }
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
            EXPECT_EQ(out.rfind("Error! ", 0), 0u) << out;
            EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
            EXPECT_TRUE(read_file(in_work("temp.mc")) == as_text(card_image));
            EXPECT_FALSE(file_exists(in_work("~temp.mc")));
        }
    }
}

} // namespace
