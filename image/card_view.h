// A whole card in memory (card::CARD_BYTES in frame order) as its frames
// describe it: every save block checked with the library's own parser, the
// saves with their chains of blocks, every problem the card has, the blocks
// free for a new save; and the changes a console makes to a card (a save
// deleted, brought back, copied in or out), made in memory.
//
// Nothing here trusts the card: links, states and sizes may be anything.
#ifndef KORVANE_IMAGE_CARD_VIEW_H
#define KORVANE_IMAGE_CARD_VIEW_H

#include "card_frames.h"
#include "card_geometry.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace cardview {

// Directory states (byte 0 of a directory frame).
constexpr uint8_t USED_FIRST = 0x51, USED_MIDDLE = 0x52, USED_LAST = 0x53;
constexpr uint8_t FREE = 0xA0, DELETED_FIRST = 0xA1, DELETED_MIDDLE = 0xA2, DELETED_LAST = 0xA3;
constexpr uint16_t NO_NEXT = 0xFFFF;
constexpr int ICON_FRAME_PIXELS = 16 * 16;
constexpr int MAX_ICON_FRAMES = 3;

struct block_view {
    const uint8_t *dir = nullptr;       // its directory frame
    const uint8_t *data = nullptr;      // the block itself; the save header frame on a first block
    mcb_info_dir fields{};              // read whatever the checks say
    mcb_info_dat header{};              // the save header's fields, when it has one
    bool has_save_header = false;       // begins 'S' 'C'
    bool good_checksum = false;
    card::frame_problem damage = card::frame_problem::none; // the library's checks, first failure
    uint8_t state = 0;                  // byte 0
    uint16_t next = NO_NEXT;            // bytes 8..9, little-endian
};

struct save_view {
    int first = 0;
    bool deleted = false;
    std::vector<int> chain;    // the blocks in order, as far as the chain can be followed
    std::string broken;        // why the chain is not whole; "" when it is
    uint32_t size = 0;         // bytes, from the first directory frame
    bool whole() const { return broken.empty(); }
};

struct problem {
    int block; // 0: the card header frame
    std::string text;
};

struct card_view {
    const uint8_t *card = nullptr;
    card::frame_problem header = card::frame_problem::none;
    block_view blocks[card::CARD_BLOCKS]; // 1..15; entry 0 unused
    std::vector<save_view> saves;         // one per first block, used or deleted, in block order
    std::vector<problem> problems;        // in block order
    std::vector<int> free;                // free or deleted blocks, lowest first
};

card_view analyse(const uint8_t *card);

// The save whose first block is `block`, or null.
const save_view *save_at(const card_view &view, int block);

// The save's icon frames (0..3): none unless its icon flag says valid.
int icon_frames(const block_view &first);
// Icon frame 1..3 of the save in `first` as 16 x 16 RGBA pixels, rows top
// to bottom: the save header's palette, 5-bit colours scaled to 8 bits,
// colour 0x0000 transparent.
void icon_rgba(const uint8_t *card, int first, int frame, uint8_t (&rgba)[ICON_FRAME_PIXELS * 4]);

// The changes. Each makes all of it or, returning false with a sentence in
// `error`, nothing: `card` is then unchanged.
// The save whose first block is `block` as a single save (.mcs).
bool export_save(const uint8_t *card, int block, std::vector<uint8_t> &file, std::string &error);
// A single save into the free blocks, lowest first; `placed` its blocks.
bool import_save(uint8_t *card, const uint8_t *file, std::size_t size, std::vector<int> &placed, std::string &error);
// A whole save marked deleted, or in use again, as a console does it.
bool delete_save(uint8_t *card, int block, std::string &error);
bool undelete_save(uint8_t *card, int block, std::string &error);

} // namespace cardview

#endif
