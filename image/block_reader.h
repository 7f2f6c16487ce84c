// One reader of a save block's information over any source of frames: a
// card image in memory or a card on a link. The card lister and the image
// analysis both read blocks through it, so the two see every card alike.
//
// It reads what the library's block information reads, in the same order
// (the card header frame, the block's directory frame, its save header
// frame) and checks the frames with the library's own checks, but keeps
// what the frames hold whatever the checks say.
#ifndef KORVANE_IMAGE_BLOCK_READER_H
#define KORVANE_IMAGE_BLOCK_READER_H

#include "card_frames.h"
#include "card_geometry.h"
#include "korvane.h"

#include <cstddef>
#include <cstdint>

namespace card {

// Where frames come from.
class frame_source {
public:
    virtual ~frame_source();
    // Card frame `frame` (card::FRAME_BYTES), or null when it could not be
    // read. The bytes may change at the next call on the source.
    virtual const unsigned char *frame(int frame) = 0;
};

// A whole card in memory (card::CARD_BYTES in frame order): every frame is there.
class memory_frames final : public frame_source {
public:
    explicit memory_frames(const unsigned char *card) : card_(card) {}
    ~memory_frames() override;
    const unsigned char *frame(int frame) override
    {
        return card_ + static_cast<std::size_t>(frame) * FRAME_BYTES;
    }

private:
    const unsigned char *card_;
};

// What the frames of one save block hold.
struct block_frames {
    mcb_info_dir dir{};        // the directory frame's fields; `valid` 1
    mcb_info_dat save{};       // the save header's counts and title (plain text) when it has one, else zeros; `valid` 1
    unsigned char title_bytes[SAVE_TITLE_BYTES] = {}; // the save header's own title bytes (Shift_JIS), else zeros
    uint8_t state = 0;         // byte 0 of the directory frame, whole (card::USED_FIRST ...)
    uint16_t next = NO_NEXT;   // the next-block field, all 16 bits
    bool good_checksum = false;   // the directory frame's checksum is right
    bool has_save_header = false; // the save header frame was read and begins 'S' 'C'
    frame_problem header = frame_problem::none; // the card header frame's check (the card's, not the block's)
    // The first check of the block's own frames that fails: the directory
    // frame's, then, on a first block, the save header's.
    frame_problem damage = frame_problem::none;
};

// Reads save block 1..15 into `out`. false when a frame it needs did not
// come: the card header frame, the directory frame, or the save header
// frame of a first block (any other block's save header frame may fail:
// it is not needed). `out` holds nothing worth keeping then.
bool read_block(frame_source &frames, int block, block_frames &out);

} // namespace card

#endif
