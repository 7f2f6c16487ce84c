// What kvsave, kvload and kvtime share: the card image files, the card's
// geometry as the tools see it, and the block read with its messages.
//
// The card image is the card's 131072 bytes in frame order, nothing added.
// kvsave writes it to ~temp.mc and renames that over temp.mc only once the
// whole card is in it, so an earlier temp.mc survives every failed dump.
#ifndef KORVANE_TOOLKIT_CARD_IO_H
#define KORVANE_TOOLKIT_CARD_IO_H

#include "card_geometry.h"
#include "frame_card.h"
#include "korvane.h"
#include "link.h"

#include <cstddef>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/types.h>

// The card image file when none is named, and its scratch name.
constexpr const char *IMAGE_FILE = "temp.mc";
constexpr const char *IMAGE_TEMP_FILE = "~temp.mc";

// The scratch name of a card image file: '~' before its last part, in the
// same directory ("cards/a.mcr" gives "cards/~a.mcr").
std::string scratch_name(const std::string &path);
constexpr int CARD_BLOCKS = card::CARD_BLOCKS;
constexpr int BLOCK_FRAMES = card::BLOCK_FRAMES;
constexpr int FRAME_BYTES = card::FRAME_BYTES;
constexpr std::size_t BLOCK_BYTES = card::BLOCK_BYTES;
constexpr long long IMAGE_BYTES = static_cast<long long>(card::CARD_BYTES);

// Reads the 64 frames of `block` in order into `buf` (BLOCK_BYTES), stopping
// at the first failed frame: false then, with that card frame in
// `failed_frame` (when given), and the later frames are not read.
bool card_read_block(frame_card &card, int block, unsigned char *buf, int *failed_frame = nullptr);

// Writes the 64 frames of `block` from `buf` in order, stopping at the first
// failed frame: false then, with that card frame in `failed_frame`; the
// frames before it stand written, the later ones are not sent.
bool card_write_block(frame_card &card, int block, const unsigned char *buf, int *failed_frame = nullptr);

// Prints "Reading block %d from Memory Card...", reads the block into `buf`
// (BLOCK_BYTES); on failure prints "Failed! Error reading block %d from
// Memory Card." and the card's line about the frame, and returns false with
// the failed card frame in `failed_frame` (when given).
bool read_card_block(std::FILE *out, frame_card &card, int block, unsigned char *buf, int *failed_frame = nullptr);

// After block 0 failed, the first card access of a run: the link's line
// that says what to check when no card answers at all, if it has one.
void print_no_card_hint(std::FILE *out, const card_link &link);

// After a failed frame: "No card answers ..." (print_no_card_hint) when the
// card answered no frame of the run before it, otherwise "The card stopped
// answering at frame N (block B): ..." with the same things to check.
// Only the first on a link without a bus (a card reader): the reader has
// said what it saw.
void print_stop_hint(std::FILE *out, const card_link &link, int failed_frame, bool answered_before);
// The same lines as text, each ended by '\n'; "" when there is none.
std::string stop_hint_text(const card_link &link, int failed_frame, bool answered_before);

// After a card step failed: the line the card's back end has about the
// failed frame (what a card reader answered, what to check), if any.
void print_card_fault(std::FILE *out, const frame_card &card);
// The same line as text, '\n' behind it; "" when none.
std::string card_fault_text(const frame_card &card);

// "Reason: <why>.\n", behind a message about a file.
void print_reason(std::FILE *out, const std::string &reason);

// True when `path` names a directory (a symbolic link is not followed).
bool is_directory(const char *path);

// The working directory locked for one card tool at a time: kvsave and
// kvload hold it from before they touch temp.mc or ~temp.mc until they end,
// so two runs never share the scratch file or delete each other's image.
// The lock is taken on the directory itself (flock), so nothing is left
// behind when a run ends, however it ends.
enum class lock_result { locked, busy, failed };
lock_result lock_working_directory(std::string &error, const char *path = ".");

// The same lock, held only a while (kvweb, while it writes a file of its
// directory): taken on the directory `dir_fd` is open on, through a
// description of its own, and given back when the object ends.
// The sentence when another card tool holds the lock of the directory
// shown as `dir`.
std::string directory_busy_sentence(const std::string &dir);

class directory_lock {
public:
    directory_lock() = default;
    ~directory_lock();
    directory_lock(const directory_lock &) = delete;
    directory_lock &operator=(const directory_lock &) = delete;
    lock_result take(int dir_fd, std::string &error);

private:
    int fd_ = -1;
};

// The directory a file named `path` is in ("." for a bare name).
std::string directory_of(const std::string &path);

class tool_run;

// The opening of kvsave and kvload, after the start-up: a run that may go
// on locks the working directory, or prints why not (another run holds it,
// or it cannot be locked) and what to do. false when the tool ends here,
// with `status` its exit status: the start-up's (0 after --help or
// --version, 1 after a refusal), or 1 having touched neither the card nor
// a file.
// A card file in another directory (`file`) has that directory locked too.
bool hold_working_directory(const tool_run &run, int &status, const std::string &file = IMAGE_FILE);

// The scratch file a dump is written to: a new regular file that this run
// created itself, never a file, link or FIFO that was there before.
struct scratch_file {
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
    long long base = 0;    // where the card's bytes begin in the file (a header before them)
    long long whole = 0;   // bytes written so far behind `base`, all of them in whole blocks
    bool complete = true;  // every block so far reached the file whole
};

// Removes a leftover scratch file of ours (a regular file, link or FIFO of
// that name owned by the user running the tool; a link is removed, never
// followed), then creates `path` anew with O_CREAT|O_EXCL|O_NOFOLLOW.
// false and a sentence in `error` when the name cannot be made ours.
bool create_scratch(const char *path, scratch_file &file, std::string &error);

// Writes one block behind the blocks already there. false and a sentence in `error`
// when the disk did not take it whole; the file is then no whole dump.
bool append_block(scratch_file &file, const unsigned char *data, std::size_t size, std::string &error);

// Cuts off what a failed write left of a block (so that the file holds
// whole blocks only), flushes the file to the disk and closes it: true when
// every step worked. The file is closed in any case.
bool finish_scratch(scratch_file &file, std::string &error);

// True when `path` still names the file that was opened as `device`/`inode`
// (a link is not followed).
bool names_file(const char *path, dev_t device, ino_t inode);

// Renames `from` over `to` in one step and makes the rename durable. false
// and a sentence in `error` when the rename failed.
bool rename_into_place(const char *from, const char *to, std::string &error);

// Gives `from` the name `to` only while no file has that name, in one step,
// and makes it durable. false and a sentence in `error` when the name is
// taken or the rename failed.
bool rename_without_replacing(const char *from, const char *to, std::string &error);

// The local time as a backup's name has it: "YYYYMMDD-HHMMSS".
std::string backup_stamp();

// The backup of a card before a restore: `card` (`size` bytes) as a new file
// "kvload-backup-STAMP.mcr" in the working directory ("-2", "-3", ... added
// while the name is taken; an existing file is never replaced), written
// whole and synced, or removed again. false and a sentence in `error` when
// it could not be made; `name` is the file's name. `dir_fd` the directory it
// is made in (a descriptor; AT_FDCWD the working directory).
bool create_backup(const unsigned char *card, std::size_t size, const std::string &stamp, std::string &name,
                   std::string &error, int dir_fd = AT_FDCWD);

// Opens `path` for reading if it is a regular file (never blocks on a FIFO,
// never reads a directory). nullptr and a sentence in `error` otherwise.
std::FILE *open_regular_file(const char *path, std::string &error);

#endif
