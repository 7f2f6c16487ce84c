// Writing files whole or not at all, by name inside a directory: outputs
// that never replace without being told, never the input, never through a
// link; edits that keep the owner and mode, respect a read-only file and the
// lock, and leave alone a file another program changed meanwhile.
#include "replace_file.h"
#include "run_tool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using ::testing::HasSubstr;

namespace {

// One byte for each character and no terminating zero, so the file written compares equal to the
// string.
std::vector<uint8_t> bytes_of(const std::string &s) { return std::vector<uint8_t>(s.begin(), s.end()); }


// Uses lstat, so a symbolic link is reported as itself and not as the file it leads to; the
// S_ISLNK and S_ISREG checks below depend on that. If the call fails the struct stays zeroed, and
// neither check holds.
struct stat status_of(const std::string &path)
{
    struct stat st {};
    lstat(path.c_str(), &st);
    return st;
}

// Each existing name is tried first without force, which must give `exists` and change nothing,
// and then with force, which must replace what stands under the name.
TEST(write_output, a_new_name_only_unless_forced_and_a_link_is_replaced_never_followed)
{
    temp_dir dir;
    std::string error;
    output_rules rules;
    EXPECT_EQ(write_output(dir.file("new.bin"), bytes_of("new"), rules, error), output_result::written) << error;
    EXPECT_EQ(read_file(dir.file("new.bin")), "new");

    write_file(dir.file("old.bin"), "old contents");
    // Set explicitly, so that the check after the replacement compares with a known mode and not
    // with whatever the umask gave.
    ASSERT_EQ(chmod(dir.file("old.bin").c_str(), 0640), 0);
    EXPECT_EQ(write_output(dir.file("old.bin"), bytes_of("x"), rules, error), output_result::exists);
    EXPECT_EQ(read_file(dir.file("old.bin")), "old contents");
    rules.force = true;
    EXPECT_EQ(write_output(dir.file("old.bin"), bytes_of("replaced"), rules, error), output_result::written) << error;
    EXPECT_EQ(read_file(dir.file("old.bin")), "replaced");
    // The mask drops the file type bits and keeps the permission, set-id and sticky bits.
    EXPECT_EQ(status_of(dir.file("old.bin")).st_mode & 07777, 0640u) << "a replaced file keeps its mode";

    // A link (here to a file outside the directory) is an existing name; with
    // --force the link itself is replaced and the file it leads to untouched.
    temp_dir elsewhere;
    write_file(elsewhere.file("precious.txt"), "precious");
    ASSERT_EQ(symlink(elsewhere.file("precious.txt").c_str(), dir.file("1.png").c_str()), 0);
    // This link leads to nothing. A check that followed it would take the name for free, and the
    // write would then create not-there in the other directory.
    ASSERT_EQ(symlink(elsewhere.file("not-there").c_str(), dir.file("2.png").c_str()), 0);
    rules.force = false;
    EXPECT_EQ(write_output(dir.file("1.png"), bytes_of("icon"), rules, error), output_result::exists);
    EXPECT_EQ(write_output(dir.file("2.png"), bytes_of("icon"), rules, error), output_result::exists)
        << "a dangling link is a name in use too";
    EXPECT_FALSE(file_exists(elsewhere.file("not-there")));
    rules.force = true;
    for (const char *name : {"1.png", "2.png"}) {
        EXPECT_EQ(write_output(dir.file(name), bytes_of("icon"), rules, error), output_result::written) << error;
        // status_of does not follow links, so a regular file here means the link itself was
        // replaced.
        EXPECT_TRUE(S_ISREG(status_of(dir.file(name)).st_mode)) << name;
        EXPECT_EQ(read_file(dir.file(name)), "icon");
    }
    EXPECT_EQ(read_file(elsewhere.file("precious.txt")), "precious");
    EXPECT_FALSE(file_exists(elsewhere.file("not-there")));
    // Had the writer resolved the link and worked beside its target, its scratch file would have
    // been made in this directory.
    EXPECT_EQ(directory_entries(elsewhere.path()), std::vector<std::string>{"precious.txt"}) << "no scratch file there";
    EXPECT_EQ(directory_entries(dir.path()), (std::vector<std::string>{"1.png", "2.png", "new.bin", "old.bin"}));
}

TEST(write_output, never_over_the_input_by_its_name_a_link_or_a_hard_link)
{
    temp_dir dir;
    write_file(dir.file("card.mcr"), "the card");
    ASSERT_EQ(symlink("card.mcr", dir.file("link.mcr").c_str()), 0);
    // A hard link is the same inode under another name, with nothing in the name or type to tell.
    // Only comparing the identity of the files finds it.
    ASSERT_EQ(link(dir.file("card.mcr").c_str(), dir.file("hard.mcr").c_str()), 0);
    output_rules rules;
    // With force on, an existing name is no reason to refuse, so the refusals below can come only
    // from the rule about inputs.
    rules.force = true;
    // Only card.mcr is registered; the other three spellings must be recognised as the same file.
    rules.inputs.push_back(identify_file(dir.file("card.mcr")));
    for (const char *name : {"card.mcr", "link.mcr", "hard.mcr", "./card.mcr"}) {
        SCOPED_TRACE(name);
        std::string error;
        EXPECT_EQ(write_output(dir.file(name), bytes_of("one save"), rules, error), output_result::is_input);
        EXPECT_EQ(read_file(dir.file("card.mcr")), "the card");
        // The link must still be a link: replacing it would have been a write under one of the
        // input's names.
        EXPECT_TRUE(S_ISLNK(status_of(dir.file("link.mcr")).st_mode));
    }
    EXPECT_EQ(directory_entries(dir.path()), (std::vector<std::string>{"card.mcr", "hard.mcr", "link.mcr"}));
}

TEST(write_output, a_failure_leaves_the_target_as_it_was_and_no_scratch_file)
{
    temp_dir dir;
    std::string error;
    output_rules rules;
    rules.force = true;
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
    // Force replaces files and links but not a directory, even an empty one.
    EXPECT_EQ(write_output(dir.file("sub"), bytes_of("x"), rules, error), output_result::failed);
    EXPECT_EQ(error, "it is a directory");
    // The parent directory does not exist, so there is nowhere to put even a scratch file. Only
    // the result is checked here, not the words.
    EXPECT_EQ(write_output(dir.file("missing/x.bin"), bytes_of("x"), rules, error), output_result::failed);

    // A write that fails half way (the file size limit): the old file stays whole.
    write_file(dir.file("card.mcr"), "the old card");
    struct rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // Only the soft limit is lowered. The hard limit stays as it was, so the test can raise the
    // soft one again without privileges.
    struct rlimit small = old_limit;
    small.rlim_cur = 1000;
    // By default SIGXFSZ ends the process at the limit. Ignored, it lets the write fail with
    // EFBIG, which is the "File too large" expected below.
    void (*old_handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // 131072 bytes against a limit of 1000, so the write cannot complete. The result is kept and
    // checked only after the limit and the handler are back, so that a failed check cannot leave
    // them changed for later tests.
    output_result result = write_output(dir.file("card.mcr"), std::vector<uint8_t>(131072, 0x55), rules, error);
    setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(result, output_result::failed);
    EXPECT_EQ(error, "File too large");
    EXPECT_EQ(read_file(dir.file("card.mcr")), "the old card");
    EXPECT_EQ(directory_entries(dir.path()), (std::vector<std::string>{"card.mcr", "sub"})) << "no scratch file";
}

// A signal that ends the program while the scratch file is written (here a
// large one, so the signal comes mid-write): the scratch file goes with the
// program, the target stays as it was.
TEST(write_output, a_signal_mid_write_removes_the_scratch_file_and_leaves_the_target_alone)
{
    for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) {
        SCOPED_TRACE(strsignal(sig));
        bool caught_mid_write = false;
        // The signal races with the write, so a run where the write won is repeated in a new
        // directory with twice the data: 128 MiB at first, 2 GiB at the fifth attempt.
        for (int attempt = 0; attempt < 5 && !caught_mid_write; attempt++) {
            temp_dir dir;
            write_file(dir.file("card.mcr"), "the old card");
            // The watch is in place before the fork, so the creation cannot be missed. The target
            // is written earlier still, so the event is not its own.
            int watch = inotify_init1(IN_CLOEXEC);
            ASSERT_GE(watch, 0);
            ASSERT_GE(inotify_add_watch(watch, dir.path().c_str(), IN_CREATE), 0);
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            // The child fills its buffer before it calls write_output, so that time does not count
            // as part of the write. It leaves by _exit so that no destructor of the state copied
            // from the parent, `dir` among them, runs a second time.
            if (pid == 0) {
                default_signals_for_child();
                std::vector<uint8_t> big(std::size_t{128} << 20 << attempt, 0x55);
                output_rules rules;
                rules.force = true;
                std::string error;
                write_output(dir.file("card.mcr"), big, rules, error);
                _exit(0);
            }
            // The scratch file is there: the write has begun.
            pollfd ready = {watch, POLLIN, 0};
            // Waits at most a minute, so a child that never creates a file fails the test instead
            // of hanging it.
            ASSERT_EQ(poll(&ready, 1, 60 * 1000), 1) << "no scratch file appeared";
            kill(pid, sig);
            close(watch);
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            // A normal exit means the write finished first, which proves nothing about the signal.
            if (WIFEXITED(status))
                continue; // the write was done before the signal came: again, larger
            caught_mid_write = true;
            // The program must die of the signal itself. Cleaning up and then exiting with a
            // status would hide from its parent why it ended.
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig);
            EXPECT_EQ(read_file(dir.file("card.mcr")), "the old card");
            EXPECT_EQ(directory_entries(dir.path()), std::vector<std::string>{"card.mcr"}) << "no scratch file left";
        }
        EXPECT_TRUE(caught_mid_write) << "every write was done before its signal came";
    }
}

