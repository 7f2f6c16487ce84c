/*
 * Writes whole files so that a reader finds the old content or the new: the bytes go to a randomly
 * named scratch file in the target's own directory, which is then renamed to the target.
 * place_file does this for both routes. output_directory::write first checks the name, the inputs
 * and the overwrite rule; file_edit opens and locks an existing file, hands out its bytes, and
 * commits only if the name still matches the identity taken at the start. The signal handlers know
 * the scratch file through file-level variables, so only one can be in progress at a time.
 */
#include "replace_file.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Runs before main: a scratch file of ours older than this is a leftover.
const timespec run_started = [] {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return t;
}();

// ".kvimage-" for kvimage: the program's scratch files, and only its own.
std::string scratch_prefix() { return std::string(".") + program_invocation_short_name + "-"; }
constexpr std::size_t SCRATCH_RANDOM = 6;

// Reads errno as it stands, so it has to run before any cleanup that may set errno again. In
// fail(system_reason()) the argument is built before fail closes and unlinks.
std::string system_reason() { return std::strerror(errno); }

file_identity identity_of(const struct stat &st)
{
    file_identity id;
    id.known = true;
    id.device = st.st_dev;
    id.inode = st.st_ino;
    id.size = st.st_size;
    id.change_seconds = st.st_ctim.tv_sec;
    id.change_nanoseconds = st.st_ctim.tv_nsec;
    return id;
}

// Device and inode together identify a file whatever path led to it. An identity with `known`
// unset matches nothing.
bool same_file(const file_identity &a, const struct stat &st)
{
    return a.known && a.device == st.st_dev && a.inode == st.st_ino;
}

// A write in place keeps the inode, so size and change time are compared as well; the change time
// also moves on a chmod.
bool unchanged(const file_identity &a, const struct stat &st)
{
    return same_file(a, st) && a.size == st.st_size && a.change_seconds == st.st_ctim.tv_sec &&
           a.change_nanoseconds == st.st_ctim.tv_nsec;
}

