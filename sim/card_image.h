// Card images for the demo and the tests: a formatted card, directory
// entries, save headers with full-width titles, whole saves.
//
// Layout of a card image (131072 bytes, frame n at n * 128):
//   frame 0        'M' 'C', zeros, byte 127 the XOR of bytes 0..126
//   frames 1..15   one directory entry for each of blocks 1..15
//   frames 16..35  broken frame list; 36..55 their replacements
//   frame 63       a copy of frame 0
//   block n        frame n * 64 is the save header ('S' 'C') of a first block
#ifndef KORVANE_SIM_CARD_IMAGE_H
#define KORVANE_SIM_CARD_IMAGE_H

#include "card_frames.h"
#include "card_geometry.h"

#include <cstdint>
#include <string>
#include <vector>

namespace cardimg {

using image = std::vector<uint8_t>;
using card::BLOCK_BYTES;
using card::CARD_BYTES;
using card::FRAME_BYTES;

// Directory states (byte 0 of a directory frame) and the next-block field.
constexpr uint8_t FIRST = card::USED_FIRST, MIDDLE = card::USED_MIDDLE, LAST = card::USED_LAST;
using card::DELETED_FIRST, card::DELETED_LAST, card::DELETED_MIDDLE, card::FREE;
using card::NO_NEXT;

uint8_t *frame(image &img, int frame_number);
// Byte 127 := XOR of bytes 0..126.
void seal(image &img, int frame_number);

// A freshly formatted card: header, fifteen free entries, no broken frames.
image formatted();

struct entry {
    uint8_t state = FREE;
    uint32_t size = 0;            // bytes 4..7, little-endian
    uint16_t next = NO_NEXT;      // bytes 8..9: next block - 1, or NO_NEXT
    char territory = 'A';         // byte 11, behind the 'B' at byte 10
    std::string product;          // bytes 12..21
    std::string name;             // bytes 22..29
};
// Writes the directory entry of block 1..15 and seals it.
void set_entry(image &img, int block, const entry &e);

// The save header frame of block 1..15: icon flag byte (0x11..0x13), the
// block count and up to 64 bytes of Shift_JIS title. The icon frames and
// the rest of the block get fixed pseudo-random contents from `seed`.
void set_save_header(image &img, int block, uint8_t icon, uint8_t blocks, const std::vector<uint8_t> &title, uint32_t seed);

// Plain text as full-width Shift_JIS: letters, digits, space and the
// punctuation that cards use.
std::vector<uint8_t> fullwidth(const std::string &text);

// A whole save over `blocks` (in chain order): first, middle and last
// entries linked in that order, size blocks * 8192, a save header in the
// first block with the title in full width.
struct save {
    std::vector<int> blocks;
    std::string title;
    std::string product = "SLUS-00000";
    std::string name = "SAVEDATA";
    char territory = 'A';
};
void add_save(image &img, const save &s);
// Marks every block of a save deleted, chain kept (0x51 -> 0xA1 ...).
void delete_save(image &img, const save &s);

// The demo card: several saves of one and more blocks, a deleted save,
// full-width titles of every length.
image demo();

// Changes to single directory entries and save headers, for the untidy
// cards that real use leaves behind. Each keeps the directory checksum
// right unless it says otherwise.
void set_state(image &img, int block, uint8_t state);  // byte 0
void set_link(image &img, int block, uint16_t next);   // bytes 8..9: next block - 1, or NO_NEXT
void set_size(image &img, int block, uint32_t size);   // bytes 4..7, little-endian
// Byte 127 of any frame made wrong (the XOR of bytes 0..126, inverted).
void break_checksum(image &img, int frame_number);
// The save header of block 1..15: block count (byte 3) and the raw title
// bytes 4..95 (up to 92 bytes, the rest zero).
void set_block_count(image &img, int block, uint8_t blocks);
void set_title_bytes(image &img, int block, const std::vector<uint8_t> &bytes);

// Every case the card lister must show, on one card (chain order given):
//   1        a one-block save
//   3, 4, 6  a three-block save that steps over block 5
//   5, 2     a save whose chain runs back to a lower block
//   7 -> 8   a broken chain: block 8 was taken over by a one-block save
//   9, 10    a deleted two-block save, chain kept
//   11       a middle block that no chain reaches (stale name and size)
//   12       a title of 92 plain bytes with no terminator
//   13       a full-width title of 32 characters
//   14, 15   a save that claims 3 blocks while its block 15 has no next
// Icons: block 8 none valid, 12 with 0 frames, 5 with 2, 13 with 3, the
// rest 1; block 11 has an unknown territory.
image lister_demo();
// The demo card with a wrong directory checksum on block 5.
image bad_checksum();
// Cards modelled on two real ones, each with Japanese titles (Shift_JIS
// kana, kanji-free punctuation such as ー ＆ ’ ＝ 〈〉) beside full-width
// Latin ones:
//   relinked      a card manager rewrote the links of blocks 3 and 4 (the
//                 middle and last block of the save in 2, 3, 4) and left
//                 their directory checksums wrong; saves in 1, 5-6, 7, 8
//   lost_header   a deleted save in 5, 6 whose save header frame was
//                 overwritten (a deleted save's blocks may be reused);
//                 saves in 1-2, 3, 4, 7, 8-9-10, 11
image relinked();
image lost_header();

// A card whose texts would command a terminal: the save in block 1 has the
// title ESC ] 0 ; owned BEL ESC [ 2 J (retitles the window, clears the
// screen), the product code ESC [ 3 1 m SLUS, the file name CSI (0x9B, a
// C1 control) and "2J"; the save in block 2 is plain.
image terminal_commands();
// The Shift_JIS titles of those cards, and what they read as in UTF-8.
struct japanese_title {
    std::vector<uint8_t> sjis;
    const char *utf8;
};
const std::vector<japanese_title> &japanese_titles();
// A well-formed card turned untidy from a seed: links anywhere (loops such
// as 5 -> 6 -> 5 and links off the card), any block counts up to 255,
// stale names, junk after title terminators, odd states and territories,
// some wrong checksums. The card header stays good.
image untidy(uint32_t seed);

// Any bytes at all, from a seed: for robustness tests.
image random(uint32_t seed);
// Random bytes from a seed behind a good card header frame: an image that
// differs from every other card in every frame and is still a card image.
image random_card(uint32_t seed);

bool write_file(const std::string &path, const image &img);

} // namespace cardimg

#endif
