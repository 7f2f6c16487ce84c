// 64-bit file offsets also on 32-bit systems: an image of any length is measured.
#define _FILE_OFFSET_BITS 64

#include "card_io.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// Reads errno, so call it right after the failed call: a close() in between may change the value.
std::string system_reason() { return std::strerror(errno); }
} // namespace

bool card_read_block(frame_card &card, int block, unsigned char *buf)
{
    // Frames are numbered across the whole card: frame 3 of block 2 is 2 * 64 + 3 = 131, and its
    // bytes go to buf + 3 * FRAME_BYTES.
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
    return false;
}

void print_reason(std::FILE *out, const std::string &reason)
{
    std::fprintf(out, "Reason: %s.\n", reason.c_str());
}

bool is_directory(const char *path)
{
    struct stat st;
    // For a link, lstat describes the link itself, so S_ISDIR is false; a path that cannot be
    // examined gives false too.
    return lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

std::FILE *create_file(const char *path, std::string &reason)
{
    std::FILE *file = std::fopen(path, "wb");
    if (!file) {
        reason = system_reason();
        return nullptr;
    }
    std::setvbuf(file, nullptr, _IONBF, 0);
    return file;
}

bool finish_file(std::FILE *file, std::string &reason)
{
    // A failed fflush skips fsync, but fclose runs after either failure; `&& ok` then keeps the
    // first reason instead of the one from closing.
    bool ok = true;
    // EINVAL and EROFS: a file that cannot be synchronised (a device); its
    // writes have been checked already.
    if (std::fflush(file) != 0 || (fsync(fileno(file)) != 0 && errno != EINVAL && errno != EROFS)) {
        reason = system_reason();
        ok = false;
    }
    if (std::fclose(file) != 0 && ok) {
        reason = system_reason();
        ok = false;
    }
    return ok;
}

bool replace_file(const char *from, const char *to, std::string &reason)
{
    if (std::rename(from, to) != 0) {
        reason = system_reason();
        return false;
    }
    // The new name reaches the disk with the directory.
    int dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The rename already stands here, so failing to open or sync the directory does not change the
    // result.
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return true;
}

std::FILE *open_regular_file(const char *path, std::string &reason)
{
    // With O_NONBLOCK a FIFO without a writer opens at once instead of waiting. The type is then
    // checked on the open descriptor, so it belongs to the very file that will be read.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        reason = system_reason();
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        reason = system_reason();
        close(fd);
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        reason = S_ISDIR(st.st_mode) ? "it is a directory, not a card image file"
                                     : "it is not a regular file, so it cannot be a card image";
        close(fd);
        return nullptr;
    }
    // Only the open needed O_NONBLOCK; the other status flags are kept.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::FILE *file = fdopen(fd, "rb");
    if (!file) {
        reason = system_reason();
        // fdopen takes over the descriptor only when it succeeds, so it is closed here.
        close(fd);
    }
    return file;
}
