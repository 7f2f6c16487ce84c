// The smallest change that makes a card's directory consistent without
// losing a byte of save data, worked out first and made only when asked:
//   - a directory checksum that is wrong while the rest of its chain is
//     consistent (a card manager moved a save and wrote no new checksums):
//     the frame is sealed again when that makes the save whole;
//   - a deleted save whose links were cleared, whose blocks follow each
//     other and whose first block's size matches them: linked again, so
//     that it can be brought back;
//   - middle and last blocks no chain reaches: marked free, only when asked.
// Frame 0 and the data blocks are never changed; a card whose frame 0 is no
// card header (a boot image, odd on purpose) is not changed at all.
#ifndef KORVANE_IMAGE_CARD_REPAIR_H
#define KORVANE_IMAGE_CARD_REPAIR_H

#include "card_geometry.h"

#include <cstdint>
#include <string>
#include <vector>

namespace cardview {

struct repair_change {
    int block;                         // whose directory frame changes
    uint8_t frame[card::FRAME_BYTES];  // the frame as it will be
    std::string text;                  // what changes and why, e.g. "checksum 0x1F made 0x3C: ..."
};

struct repair_plan {
    std::vector<repair_change> changes;
    std::vector<std::string> left;     // what is not changed and why (orphans without free_orphans, ...)
};

repair_plan plan_repair(const uint8_t *card, bool free_orphans);
void apply_repair(uint8_t *card, const repair_plan &plan);

} // namespace cardview

#endif