// Four files of the same age, of which only one may go: the one with the program's own prefix, a
// six-character ending and no lock. Each of the others breaks one of these conditions.
TEST(output_directory, removes_its_own_stale_scratch_files_and_nothing_else)
{
    temp_dir dir;
    // Taken from the running program (a glibc variable), so the names fit whatever the test binary
    // is called.
    const std::string mine = std::string(".") + program_invocation_short_name + "-";
    write_file(dir.file(mine + "Stale1"), "left by a killed run");
    write_file(dir.file(mine + "Held01"), "being written by a run now");
    write_file(dir.file(".other-Stale1"), "another program's");
    write_file(dir.file(mine + "toolong"), "not a name of ours");
    // Access and modification time, both far in the past, so that age alone protects none of the
    // four.
    const timespec long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
    for (const std::string &name : std::vector<std::string>{mine + "Stale1", mine + "Held01", ".other-Stale1", mine + "toolong"})
        ASSERT_EQ(utimensat(AT_FDCWD, dir.file(name).c_str(), long_ago, 0), 0);
    // flock belongs to the open file description, so this lock also stands against another open of
    // the file in the same process, just as a second program's would.
    int held = open(dir.file(mine + "Held01").c_str(), O_RDONLY);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    output_directory out;
    std::string error;
    // Opening the directory is what clears the stale files, so the lock has to be held until this
    // has returned.
    ASSERT_TRUE(out.open(dir.path(), error)) << error;
    close(held);
    EXPECT_EQ(directory_entries(dir.path()), (std::vector<std::string>{mine + "Held01", mine + "toolong", ".other-Stale1"}));
}

