// The memory card's geometry: one home for every size the card's layout
// fixes. Internal header beside korvane.h (the public header stays as it is).
#ifndef KORVANE_BUS_CARD_GEOMETRY_H
#define KORVANE_BUS_CARD_GEOMETRY_H

#include <cstddef>

namespace card {
constexpr int FRAME_BYTES = 128;                              /* bytes, one frame: the unit of a card read or write */
constexpr int BLOCK_FRAMES = 64;                              /* frames, one block */
constexpr int CARD_BLOCKS = 16;                               /* blocks: block 0 is the directory, 1..15 hold saves */
constexpr int CARD_FRAMES = BLOCK_FRAMES * CARD_BLOCKS;       /* 1024 frames */
constexpr int BLOCK_BYTES = FRAME_BYTES * BLOCK_FRAMES;       /* 8192 bytes */
constexpr std::size_t CARD_BYTES = std::size_t{BLOCK_BYTES} * CARD_BLOCKS; /* 131072 bytes */
constexpr int SAVE_BLOCKS = CARD_BLOCKS - 1;                  /* blocks 1..15 */
} // namespace card

#endif
