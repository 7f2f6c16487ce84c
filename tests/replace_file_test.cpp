// Writing a file whole or not at all: what kvimage's changes rest on.
#include "replace_file.h"
#include "run_tool.h"

#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The tests feed text through this helper and read the files back as strings, so contents compare
// directly; entries() then shows whether a scratch file stayed behind.
std::vector<uint8_t> bytes_of(const std::string &s) { return std::vector<uint8_t>(s.begin(), s.end()); }

int entries(const std::string &dir)
{
    int n = 0;
    DIR *d = opendir(dir.c_str());
    // Leaves out "." and ".." but counts a name such as ".x", so a scratch file hidden behind one
    // dot still raises the count.
    while (dirent *e = readdir(d))
        n += e->d_name[0] != '.' || (e->d_name[1] && e->d_name[1] != '.');
    closedir(d);
    return n;
}

TEST(replace_file, new_files_existing_files_and_links)
{
    temp_dir dir;
    std::string error;
    ASSERT_TRUE(replace_file(dir.file("new.bin"), bytes_of("new"), error)) << error;
    EXPECT_EQ(read_file(dir.file("new.bin")), "new");

    write_file(dir.file("old.bin"), "old contents");
    // Set by chmod, which the umask does not touch, so the later comparison with 0640 is exact.
    ASSERT_EQ(chmod(dir.file("old.bin").c_str(), 0640), 0);
    ASSERT_TRUE(replace_file(dir.file("old.bin"), bytes_of("replaced"), error)) << error;
    EXPECT_EQ(read_file(dir.file("old.bin")), "replaced");
    struct stat st;
    ASSERT_EQ(stat(dir.file("old.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << "a replaced file keeps its rights";

    // A link is followed: the file it names is replaced, the link stays.
    ASSERT_EQ(symlink("old.bin", dir.file("link.bin").c_str()), 0);
    ASSERT_TRUE(replace_file(dir.file("link.bin"), bytes_of("through the link"), error)) << error;
    // lstat looks at the link itself; stat would follow it and report old.bin.
    ASSERT_EQ(lstat(dir.file("link.bin").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(read_file(dir.file("old.bin")), "through the link");
    // The three are new.bin, old.bin and link.bin.
    EXPECT_EQ(entries(dir.path()), 3) << "no scratch file left";
}

TEST(replace_file, a_failure_leaves_the_target_as_it_was_and_no_scratch_file)
{
    temp_dir dir;
    std::string error;
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
    EXPECT_FALSE(replace_file(dir.file("sub"), bytes_of("x"), error));
    EXPECT_EQ(error, "it is not a regular file");
    EXPECT_FALSE(replace_file(dir.file("missing/x.bin"), bytes_of("x"), error));

    // A write that fails half way (the file size limit): the old file stays whole.
    write_file(dir.file("card.mcr"), "the old card");
    struct rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    struct rlimit small = old_limit;
    small.rlim_cur = 1000;
    // Going over the limit raises SIGXFSZ, which ends the process by default. Ignored, the write
    // fails with EFBIG instead, so this must come before setrlimit.
    void (*old_handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // 131072 bytes against a limit of 1000: the start fits and the rest does not.
    bool ok = replace_file(dir.file("card.mcr"), std::vector<uint8_t>(131072, 0x55), error);
    // Limit and handler go back before the checks, so a failed check cannot leave them changed for
    // later tests.
    setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, "File too large");
    EXPECT_EQ(read_file(dir.file("card.mcr")), "the old card");
    EXPECT_EQ(entries(dir.path()), 2) << "sub and card.mcr, no scratch file";
}

} // namespace
