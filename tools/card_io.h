// What kvsave, kvload and kvtime share: the card image files, the card's
// geometry as the tools see it, and the block read with its messages.
//
// The card image is the card's 131072 bytes in frame order, nothing added.
// kvsave writes it to ~temp.mc and renames that over temp.mc only once the
// whole card is in it, so an earlier temp.mc survives every failed dump.
#ifndef KORVANE_TOOLS_CARD_IO_H
#define KORVANE_TOOLS_CARD_IO_H

#include "card_geometry.h"
#include "frame_card.h"
#include "korvane.h"

#include <cstddef>
#include <cstdio>
#include <string>

constexpr const char *IMAGE_FILE = "temp.mc";
constexpr const char *IMAGE_TEMP_FILE = "~temp.mc";
constexpr int CARD_BLOCKS = card::CARD_BLOCKS;
constexpr std::size_t BLOCK_BYTES = card::BLOCK_BYTES;
constexpr long long IMAGE_BYTES = static_cast<long long>(card::CARD_BYTES);

// Reads the 64 frames of `block` in order into `buf` (BLOCK_BYTES), stopping
// at the first failed frame: false then, and the later frames are not read.
bool card_read_block(frame_card &card, int block, unsigned char *buf);

// Writes the 64 frames of `block` from `buf` in order, stopping at the first
// failed frame: false then; the frames before it stand written, the later
// ones are not sent.
bool card_write_block(frame_card &card, int block, const unsigned char *buf);

// Prints "Reading block %d from Memory Card...", reads the block into `buf`
// (BLOCK_BYTES); on failure prints "Failed! Error reading block %d from
// Memory Card." and returns false.
bool read_card_block(std::FILE *out, frame_card &card, int block, unsigned char *buf);

// "Reason: <why>.\n", behind a message about a file.
void print_reason(std::FILE *out, const std::string &reason);

// True when `path` names a directory (a symbolic link is not followed).
bool is_directory(const char *path);

// Creates or truncates `path` for writing, unbuffered, so that a write that
// the disk refuses fails in the fwrite of its own block. nullptr and the
// reason on failure.
std::FILE *create_file(const char *path, std::string &reason);

// Flushes the file to the disk and closes it: true when every step worked.
// The file is closed in any case.
bool finish_file(std::FILE *file, std::string &reason);

// Renames `from` over `to` in one step and makes the rename durable.
bool replace_file(const char *from, const char *to, std::string &reason);

// Opens `path` for reading if it is a regular file (never blocks on a FIFO,
// never reads a directory). nullptr and the reason otherwise.
std::FILE *open_regular_file(const char *path, std::string &reason);

#endif
