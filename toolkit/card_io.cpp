// 64-bit file offsets also on 32-bit systems: an image of any length is measured.
#define _FILE_OFFSET_BITS 64

#include "card_io.h"
#include "startup.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
std::string system_reason() { return std::strerror(errno); }
} // namespace

std::string scratch_name(const std::string &path)
{
    std::size_t slash = path.rfind('/');
    std::size_t at = slash == std::string::npos ? 0 : slash + 1;
    return path.substr(0, at) + "~" + path.substr(at);
}

bool card_read_block(frame_card &card, int block, unsigned char *buf, int *failed_frame)
{
    for (int i = 0; i < card::BLOCK_FRAMES; i++)
        if (!card.read_frame(block * card::BLOCK_FRAMES + i, buf + i * card::FRAME_BYTES)) {
            if (failed_frame)
                *failed_frame = block * card::BLOCK_FRAMES + i;
            return false;
        }
    return true;
}

bool card_write_block(frame_card &card, int block, const unsigned char *buf, int *failed_frame)
{
    for (int i = 0; i < card::BLOCK_FRAMES; i++)
        if (!card.write_frame(block * card::BLOCK_FRAMES + i, buf + i * card::FRAME_BYTES)) {
            if (failed_frame)
                *failed_frame = block * card::BLOCK_FRAMES + i;
            return false;
        }
    return true;
}

bool read_card_block(std::FILE *out, frame_card &card, int block, unsigned char *buf, int *failed_frame)
{
    std::fprintf(out, "Reading block %d from Memory Card...\n", block);
    if (card_read_block(card, block, buf, failed_frame))
        return true;
    std::fprintf(out, "Failed! Error reading block %d from Memory Card.\n\n", block);
    print_card_fault(out, card);
    return false;
}

void print_no_card_hint(std::FILE *out, const card_link &link)
{
    std::string hint = link.no_card_hint();
    if (!hint.empty())
        std::fprintf(out, "%s\n", hint.c_str());
}

std::string stop_hint_text(const card_link &link, int failed_frame, bool answered_before)
{
    const bus_settings *bus = link.bus();
    if (!answered_before) {
        std::string hint = link.no_card_hint();
        return hint.empty() ? "" : hint + "\n";
    }
    if (!bus) // a card reader has said what it saw, and what to check
        return "";
    return "The card stopped answering at frame " + std::to_string(failed_frame) + " (block " +
           std::to_string(failed_frame / card::BLOCK_FRAMES) + "): check that it sits firmly in controller port " +
           std::to_string(bus->con_port) + ", tap " + std::string(1, static_cast<char>('@' + bus->tap)) +
           ", the adapter's wiring and power, and try a larger -del.\n";
}

void print_stop_hint(std::FILE *out, const card_link &link, int failed_frame, bool answered_before)
{
    std::fputs(stop_hint_text(link, failed_frame, answered_before).c_str(), out);
}

std::string card_fault_text(const frame_card &card)
{
    std::string fault = card.fault();
    return fault.empty() ? "" : fault + "\n";
}

void print_card_fault(std::FILE *out, const frame_card &card)
{
    std::fputs(card_fault_text(card).c_str(), out);
}

void print_reason(std::FILE *out, const std::string &reason)
{
    std::fprintf(out, "Reason: %s.\n", reason.c_str());
}