// --- edits ---------------------------------------------------------------------

TEST(file_edit, keeps_owner_group_and_mode_and_edits_through_a_link_the_user_named)
{
    // Only root may give a file to another user, so an ordinary user's run skips the test instead
    // of failing it.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give the file to another user";
    temp_dir dir;
    write_file(dir.file("card.mcr"), "the user's card");
    ASSERT_EQ(chown(dir.file("card.mcr").c_str(), NOBODY, NOBODY), 0);
    ASSERT_EQ(chmod(dir.file("card.mcr").c_str(), 0640), 0);
    ASSERT_EQ(symlink("card.mcr", dir.file("link.mcr").c_str()), 0);
    // The second pass edits, through the link, the file the first pass has already put in place,
    // so owner, group and mode must survive two edits in a row.
    for (const char *name : {"card.mcr", "link.mcr"}) {
        SCOPED_TRACE(name);
        file_edit edit;
        std::string error;
        ASSERT_TRUE(edit.begin(dir.file(name), error)) << error;
        ASSERT_TRUE(edit.commit(bytes_of(std::string("edited through ") + name), error)) << error;
        struct stat st = status_of(dir.file("card.mcr"));
        EXPECT_EQ(static_cast<int>(st.st_uid), NOBODY);
        EXPECT_EQ(static_cast<int>(st.st_gid), NOBODY);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_EQ(read_file(dir.file("card.mcr")), std::string("edited through ") + name);
        // An edit through a link changes the file it leads to and leaves the link, unlike
        // write_output with force, which replaces the link.
        EXPECT_TRUE(S_ISLNK(status_of(dir.file("link.mcr")).st_mode));
    }
    EXPECT_EQ(directory_entries(dir.path()), (std::vector<std::string>{"card.mcr", "link.mcr"}));
}

