// 64-bit file offsets also on 32-bit systems: an image of any length is measured.
#define _FILE_OFFSET_BITS 64

#include "card_io.h"
#include "startup.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
std::string system_reason() { return std::strerror(errno); }
} // namespace

bool card_read_block(frame_card &card, int block, unsigned char *buf)
{
    for (int i = 0; i < card::BLOCK_FRAMES; i++)
        if (!card.read_frame(block * card::BLOCK_FRAMES + i, buf + i * card::FRAME_BYTES))
            return false;
    return true;
}

bool card_write_block(frame_card &card, int block, const unsigned char *buf)
{
    for (int i = 0; i < card::BLOCK_FRAMES; i++)
        if (!card.write_frame(block * card::BLOCK_FRAMES + i, buf + i * card::FRAME_BYTES))
            return false;
    return true;
}

bool read_card_block(std::FILE *out, frame_card &card, int block, unsigned char *buf)
{
    std::fprintf(out, "Reading block %d from Memory Card...\n", block);
    if (card_read_block(card, block, buf))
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

void print_card_fault(std::FILE *out, const frame_card &card)
{
    std::string fault = card.fault();
    if (!fault.empty())
        std::fprintf(out, "%s\n", fault.c_str());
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

lock_result lock_working_directory(std::string &error)
{
    // Held until the process ends: the descriptor is never closed and not
    // passed on to other programs.
    int dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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
        return result;
    }
    return lock_result::locked;
}

bool hold_working_directory(const tool_run &run, int &status)
{
    status = run.status();
    if (!run)
        return false;
    status = 1;
    std::string reason;
    lock_result result = lock_working_directory(reason);
    if (result == lock_result::locked)
        return true;
    // The lock is advisory and held on the directory itself: any program of
    // anyone who may read the directory can hold it too.
    if (result == lock_result::busy)
        std::printf("Error! Another kvsave or kvload is running in this directory, or another program holds the "
                    "directory's lock (anyone who may read the directory can take it). Nothing was touched; wait "
                    "until it has finished and run again, or work in a directory only you may read.\n");
    else if (reason == std::strerror(EACCES))
        std::printf("Error! Could not lock this directory for the card files: %s (the lock is taken on the "
                    "directory itself, which needs the right to read it). Nothing was touched; work in a directory "
                    "you may read and write.\n",
                    reason.c_str());
    else
        std::printf("Error! Could not lock this directory for the card files: %s. Nothing was touched.\n",
                    reason.c_str());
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
        ssize_t n = pwrite(file.fd, data + done, size - done, static_cast<off_t>(file.whole) + static_cast<off_t>(done));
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
    if (ftruncate(file.fd, static_cast<off_t>(file.whole)) != 0 || fsync(file.fd) != 0) {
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
    int dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return true;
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