bool is_directory(const char *path)
{
    struct stat st;
    return lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

std::string directory_of(const std::string &path)
{
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

namespace {
void sync_directory(const std::string &path)
{
    int dir = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
}
} // namespace

namespace {
// The directory `at` (open, or -1 for the working directory) locked
// through a new descriptor `dir`; closed again when the lock is not had.
lock_result lock_directory_at(int at, const char *path, int &dir, std::string &error)
{
    dir = openat(at < 0 ? AT_FDCWD : at, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        error = system_reason();
        return lock_result::failed;
    }
    while (flock(dir, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        lock_result result = errno == EWOULDBLOCK ? lock_result::busy : lock_result::failed;
        error = system_reason();
        close(dir);
        dir = -1;
        return result;
    }
    return lock_result::locked;
}
} // namespace

lock_result lock_working_directory(std::string &error, const char *path)
{
    // Held until the process ends: the descriptor is never closed and not
    // passed on to other programs.
    int dir = -1;
    return lock_directory_at(-1, path, dir, error);
}

std::string directory_busy_sentence(const std::string &dir)
{
    return "Another kvsave, kvload or kvimage on a card is running in '" + dir +
           "' (it holds the directory's lock); nothing was changed. Try again once it has ended.";
}

directory_lock::~directory_lock()
{
    if (fd_ >= 0)
        close(fd_); // the lock goes with it
}

lock_result directory_lock::take(int dir_fd, std::string &error)
{
    if (fd_ >= 0)
        return lock_result::locked;
    return lock_directory_at(dir_fd, ".", fd_, error);
}

bool hold_working_directory(const tool_run &run, int &status, const std::string &file)
{
    status = run.status();
    if (!run)
        return false;
    status = 1;
    std::string error;
    lock_result result = lock_working_directory(error);
    // A card file in another directory: that one is held as well.
    std::string other = directory_of(file);
    struct stat here, there;
    bool elsewhere = stat(".", &here) == 0 && stat(other.c_str(), &there) == 0 &&
                     (here.st_dev != there.st_dev || here.st_ino != there.st_ino);
    if (result == lock_result::locked && elsewhere)
        result = lock_working_directory(error, other.c_str());
    if (result == lock_result::locked)
        return true;
    // The lock is advisory and held on the directory itself: any program of
    // anyone who may read the directory can hold it too.
    if (result == lock_result::busy)
        std::printf("Error! Another kvsave or kvload is running in this directory, or another program holds the "
                    "directory's lock (anyone who may read the directory can take it). Nothing was touched; wait "
                    "until it has finished and run again, or work in a directory only you may read.\n");
    else if (error == std::strerror(EACCES))
        std::printf("Error! Could not lock this directory for the card files: %s (the lock is taken on the "
                    "directory itself, which needs the right to read it). Nothing was touched; work in a directory "
                    "you may read and write.\n",
                    error.c_str());
    else
        std::printf("Error! Could not lock this directory for the card files: %s. Nothing was touched.\n",
                    error.c_str());
    return false;
}

bool create_scratch(const char *path, scratch_file &file, std::string &error)
{
    struct stat st;
    if (lstat(path, &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            error = std::strerror(EISDIR);
            return false;
        }
        // Somebody else's file is not ours to remove, even where we could.
        if (st.st_uid != geteuid()) {
            error = "it belongs to another user; move it out of the way and run again";
            return false;
        }
        if (unlink(path) != 0) {
            error = system_reason();
            return false;
        }
    } else if (errno != ENOENT) {
        error = system_reason();
        return false;
    }
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        error = errno == EEXIST ? "another program made a file of that name just now; run again" : system_reason();
        return false;
    }
    if (fstat(fd, &st) != 0) {
        error = system_reason();
        close(fd);
        unlink(path);
        return false;
    }
    file = scratch_file{};
    file.fd = fd;
    file.device = st.st_dev;
    file.inode = st.st_ino;
    return true;
}

bool append_block(scratch_file &file, const unsigned char *data, std::size_t size, std::string &error)
{
    // Behind the whole blocks only: a block that failed half way is written
    // over by the next one, and cut off at the end.
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = pwrite(file.fd, data + done, size - done,
                           static_cast<off_t>(file.base + file.whole) + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = n < 0 ? system_reason() : std::strerror(ENOSPC);
            file.complete = false;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    if (file.complete)
        file.whole += static_cast<long long>(size);
    return true;
}

bool finish_scratch(scratch_file &file, std::string &error)
{
    bool ok = true;
    if (ftruncate(file.fd, static_cast<off_t>(file.base + file.whole)) != 0 || fsync(file.fd) != 0) {
        error = system_reason();
        ok = false;
    }
    if (close(file.fd) != 0 && ok) {
        error = system_reason();
        ok = false;
    }
    file.fd = -1;
    return ok;
}

bool names_file(const char *path, dev_t device, ino_t inode)
{
    struct stat st;
    return lstat(path, &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

bool rename_into_place(const char *from, const char *to, std::string &error)
{
    if (std::rename(from, to) != 0) {
        error = system_reason();
        return false;
    }
    // The new name reaches the disk with the directory.
    sync_directory(directory_of(to));
    return true;
}

bool rename_without_replacing(const char *from, const char *to, std::string &error)
{
    // A hard link takes only a name that is free, in one step.
    if (link(from, to) == 0) {
        unlink(from);
        sync_directory(directory_of(to));
        return true;
    }
    if (errno == EEXIST) {
        error = "a file of that name was made by another program during the dump";
        return false;
    }
    if (errno != EPERM && errno != EOPNOTSUPP) {
        error = system_reason();
        return false;
    }
    // A file system without hard links (FAT): the name is looked at right before the rename.
    struct stat st;
    if (lstat(to, &st) == 0 || errno != ENOENT) {
        error = "a file of that name was made by another program during the dump";
        return false;
    }
    return rename_into_place(from, to, error);
}

namespace {

bool write_whole(int fd, const unsigned char *data, std::size_t size, std::string &error)
{
    std::size_t done = 0;
    while (done < size) {
        ssize_t w = write(fd, data + done, size - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            error = w < 0 ? system_reason() : std::strerror(ENOSPC);
            return false;
        }
        done += static_cast<std::size_t>(w);
    }
    if (fsync(fd) != 0) {
        error = system_reason();
        return false;
    }
    return true;
}

// Gives the whole file `fd` (written and synced) the name `name` in
// `dir_fd` where no file has it: an unnamed file (O_TMPFILE) is linked in
// through /proc, a scratch file "~name" by a hard link. EEXIST in errno when
// the name is taken.
bool name_whole_file(int fd, int dir_fd, const std::string &scratch, const std::string &name)
{
    if (scratch.empty()) {
        std::string self = "/proc/self/fd/" + std::to_string(fd);
        return linkat(AT_FDCWD, self.c_str(), dir_fd, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
    }
    return linkat(dir_fd, scratch.c_str(), dir_fd, name.c_str(), 0) == 0;
}

} // namespace

bool create_backup(const unsigned char *card, std::size_t size, const std::string &stamp, std::string &name,
                   std::string &error, int dir_fd)
{
    // Written whole before it has a name, so that however the run ends the
    // backup is whole or absent: an unnamed file where the file system has
    // them, else a scratch file of this run.
    std::string scratch;
    int fd = openat(dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) {
        scratch = "~kvload-backup-" + stamp + "." + std::to_string(static_cast<long>(getpid())) + ".mcr";
        fd = openat(dir_fd, scratch.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    }
    if (fd < 0) {
        error = system_reason();
        return false;
    }
    bool ok = write_whole(fd, card, size, error);
    for (int n = 1; ok && n < 1000; n++) {
        name = "kvload-backup-" + stamp + (n == 1 ? "" : "-" + std::to_string(n)) + ".mcr";
        if (name_whole_file(fd, dir_fd, scratch, name))
            break;
        if (errno != EEXIST) {
            error = system_reason();
            ok = false;
        } else if (n == 999) {
            error = "every name of this second is taken";
            ok = false;
        }
    }
    if (close(fd) != 0 && ok) {
        error = system_reason();
        unlinkat(dir_fd, name.c_str(), 0);
        ok = false;
    }
    if (!scratch.empty())
        unlinkat(dir_fd, scratch.c_str(), 0);
    if (ok && dir_fd == AT_FDCWD)
        sync_directory(".");
    else if (ok)
        fsync(dir_fd);
    return ok;
}

std::FILE *open_regular_file(const char *path, std::string &error)
{
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = system_reason();
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        error = system_reason();
        close(fd);
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        error = S_ISDIR(st.st_mode) ? "it is a directory, not a card image file"
                                     : "it is not a regular file, so it cannot be a card image";
        close(fd);
        return nullptr;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::FILE *file = fdopen(fd, "rb");
    if (!file) {
        error = system_reason();
        close(fd);
    }
    return file;
}

std::string backup_stamp()
{
    time_t now = time(nullptr);
    struct tm local;
    char text[32] = "00000000-000000";
    if (localtime_r(&now, &local))
        strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
    return text;
}