bool write_all(int fd, const uint8_t *data, std::size_t size)
{
    // A write may take only a part: if 4096 of 10000 bytes are accepted, the loop goes on with the
    // remaining 5904.
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno, so one is supplied for system_reason to
            // report.
            if (n == 0)
                errno = ENOSPC;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The scratch file being written, for the signal handlers: removed when a
// signal ends the program. One at a time.
volatile sig_atomic_t scratch_live = 0;
int scratch_dir = -1;
// A fixed array, since a signal handler must not allocate or touch a std::string that may be half
// changed.
char scratch_name[NAME_MAX + 1];
constexpr int CAUGHT[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// Entry i belongs to CAUGHT[i], and before[i] counts only while installed[i] is true.
struct sigaction before[sizeof CAUGHT / sizeof CAUGHT[0]];
bool installed[sizeof CAUGHT / sizeof CAUGHT[0]];

void remove_scratch_on_signal(int sig)
{
    int saved = errno;
    if (scratch_live)
        unlinkat(scratch_dir, scratch_name, 0);
    scratch_live = 0;
    // On with what the signal did before (the exit guard's handler, or the
    // default end), delivered when this handler returns.
    for (std::size_t i = 0; i < sizeof CAUGHT / sizeof CAUGHT[0]; i++)
        if (CAUGHT[i] == sig && installed[i])
            sigaction(sig, &before[i], nullptr);
    // The signal is blocked while its handler runs, so this one stays pending until the return and
    // then meets the restored action.
    raise(sig);
    errno = saved;
}

void watch_scratch(int dir, const std::string &name)
{
    // Name and directory are filled in before scratch_live is set, so the handler does not see the
    // flag with a half-written name.
    std::snprintf(scratch_name, sizeof scratch_name, "%s", name.c_str());
    scratch_dir = dir;
    scratch_live = 1;
    for (std::size_t i = 0; i < sizeof CAUGHT / sizeof CAUGHT[0]; i++) {
        struct sigaction now;
        installed[i] = false;
        if (sigaction(CAUGHT[i], nullptr, &now) != 0 || now.sa_handler == SIG_IGN)
            continue; // an ignored signal ends nothing
        struct sigaction mine{};
        mine.sa_handler = remove_scratch_on_signal;
        // All four signals are blocked during the handler, so a second one cannot start it again
        // halfway through.
        sigemptyset(&mine.sa_mask);
        for (int sig : CAUGHT)
            sigaddset(&mine.sa_mask, sig);
        installed[i] = sigaction(CAUGHT[i], &mine, &before[i]) == 0;
    }
}

void forget_scratch()
{
    // Cleared before the handlers are taken down: a signal arriving in between then unlinks
    // nothing and just goes on to its earlier action.
    scratch_live = 0;
    for (std::size_t i = 0; i < sizeof CAUGHT / sizeof CAUGHT[0]; i++)
        if (installed[i]) {
            sigaction(CAUGHT[i], &before[i], nullptr);
            installed[i] = false;
        }
}

// A new file of our own in `dir`: O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600,
// locked while it is written (so a later run never takes it for a leftover).
int create_scratch_in(int dir, std::string &name)
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    // Only a name that is already taken leads to another try; any other error ends the loop at
    // once.
    for (int tries = 0; tries < 100; tries++) {
        unsigned char random[SCRATCH_RANDOM];
        if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
            for (auto &r : random)
                r = static_cast<unsigned char>(std::rand());
        name = scratch_prefix();
        // sizeof letters - 1 leaves out the terminating null, which gives 62 characters: a random
        // byte of 200 picks index 14, 'o'.
        for (unsigned char r : random)
            name += letters[r % (sizeof letters - 1)];
        // No signal between the file's creation and its handlers: held
        // back until they are in place, then it removes the file.
        sigset_t caught, before_mask;
        sigemptyset(&caught);
        for (int sig : CAUGHT)
            sigaddset(&caught, sig);
        sigprocmask(SIG_BLOCK, &caught, &before_mask);
        int fd = openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        // openat's errno is kept, since the calls before its test below may set another.
        int saved = errno;
        if (fd >= 0) {
            flock(fd, LOCK_EX | LOCK_NB);
            watch_scratch(dir, name);
        }
        sigprocmask(SIG_SETMASK, &before_mask, nullptr);
        if (fd >= 0)
            return fd;
        if (saved != EEXIST) {
            errno = saved;
            return -1;
        }
    }
    errno = EEXIST;
    return -1;
}

enum class placing { no_replace, replace, replace_checked };

// Writes `bytes` into a scratch file in `dir` and renames it to `name`.
// `keep`: the existing regular file whose owner, group and mode the new one
// takes (nullptr: 0666 less the umask). `expect`: for replace_checked, the
// file `name` must still be. `inputs`: never renamed over. `deferred`:
// when given, the file is neither synced nor closed here but its descriptor
// kept there, and the directory not synced (output_directory::sync_all).
output_result place_file(int dir, const std::string &name, const std::vector<uint8_t> &bytes,
                         const struct stat *keep, placing how, const file_identity *expect,
                         const std::vector<file_identity> &inputs, std::string &error,
                         std::vector<int> *deferred = nullptr)
{
    std::string scratch;
    int fd = create_scratch_in(dir, scratch);
    if (fd < 0) {
        error = "no scratch file can be made in its directory: " + system_reason();
        return output_result::failed;
    }
    // Every failure after the scratch file exists leaves through here. The file is unlinked while
    // the handlers still stand and only then are they taken down, so a signal in between does not
    // leave it behind.
    auto fail = [&](const std::string &why, output_result result = output_result::failed) {
        if (fd >= 0)
            close(fd);
        unlinkat(dir, scratch.c_str(), 0);
        forget_scratch();
        error = why;
        return result;
    };
    struct stat mine;
    if (fstat(fd, &mine) != 0)
        return fail(system_reason());
    if (keep) {
        // Owner before mode: changing the owner can clear the set-user-ID and set-group-ID bits,
        // which the fchmod below then puts back. With owner and group already right, no fchown is
        // tried.
        if ((keep->st_uid != mine.st_uid || keep->st_gid != mine.st_gid) && fchown(fd, keep->st_uid, keep->st_gid) != 0)
            return fail("its owner and group cannot be kept (" + system_reason() +
                        "); only its owner, or root, can replace it as it is");
        if (fchmod(fd, keep->st_mode & 07777) != 0)
            return fail(system_reason());
    } else {
        // The umask can only be read by setting it, so it goes to 0 and straight back. A umask of
        // 022 gives mode 0644.
        mode_t mask = umask(0);
        umask(mask);
        if (fchmod(fd, 0666 & ~mask) != 0)
            return fail(system_reason());
    }
    // The data is synced before the rename, so that after a crash the name does not lead to a file
    // whose content never reached the disk. For a deferred file that sync is left to sync_all.
    if (!write_all(fd, bytes.data(), bytes.size()) || (!deferred && fsync(fd) != 0))
        return fail(system_reason());
    if (!deferred) {
        int closing = close(fd);
        // Marked as closed before the result is tested, so that fail does not close the same
        // number twice.
        fd = -1;
        if (closing != 0)
            return fail(system_reason());
    }

    // The last look before the name changes.
    struct stat now;
    bool there = fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0;
    // `expect` must not be null for replace_checked. A name that has vanished counts as changed
    // too.
    if (how == placing::replace_checked && (!there || !unchanged(*expect, now)))
        return fail("another program replaced or changed it while it was being edited; it was left as it is and "
                    "nothing was written. Look at it and run again",
                    output_result::changed);
    // `now` describes the name itself and `followed` what it leads to, so an input is recognised
    // through a symbolic link as well. For a link that leads nowhere the second call fails and
    // there is nothing to compare.
    struct stat followed;
    if (there && fstatat(dir, name.c_str(), &followed, 0) == 0)
        for (const file_identity &in : inputs)
            if (same_file(in, followed) || same_file(in, now))
                return fail("it is the file being read", output_result::is_input);
    int renamed;
    if (how == placing::no_replace) {
        // The kernel tests and renames in one step, so a file that appeared after the caller's own
        // check is not overwritten.
        renamed = renameat2(dir, scratch.c_str(), dir, name.c_str(), RENAME_NOREPLACE);
        if (renamed != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // A file system without RENAME_NOREPLACE: a hard link, which
            // never replaces either.
            renamed = linkat(dir, scratch.c_str(), dir, name.c_str(), 0);
            // The link gave the file a second name, so the scratch name has to go. If linkat
            // failed instead, its errno is the one tested next.
            if (renamed == 0)
                unlinkat(dir, scratch.c_str(), 0);
        }
        if (renamed != 0 && errno == EEXIST)
            return fail("it exists already", output_result::exists);
    } else {
        renamed = renameat(dir, scratch.c_str(), dir, name.c_str());
    }
    if (renamed != 0)
        return fail(system_reason());
    // The scratch name is gone by now, so the handlers have nothing left to remove.
    forget_scratch();
    if (deferred) {
        // The descriptor now belongs to the list, whose owner has to close it.
        deferred->push_back(fd);
        return output_result::written;
    }
    fsync(dir); // the new name on the disk
    return output_result::written;
}

// "a/b" gives "a", "/b" gives "/" and a bare "b" gives ".".
std::string directory_of(const std::string &path)
{
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Empty for a path that ends in a slash, which write_output refuses as a directory.
std::string last_component(const std::string &path)
{
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Our own scratch files in `dir` that no run holds any more (a killed run
// left them): removed.
void remove_leftovers(int dir)
{
    // closedir also closes the descriptor given to fdopendir, so the listing gets a duplicate and
    // `dir` stays open for the caller.
    int listing = dup(dir);
    DIR *d = listing >= 0 ? fdopendir(listing) : nullptr;
    if (!d) {
        if (listing >= 0)
            close(listing);
        return;
    }
    const std::string prefix = scratch_prefix();
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        // The length must fit exactly: ".kvimage-" has 9 characters, so only names of 15 are
        // considered.
        if (name.size() != prefix.size() + SCRATCH_RANDOM || name.compare(0, prefix.size(), prefix) != 0)
            continue;
        struct stat st;
        if (fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid())
            continue;
        // Nanoseconds decide only within the same second. A file modified since this run began may
        // be in use, so it is left alone.
        bool older = st.st_mtim.tv_sec < run_started.tv_sec ||
                     (st.st_mtim.tv_sec == run_started.tv_sec && st.st_mtim.tv_nsec < run_started.tv_nsec);
        if (!older)
            continue;
        // O_NONBLOCK keeps the open from waiting should the name have become a FIFO since the look
        // above.
        int fd = openat(dir, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat opened;
        // Still the file looked at, and held by no running program.
        if (fstat(fd, &opened) == 0 && opened.st_ino == st.st_ino && opened.st_dev == st.st_dev &&
            flock(fd, LOCK_EX | LOCK_NB) == 0)
            unlinkat(dir, e->d_name, 0);
        close(fd);
    }
    closedir(d);
}

} // namespace

// Follows symbolic links, so the identity is that of the file reached. When stat fails the result
// is an empty identity, not an error.
file_identity identify_file(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? identity_of(st) : file_identity{};
}

// Files still pending here are closed without a sync, so a batch has to call sync_all first to
// learn whether its data reached the disk.
output_directory::~output_directory()
{
    for (int fd : pending_)
        close(fd);
    if (fd_ >= 0)
        close(fd_);
}

// Syncs the batch's files first and then the directory that holds their names. After a failure the
// syncing stops but the closing goes on, and `error` keeps the first reason.
bool output_directory::sync_all(std::string &error)
{
    bool good = true;
    for (int fd : pending_) {
        if (good && fsync(fd) != 0) {
            error = system_reason();
            good = false;
        }
        if (close(fd) != 0 && good) {
            error = system_reason();
            good = false;
        }
    }
    // Emptied so that the destructor does not close the same descriptors again.
    pending_.clear();
    if (good && fsync(fd_) != 0) {
        error = system_reason();
        good = false;
    }
    return good;
}

bool output_directory::open(const std::string &path, std::string &error)
{
    if (fd_ >= 0)
        close(fd_);
    fd_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) {
        error = errno == ENOTDIR ? "it is not a directory" : system_reason();
        return false;
    }
    // Leftovers are cleared on opening, before this object makes a scratch file of its own.
    remove_leftovers(fd_);
    return true;
}

bool output_directory::open_fd(int dir_fd, std::string &error)
{
    if (fd_ >= 0)
        close(fd_);
    // A duplicate is kept, so the caller still owns dir_fd and closes it itself.
    fd_ = fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (fd_ < 0) {
        error = system_reason();
        return false;
    }
    remove_leftovers(fd_);
    return true;
}

// Looks at the name itself, so a symbolic link that leads nowhere counts as present.
bool output_directory::has(const std::string &name) const
{
    struct stat st;
    return fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

output_result output_directory::write(const std::string &name, const std::vector<uint8_t> &bytes,
                                      const output_rules &rules, std::string &error)
{
    // Only a single plain component is accepted; with a slash or ".." the file could land outside
    // the opened directory.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        error = "it names no file";
        return output_result::failed;
    }
    struct stat st, followed;
    bool exists = fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    // ENOENT alone means the name is free; after any other error nothing is known about it.
    if (!exists && errno != ENOENT) {
        error = system_reason();
        return output_result::failed;
    }
    if (exists && S_ISDIR(st.st_mode)) {
        error = "it is a directory";
        return output_result::failed;
    }
    // Tested before `force`, so that forcing cannot overwrite an input. place_file repeats the
    // test just before the rename.
    if (exists && fstatat(fd_, name.c_str(), &followed, 0) == 0)
        for (const file_identity &in : rules.inputs)
            if (same_file(in, followed) || same_file(in, st)) {
                error = "it is the file being read";
                return output_result::is_input;
            }
    if (exists && !rules.force) {
        error = "it exists already";
        return output_result::exists;
    }
    // A link is replaced by the new file; a regular file's owner and mode go on.
    const struct stat *keep = exists && S_ISREG(st.st_mode) ? &st : nullptr;
    // A name found free is placed with no_replace, so a file created in the meantime gives
    // `exists` even under `force`.
    return place_file(fd_, name, bytes, keep, exists ? placing::replace : placing::no_replace, nullptr, rules.inputs,
                      error, batch_ ? &pending_ : nullptr);
}

output_result write_output(const std::string &path, const std::vector<uint8_t> &bytes, const output_rules &rules,
                           std::string &error)
{
    output_directory dir;
    if (!dir.open(directory_of(path), error)) {
        error = "its directory cannot be opened: " + error;
        return output_result::failed;
    }
    // "out/card.bin" was opened as "out" above and leaves "card.bin" here.
    std::string name = last_component(path);
    if (name.empty()) {
        error = "it names a directory, not a file";
        return output_result::failed;
    }
    return dir.write(name, bytes, rules, error);
}

file_edit::~file_edit()
{
    if (lock_fd_ >= 0)
        close(lock_fd_); // the lock goes with it
}

// Links are resolved first, so the later rename replaces the file behind a link and leaves the
// link itself standing. Lock, directory and name all come from the resolved path.
bool file_edit::begin(const std::string &path, std::string &error)
{
    shown_ = path;
    char resolved[PATH_MAX];
    if (!realpath(path.c_str(), resolved)) {
        error = "'" + path + "' cannot be opened: " + system_reason() + ".";
        return false;
    }
    lock_fd_ = ::open(resolved, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (lock_fd_ < 0) {
        problem_ = errno == ENOENT ? trouble::missing : trouble::failed;
        error = "'" + path + "' cannot be opened: " + system_reason() + ".";
        return false;
    }
    std::string why;
    if (!dir_.open(directory_of(resolved), why)) {
        problem_ = trouble::failed;
        error = "The directory of '" + path + "' cannot be opened: " + why + ".";
        return false;
    }
    name_ = last_component(resolved);
    return begin_opened(AT_FDCWD, resolved, error);
}

// Unlike begin, this does not resolve a link: O_NOFOLLOW makes the open fail with ELOOP, which is
// reported as not_regular.
bool file_edit::begin_in(int dir_fd, const std::string &name, std::string &error)
{
    shown_ = name;
    name_ = name;
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        problem_ = trouble::missing;
        error = "'" + name + "' names no file in the directory.";
        return false;
    }
    lock_fd_ = openat(dir_fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (lock_fd_ < 0) {
        problem_ = errno == ENOENT ? trouble::missing : errno == ELOOP ? trouble::not_regular : trouble::failed;
        error = errno == ELOOP ? "'" + name + "' is a symbolic link; only the directory's own files are changed."
                               : "'" + name + "' cannot be opened: " + system_reason() + ".";
        return false;
    }
    std::string why;
    if (!dir_.open_fd(dir_fd, why)) {
        problem_ = trouble::failed;
        error = "The directory of '" + name + "' cannot be opened: " + why + ".";
        return false;
    }
    return begin_opened(dir_fd, name.c_str(), error);
}

// The shared end of begin and begin_in, which must have set lock_fd_ and shown_ by now. `at` and
// `name` serve only the access check; the rest works on the open descriptor.
bool file_edit::begin_opened(int at, const char *name, std::string &error)
{
    const std::string &path = shown_;
    struct stat st;
    if (fstat(lock_fd_, &st) != 0) {
        problem_ = trouble::failed;
        error = "'" + path + "' cannot be opened: " + system_reason() + ".";
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        problem_ = trouble::not_regular;
        error = "'" + path + "' is not a regular file.";
        return false;
    }
    // Taken before the lock is held; a change made in between still shows as a difference at
    // commit.
    read_ = identity_of(st);
    // Replacing a file by rename needs write permission on its directory, not on the file, and
    // root passes access checks, so the mode bits are tested on their own.
    if ((st.st_mode & 0222) == 0) {
        problem_ = trouble::read_only;
        error = "'" + path + "' is read-only; nothing was changed. Make it writable (chmod u+w) to edit it.";
        return false;
    }
    // AT_EACCESS asks for the effective user and group, the ones that count when files are opened.
    if (faccessat(at, name, W_OK, AT_EACCESS | (at == AT_FDCWD ? 0 : AT_SYMLINK_NOFOLLOW)) != 0) {
        problem_ = trouble::read_only;
        error = "'" + path + "' may not be written by you (" + system_reason() + "); nothing was changed.";
        return false;
    }
    // LOCK_NB returns at once instead of waiting, and EWOULDBLOCK then means that another open of
    // the file holds the lock.
    while (flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        problem_ = errno == EWOULDBLOCK ? trouble::in_use : trouble::failed;
        error = errno == EWOULDBLOCK
                    ? "'" + path + "' is in use by another program (a simulated card on it, or another kvimage); "
                      "nothing was changed. Run again once it has finished."
                    : "'" + path + "' cannot be locked: " + system_reason() + ".";
        return false;
    }
    return true;
}

bool file_edit::read(std::vector<uint8_t> &bytes, std::size_t largest, std::string &error)
{
    bytes.clear();
    if (lock_fd_ < 0) {
        error = "'" + shown_ + "' is not open for editing.";
        return false;
    }
    off_t at = 0;
    for (;;) {
        uint8_t buffer[65536];
        // pread works from `at` and leaves the descriptor's own offset alone, so each call reads
        // from the start of the file.
        ssize_t n = pread(lock_fd_, buffer, sizeof buffer, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = "'" + shown_ + "' cannot be read: " + system_reason() + ".";
            return false;
        }
        if (n == 0)
            return true;
        bytes.insert(bytes.end(), buffer, buffer + n);
        at += n;
        // A file of exactly `largest` bytes passes. Testing after each piece keeps the buffer from
        // growing more than 65536 bytes past the limit.
        if (bytes.size() > largest) {
            error = "'" + shown_ + "' is larger than any card file (" + std::to_string(largest) + " bytes).";
            return false;
        }
    }
}

bool file_edit::commit(const std::vector<uint8_t> &bytes, std::string &error)
{
    struct stat st;
    if (lock_fd_ < 0 || fstat(lock_fd_, &st) != 0) {
        error = "'" + shown_ + "' is not open for editing.";
        return false;
    }
    std::string why;
    // Owner and mode come from the locked file as it is now, while read_ is the identity from the
    // start. read_ is not renewed afterwards, so a second commit on the same object ends as
    // `changed`.
    output_result r = place_file(dir_.fd(), name_, bytes, &st, placing::replace_checked, &read_, {}, why);
    if (r != output_result::written) {
        problem_ = r == output_result::changed ? trouble::changed : trouble::failed;
        error = "Could not write '" + shown_ + "': " + why + ".";
        return false;
    }
    struct stat now;
    // Looked up after the rename, since renaming can move the change time and an earlier identity
    // would no longer match.
    written_ = fstatat(dir_.fd(), name_.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 ? identity_of(now) : file_identity{};
    return true;
}