TEST(file_edit, refuses_a_read_only_file_and_one_another_program_holds)
{
    temp_dir dir;
    write_file(dir.file("card.mcr"), "the card");
    // No write bit for anyone. Root could open the file for writing all the same, so the refusal
    // has to come from the mode and not from a failed open.
    ASSERT_EQ(chmod(dir.file("card.mcr").c_str(), 0444), 0);
    std::string error;
    {
        file_edit edit;
        EXPECT_FALSE(edit.begin(dir.file("card.mcr"), error));
        EXPECT_THAT(error, HasSubstr("is read-only; nothing was changed"));
    }
    ASSERT_EQ(chmod(dir.file("card.mcr").c_str(), 0644), 0);
    int other = open(dir.file("card.mcr").c_str(), O_RDONLY);
    // A shared lock conflicts only with an exclusive one, so the refusal shows that an edit wants
    // the file to itself, readers with a lock included.
    ASSERT_EQ(flock(other, LOCK_SH), 0); // as the simulated card holds its image
    {
        file_edit edit;
        EXPECT_FALSE(edit.begin(dir.file("card.mcr"), error));
        EXPECT_THAT(error, HasSubstr("is in use by another program"));
    }
    // Closing the only descriptor drops the lock, and the same begin now succeeds.
    close(other);
    file_edit edit;
    EXPECT_TRUE(edit.begin(dir.file("card.mcr"), error)) << error;
    // This edit is never committed: begin alone must not alter the file.
    EXPECT_EQ(read_file(dir.file("card.mcr")), "the card");
}

// The other program acts between begin and commit, in two ways: a rename puts a different inode
// under the name, while writing in place keeps the inode and changes its size and change time.
// Commit must notice both.
TEST(file_edit, leaves_both_files_alone_when_another_program_replaced_or_changed_it_meanwhile)
{
    for (bool replaced : {true, false}) {
        SCOPED_TRACE(replaced ? "replaced" : "changed in place");
        temp_dir dir;
        write_file(dir.file("card.mcr"), "the card as read");
        file_edit edit;
        std::string error;
        ASSERT_TRUE(edit.begin(dir.file("card.mcr"), error)) << error;
        if (replaced) {
            write_file(dir.file("new.mcr"), "put in place by another program");
            ASSERT_EQ(rename(dir.file("new.mcr").c_str(), dir.file("card.mcr").c_str()), 0);
        } else {
            struct timespec pause = {0, 20 * 1000 * 1000}; // a change time the file system can tell apart
            nanosleep(&pause, nullptr);
            write_file(dir.file("card.mcr"), "written over by another program");
        }
        EXPECT_FALSE(edit.commit(bytes_of("the edit of the old card"), error));
        EXPECT_THAT(error, HasSubstr("another program replaced or changed it"));
        // What the other program wrote must stand: neither the edit nor the contents as first read
        // may come back.
        EXPECT_EQ(read_file(dir.file("card.mcr")),
                  replaced ? "put in place by another program" : "written over by another program");
        // The rename used up new.mcr, so another name here could only be a scratch file the
        // refused commit left behind.
        EXPECT_EQ(directory_entries(dir.path()), std::vector<std::string>{"card.mcr"});
    }
}

} // namespace

