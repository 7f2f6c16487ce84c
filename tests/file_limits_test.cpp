// The programs under a file size limit (`ulimit -f`, SIGXFSZ left at its
// default) and after a run that was killed: a write beyond the limit is an
// ordinary failure with a message, the earlier file stays whole, and no
// scratch file is left behind for long.
#include "card_image.h"
#include "run_tool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <vector>

using ::testing::HasSubstr;

namespace {


// Runs the command line tools in a temporary directory and judges them by what is left there: file
// contents, the list of names and the file mode. The first test caps the file size, the second
// plants old scratch files before a run, and the last gives the earlier image a mode to be kept.
// Files are put in place before each run, since the checks compare with that state.
TEST(file_size_limit, a_write_beyond_it_fails_with_a_message_and_the_earlier_file_stays_whole)
{
    const struct {
        const char *what;
        std::vector<std::string> argv;
        std::string port;
        std::string kept;    // the file that must stay as it was
        std::string message; // in the output
    } cases[] = {
        {"kvmkcard --force", {"kvmkcard", "--force", "blank", "card.mcr"}, "", "card.mcr", "File too large"},
        {"kvimage convert --force", {"kvimage", "convert", "--force", "card.mcr", "out.mcr"}, "", "out.mcr",
         "File too large"},
        {"kvsave", {"kvsave", "-lpt", "1", "-con", "1"}, "sim:card@1A=card.mcr", "temp.mc", "File too large"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        temp_dir dir;
        ASSERT_TRUE(cardimg::write_file(dir.file("card.mcr"), cardimg::demo()));
        write_file(dir.file("out.mcr"), "the user's earlier file");
        write_file(dir.file("temp.mc"), "the earlier image");
        // Taken after the setup files are written, so any later name comes from the tool.
        const std::vector<std::string> before = directory_entries(dir.path());
        const std::string kept = read_file(dir.file(c.kept));
        tool_invocation inv;
        inv.argv = c.argv;
        if (!c.port.empty())
            inv.env = {"KORVANE_PORT=" + c.port};
        inv.dir = dir.path();
        // Half of a raw image, 1024 * 128 = 131072 bytes, so a whole one cannot be written.
        inv.file_size_limit = 65536;
        // The default action of SIGXFSZ ends the process, so an exit status of 1 shows that the
        // tool itself dealt with the limit.
        inv.size_signal_left = true;
        tool_result r = run_tool(inv);
        EXPECT_EQ(r.status, 1) << "not killed by SIGXFSZ\n" << r.out << r.err;
        EXPECT_THAT((r.out + r.err), HasSubstr(c.message)) << r.out << r.err;
        EXPECT_EQ(read_file(dir.file(c.kept)), kept);
        std::vector<std::string> after = directory_entries(dir.path());
        after.erase(std::remove(after.begin(), after.end(), "~temp.mc"), after.end()); // kvsave's whole blocks
        // Removing a name that is not there changes nothing, so the same two lines serve all three
        // tools.
        after.erase(std::remove(after.begin(), after.end(), "korvane.cfg"), after.end());
        EXPECT_EQ(after, before) << "no scratch file left";
    }
}

TEST(file_size_limit, a_scratch_file_a_killed_kvimage_left_is_removed_by_the_next_run_there)
{
    temp_dir dir;
    ASSERT_TRUE(cardimg::write_file(dir.file("card.mcr"), cardimg::demo()));
    write_file(dir.file(".kvimage-Xy12Ab"), std::string(65536, 'x')); // as SIGKILL during an fsync leaves it
    write_file(dir.file(".kvimage-not-ours"), "a name kvimage never makes");
    // Both files get the same old access and modification time, in 2001, so age cannot tell them
    // apart.
    const timespec long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
    for (const char *name : {".kvimage-Xy12Ab", ".kvimage-not-ours"})
        ASSERT_EQ(utimensat(AT_FDCWD, dir.file(name).c_str(), long_ago, 0), 0);
    tool_invocation inv;
    inv.argv = {"kvimage", "convert", "card.mcr", "card.gme"};
    inv.dir = dir.path();
    tool_result r = run_tool(inv);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(directory_entries(dir.path()), (std::vector<std::string>{".kvimage-not-ours", "card.gme", "card.mcr"}));
}

} // namespace

namespace {

TEST(kept_rights, kvsaves_new_image_keeps_the_mode_of_the_earlier_one)
{
    temp_dir dir;
    ASSERT_TRUE(cardimg::write_file(dir.file("card.mcr"), cardimg::demo()));
    for (mode_t mode : {mode_t{0600}, mode_t{0640}, mode_t{0664}}) {
        SCOPED_TRACE(mode);
        write_file(dir.file("temp.mc"), "the earlier image");
        // Set by chmod because the umask may cut the mode of a newly made file.
        ASSERT_EQ(chmod(dir.file("temp.mc").c_str(), mode), 0);
        tool_result r = run_tool(on_sim("kvsave", "card@1A=card.mcr", dir.path()));
        EXPECT_EQ(r.status, 0) << r.out;
        struct stat st;
        ASSERT_EQ(stat(dir.file("temp.mc").c_str(), &st), 0);
        // The mask drops the file type bits and keeps the permissions with setuid, setgid and
        // sticky.
        EXPECT_EQ(st.st_mode & 07777, mode);
        // Without this an untouched earlier file would pass the mode check.
        EXPECT_EQ(read_file(dir.file("temp.mc")), read_file(dir.file("card.mcr")));
    }
}

} // namespace
