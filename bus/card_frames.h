// The three on-card frames that describe a save block, read from 128 bytes
// wherever they came from (the card on the bus, an image file, a serial
// reader): the card header frame (card frame 0), the directory frame of
// block n (card frame n) and the save header frame (card frame n * 64).
//
// Pure functions over one frame: they read nothing but the bytes given and
// keep no state. The library's block information is built on them, and so
// is everything that looks at card images. Internal header beside
// korvane.h (the public header stays as it is).
#ifndef KORVANE_BUS_CARD_FRAMES_H
#define KORVANE_BUS_CARD_FRAMES_H

#include "korvane.h"

#include <cstdint>

namespace card {

// Directory frame.
constexpr int DIR_STATE_LINK = 0;     /* high nibble state, low nibble link type */
constexpr int DIR_SIZE = 4;           /* bytes 4..6 little-endian (byte 7 not read) */
constexpr int DIR_NEXT = 8;           /* bytes 8..9: the next block's index, 16 bits little-endian */
constexpr int DIR_B = 10;             /* 'B' on a first block */
constexpr int DIR_TERRITORY = 11;
constexpr int DIR_PRODUCT = 12;       /* 10 characters */
constexpr int DIR_PRODUCT_LEN = 10;
constexpr int DIR_NAME = 22;          /* 8 characters */
constexpr int DIR_NAME_LEN = 8;
constexpr int FRAME_CHECKSUM = 127;   /* XOR of bytes 0..126 */

// Byte 0 of a directory frame: the state in the high nibble, the link type
// in the low one. A free block is a deleted one that links nowhere.
constexpr unsigned char LINK_NONE = 0, LINK_FIRST = 1, LINK_MIDDLE = 2, LINK_LAST = 3, LINK_RESERVED = 15;
constexpr unsigned char STATE_USED = 5, STATE_DELETED = 10, STATE_RESERVED = 15;
constexpr unsigned char state_byte(unsigned char state, unsigned char link)
{
    return static_cast<unsigned char>(state << 4 | link);
}
constexpr unsigned char state_of(unsigned char byte) { return static_cast<unsigned char>(byte >> 4); }
constexpr unsigned char link_of(unsigned char byte) { return static_cast<unsigned char>(byte & 0x0F); }
constexpr unsigned char USED_FIRST = state_byte(STATE_USED, LINK_FIRST);          /* 0x51 */
constexpr unsigned char USED_MIDDLE = state_byte(STATE_USED, LINK_MIDDLE);        /* 0x52 */
constexpr unsigned char USED_LAST = state_byte(STATE_USED, LINK_LAST);            /* 0x53 */
constexpr unsigned char FREE = state_byte(STATE_DELETED, LINK_NONE);              /* 0xA0 */
constexpr unsigned char DELETED_FIRST = state_byte(STATE_DELETED, LINK_FIRST);    /* 0xA1 */
constexpr unsigned char DELETED_MIDDLE = state_byte(STATE_DELETED, LINK_MIDDLE);  /* 0xA2 */
constexpr unsigned char DELETED_LAST = state_byte(STATE_DELETED, LINK_LAST);      /* 0xA3 */

// The next-block field (bytes 8..9) holds the next block's number minus 1.
// The console reads all 16 bits: 0xFFFF ends the chain, and any other value
// above 14 names no block of the card.
constexpr uint16_t NO_NEXT = 0xFFFF;
constexpr unsigned char LAST_NEXT_INDEX = 14; // the highest index that names a block (15)
uint16_t directory_next(const unsigned char *frame);
void set_directory_next(unsigned char *frame, uint16_t next);
// The field as the library's one-byte next_block holds it: byte 8, except
// that a field whose high byte is set never names a block, so a byte 8 that
// would name one is given as 0xFF (none) then.
constexpr unsigned char next_block_byte(uint16_t next)
{
    const unsigned char low = static_cast<unsigned char>(next & 0xFF);
    return next > 0xFF && low <= LAST_NEXT_INDEX ? 0xFF : low;
}

// Save header frame.
constexpr int SAVE_ICON = 2;          /* high nibble icon flag, low nibble icon frames */
constexpr int SAVE_BLOCK_COUNT = 3;
constexpr int SAVE_TITLE = 4;         /* Shift_JIS, 46 pairs: bytes 4..95 */
constexpr int SAVE_TITLE_BYTES = 92;
constexpr int SAVE_PALETTE = 96;      /* 16 colours, 16 bits little-endian */

// Why a frame fails its checks; none when it passes.
enum class frame_problem {
    none,
    header_letters,   // card header: neither 'M' at byte 0 nor 'C' at byte 1
    header_zeros,     // card header: a byte among 2..126 not zero
    header_end,       // card header: byte 127 not 0x0E
    dir_checksum,     // directory: byte 127 not the XOR of bytes 0..126
    dir_no_b,         // directory: a first block without 'B' at byte 10
    save_no_header,   // save header: does not begin with 'S' 'C'
};
// The problem in plain words, e.g. "the directory frame's checksum is wrong".
const char *frame_problem_text(frame_problem problem);

// XOR of bytes 0..126: what byte 127 of a directory frame must hold.
unsigned char frame_checksum(const unsigned char *frame);

frame_problem card_header_problem(const unsigned char *frame);

// The directory frame's checks, and its fields read whatever the checks
// say (the `valid` byte is left alone).
frame_problem directory_problem(const unsigned char *frame);
void directory_fields(const unsigned char *frame, mcb_info_dir &dir);

// The save header frame's check ('S' 'C'), and its icon, block count and
// title (converted to plain text) whatever the check says; the counts
// alone (icon flag, icon frames, blocks) without the title.
frame_problem save_header_problem(const unsigned char *frame);
void save_header_fields(const unsigned char *frame, mcb_info_dat &dat);
void save_header_counts(const unsigned char *frame, mcb_info_dat &dat);

// One full-width title character (Shift_JIS lead byte 0x81 or 0x82 and its
// second byte) as the plain character it stands for; '?' when it stands
// for none.
char title_plain_char(unsigned char lead, unsigned char second);

} // namespace card

#endif