// Here the file is named relative to an open directory. Links are refused, where begin follows
// them, and read takes the contents from the edit itself, between begin_in and commit.
TEST(file_edit, in_a_directory_by_its_descriptor_never_through_a_link_and_reads_the_file_it_locked)
{
    temp_dir dir, outside;
    write_file(dir.file("card.mcr"), "the card in the directory");
    write_file(outside.file("theirs.mcr"), "a file outside the directory");
    ASSERT_EQ(symlink(outside.file("theirs.mcr").c_str(), dir.file("out.mcr").c_str()), 0);
    ASSERT_EQ(symlink("card.mcr", dir.file("in.mcr").c_str()), 0);
    // O_DIRECTORY makes the open fail on anything but a directory. The descriptor serves every
    // block below and is closed only after the last edit is gone.
    const int dir_fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_fd, 0);
    std::string error;
    // A link is refused whether it leads out of the directory or not.
    for (const char *link : {"out.mcr", "in.mcr"}) {
        SCOPED_TRACE(link);
        file_edit edit;
        EXPECT_FALSE(edit.begin_in(dir_fd, link, error));
        // problem() gives the kind of refusal apart from the message, so a caller can choose by it
        // without searching the text.
        EXPECT_EQ(edit.problem(), file_edit::trouble::not_regular);
        EXPECT_THAT(error, HasSubstr("is a symbolic link"));
    }
    // All three are reported as missing, the names with a directory part just like the plain name
    // that is not there.
    for (const char *name : {"../card.mcr", "sub/card.mcr", "missing.mcr"}) {
        SCOPED_TRACE(name);
        file_edit edit;
        EXPECT_FALSE(edit.begin_in(dir_fd, name, error));
        EXPECT_EQ(edit.problem(), file_edit::trouble::missing);
    }
    {
        file_edit edit;
        // The order is begin_in, read, commit. The bound of 1000 leaves ample room for the 25
        // bytes.
        ASSERT_TRUE(edit.begin_in(dir_fd, "card.mcr", error)) << error;
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(edit.read(bytes, 1000, error)) << error;
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "the card in the directory");
        ASSERT_TRUE(edit.commit(bytes_of("edited"), error)) << error;
        struct stat st = status_of(dir.file("card.mcr"));
        // written() must describe the new file, not the one that was locked. The change time
        // agrees to the nanosecond only if it was taken after the last step that altered the
        // file's status.
        EXPECT_TRUE(edit.written().known);
        EXPECT_EQ(edit.written().inode, st.st_ino);
        EXPECT_EQ(edit.written().size, st.st_size);
        EXPECT_EQ(edit.written().change_nanoseconds, st.st_ctim.tv_nsec);
    }
    {
        // Too large for the caller's bound: refused, not cut short.
        file_edit edit;
        ASSERT_TRUE(edit.begin_in(dir_fd, "card.mcr", error)) << error;
        std::vector<uint8_t> bytes;
        // The file now holds "edited", 6 bytes against a bound of 3. Handing back the first 3
        // would let a caller take a part for the whole card.
        EXPECT_FALSE(edit.read(bytes, 3, error));
        EXPECT_THAT(error, HasSubstr("larger than any card file"));
    }
    {
        file_edit edit;
        // The edit holds the old file, and after the rename the name leads to another one. Commit
        // therefore has to look the name up again and compare, or it would replace a file it never
        // read.
        ASSERT_TRUE(edit.begin_in(dir_fd, "card.mcr", error)) << error;
        write_file(dir.file("new.mcr"), "put in place by another program");
        ASSERT_EQ(rename(dir.file("new.mcr").c_str(), dir.file("card.mcr").c_str()), 0);
        EXPECT_FALSE(edit.commit(bytes_of("the edit of the old card"), error));
        EXPECT_EQ(edit.problem(), file_edit::trouble::changed);
    }
    close(dir_fd);
    // After all the blocks: the other program's card stands, the file outside was never touched,
    // and the listing shows both links and no scratch file.
    EXPECT_EQ(read_file(dir.file("card.mcr")), "put in place by another program");
    EXPECT_EQ(read_file(outside.file("theirs.mcr")), "a file outside the directory");
    EXPECT_EQ(directory_entries(dir.path()), (std::vector<std::string>{"card.mcr", "in.mcr", "out.mcr"}));
}
