// Card image files as they are found in the wild, recognised by their
// content and never by their name: the raw card (131072 bytes, what kvsave
// writes), DexDrive files (a 3904-byte header before the card), VgsM files
// (a 64-byte header before the card) and single saves (.mcs: a save's first
// directory frame, then its blocks in chain order).
//
// Pure functions over bytes in memory, plus the reading of a whole file;
// used by the simulated card and by the image tools alike.
#ifndef KORVANE_IMAGE_CONTAINERS_H
#define KORVANE_IMAGE_CONTAINERS_H

#include "card_geometry.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace container {

enum class kind { raw, gme, vgs };

constexpr std::size_t GME_HEADER_BYTES = 0xF40;  /* 3904: DexDrive header before the card */
constexpr std::size_t VGS_HEADER_BYTES = 64;     /* 'VgsM' header before the card */
constexpr std::size_t GME_COMMENTS = 0x40;       /* fifteen 256-byte comments, blocks 1..15 */
constexpr std::size_t GME_COMMENT_BYTES = 256;
constexpr std::size_t LARGEST_CARD_FILE = GME_HEADER_BYTES + card::CARD_BYTES;
constexpr std::size_t SAVE_FILE_HEADER = card::FRAME_BYTES; /* .mcs: the first directory frame */
constexpr std::size_t LARGEST_SAVE_FILE = SAVE_FILE_HEADER + std::size_t{card::BLOCK_BYTES} * card::SAVE_BLOCKS;

const char *kind_name(kind k);           // "raw", "gme", "vgs"
std::size_t card_offset(kind k);         // where the card starts in the file
std::size_t file_bytes(kind k);          // the whole file

// What a whole-card file is. false and a sentence in `error` that says what
// was expected when the bytes are none of the three.
bool recognise_card(const uint8_t *data, std::size_t size, kind &k, std::string &error);

// The whole file of kind `k` holding `card` (card::CARD_BYTES). `source`,
// when given, is a file of the same kind whose own parts are kept: a
// DexDrive file's comments, a VgsM file's header words. Everything else of
// a header is built from the card.
std::vector<uint8_t> card_file(kind k, const uint8_t *card, const uint8_t *source = nullptr);

// The DexDrive header repeats bytes 0 and 8 of card frames 0..15. For a
// card frame just stored, the header bytes that repeat it: up to two
// (offset in the file, byte of the frame) pairs; none for other kinds.
struct mirror {
    std::size_t offset;
    int frame_byte;
};
int header_mirrors(kind k, int frame, mirror (&out)[2]);

// A single save: the first block's directory frame as it stood on its card,
// then `blocks` blocks of card::BLOCK_BYTES in chain order. Both point into
// the bytes given.
struct save_file {
    const uint8_t *directory;
    const uint8_t *data;
    int blocks;
};
// false and a sentence in `error` when the bytes are not a single save.
bool read_save_file(const uint8_t *data, std::size_t size, save_file &save, std::string &error);
std::vector<uint8_t> save_file_bytes(const uint8_t *directory, const std::vector<const uint8_t *> &blocks);

// Reads the whole regular file `path`, refusing anything larger than
// `largest` bytes (and FIFOs, devices and directories, which could hang or
// never end). false and a sentence in `error`.
bool read_whole_file(const std::string &path, std::size_t largest, std::vector<uint8_t> &bytes, std::string &error);

} // namespace container

#endif
