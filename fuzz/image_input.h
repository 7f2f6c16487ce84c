// The input of the card image fuzz targets, laid over generated card image
// files that are patched in place and put back after each run (no 128 KiB
// copy or zero-fill per input):
//   byte 0      the base card (formatted, demo, lister demo, relinked, lost header)
//   byte 1      the container: raw, DexDrive, VgsM
//   byte 2      bit 0: reseal the directory frames after the change;
//               bits 1..3 the target's own choice (an operation);
//               bits 4..5 the single save's size (see below)
//   byte 3      a block number (any value; 1..15 are save blocks)
//   bytes 4..19 XORed over the file's first 16 bytes (its header, or the card header frame)
//   then        XORed over the 31 frames that describe the card: frames
//               0..15 and the save header frames 64, 128, ..., 960
//   then        XORed over the first 256 bytes of a single save (its
//               directory frame and save header frame)
// An empty or short input is the base card itself.
#ifndef KORVANE_FUZZ_IMAGE_INPUT_H
#define KORVANE_FUZZ_IMAGE_INPUT_H

#include "card_image.h"
#include "containers.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace fuzz_image {

// The harness's own loops are not what is fuzzed: no coverage for them.
#define FUZZ_HARNESS __attribute__((no_sanitize("coverage", "address")))

constexpr int BASES = 5;
constexpr int KINDS = 3;
constexpr std::size_t HEAD_AT = 4, HEAD_BYTES = 16;
constexpr std::size_t FRAMES_AT = HEAD_AT + HEAD_BYTES;
constexpr int FRAMES = 31;
constexpr std::size_t SAVE_AT = FRAMES_AT + FRAMES * card::FRAME_BYTES;
constexpr std::size_t SAVE_PATCH = 2 * card::FRAME_BYTES;
constexpr std::size_t MAX_INPUT = SAVE_AT + SAVE_PATCH;
constexpr std::size_t SAVE_FILE = container::SAVE_FILE_HEADER + 2 * std::size_t{card::BLOCK_BYTES};

inline int frame_number(int i) { return i < 16 ? i : (i - 15) * card::BLOCK_FRAMES; }

struct files {
    cardimg::image card[BASES];                      // pristine cards
    std::vector<uint8_t> file[BASES][KINDS];         // the work files
    std::vector<uint8_t> pristine_head[BASES][KINDS];
    uint8_t save[SAVE_FILE];                         // a two-block single save
    uint8_t pristine_save[SAVE_PATCH];

    files()
    {
        const cardimg::image bases[BASES] = {cardimg::formatted(), cardimg::demo(), cardimg::lister_demo(),
                                             cardimg::relinked(), cardimg::lost_header()};
        const container::kind kinds[KINDS] = {container::kind::raw, container::kind::gme, container::kind::vgs};
        for (int b = 0; b < BASES; b++) {
            card[b] = bases[b];
            for (int k = 0; k < KINDS; k++) {
                file[b][k] = container::card_file(kinds[k], card[b].data());
                pristine_head[b][k].assign(file[b][k].begin(), file[b][k].begin() + HEAD_BYTES);
            }
        }
        // The save in blocks 3, 4 of the lister card, with its first block's frame.
        std::memcpy(save, cardimg::frame(card[2], 3), card::FRAME_BYTES);
        save[4] = 0;
        save[5] = 0x40; // 16384 bytes: two blocks
        save[6] = 0;
        save[8] = save[9] = 0xFF;
        std::memcpy(save + container::SAVE_FILE_HEADER, card[2].data() + 3 * card::BLOCK_BYTES, 2 * card::BLOCK_BYTES);
        std::memcpy(pristine_save, save, SAVE_PATCH);
    }
};

// Allocation stacks cost more than the rest of a run; access reports keep
// their own stacks.
extern "C" const char *__asan_default_options() { return "malloc_context_size=0"; }

inline files &all()
{
    static files f;
    return f;
}

// One input applied: the file, its kind, its card, the single save.
struct applied {
    int base;
    container::kind kind;
    std::vector<uint8_t> *file;
    uint8_t *card;
    uint8_t flags, block;
    std::size_t save_size;
};

// XORs input bytes from..from+n-1 (those there are) over `to`.
FUZZ_HARNESS inline void lay(uint8_t *to, const uint8_t *data, std::size_t size, std::size_t from, std::size_t n)
{
    if (from >= size)
        return;
    if (n > size - from)
        n = size - from;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) { // eight bytes at a time
        uint64_t a, b;
        std::memcpy(&a, to + i, 8);
        std::memcpy(&b, data + from + i, 8);
        a ^= b;
        std::memcpy(to + i, &a, 8);
    }
    for (; i < n; i++)
        to[i] ^= data[from + i];
}

FUZZ_HARNESS inline applied apply(const uint8_t *data, std::size_t size)
{
    files &f = all();
    applied a{};
    a.base = size > 0 ? data[0] % BASES : 2;
    int k = size > 1 ? data[1] % KINDS : 0;
    a.kind = k == 1 ? container::kind::gme : k == 2 ? container::kind::vgs : container::kind::raw;
    a.flags = size > 2 ? data[2] : 0;
    a.block = size > 3 ? data[3] : 3;
    a.file = &f.file[a.base][k];
    uint8_t *file = a.file->data();
    a.card = file + container::card_offset(a.kind);
    lay(file, data, size, HEAD_AT, HEAD_BYTES);
    for (int i = 0; i < FRAMES && FRAMES_AT + static_cast<std::size_t>(i) * card::FRAME_BYTES < size; i++)
        lay(a.card + static_cast<std::size_t>(frame_number(i)) * card::FRAME_BYTES, data, size,
            FRAMES_AT + static_cast<std::size_t>(i) * card::FRAME_BYTES, card::FRAME_BYTES);
    lay(f.save, data, size, SAVE_AT, SAVE_PATCH);
    if (a.flags & 1)
        for (int b = 1; b <= card::SAVE_BLOCKS; b++) {
            uint8_t *dir = a.card + static_cast<std::size_t>(b) * card::FRAME_BYTES;
            dir[card::FRAME_CHECKSUM] = card::frame_checksum(dir);
        }
    static const std::size_t save_sizes[4] = {SAVE_FILE, SAVE_FILE - card::BLOCK_BYTES, SAVE_FILE - 1, 127};
    a.save_size = save_sizes[(a.flags >> 4) & 3];
    return a;
}

// Puts back what `apply` and the changes touched: the file's head, frames
// 0..15, the save header frames, the blocks listed, the single save.
FUZZ_HARNESS inline void restore(const applied &a, const std::vector<int> &blocks = {})
{
    files &f = all();
    const uint8_t *card = f.card[a.base].data();
    int k = a.kind == container::kind::gme ? 1 : a.kind == container::kind::vgs ? 2 : 0;
    std::memcpy(a.file->data(), f.pristine_head[a.base][k].data(), HEAD_BYTES);
    std::memcpy(a.card, card, 16 * card::FRAME_BYTES);
    for (int b = 1; b <= card::SAVE_BLOCKS; b++)
        std::memcpy(a.card + static_cast<std::size_t>(b) * card::BLOCK_BYTES,
                    card + static_cast<std::size_t>(b) * card::BLOCK_BYTES, card::FRAME_BYTES);
    for (int b : blocks)
        std::memcpy(a.card + static_cast<std::size_t>(b) * card::BLOCK_BYTES,
                    card + static_cast<std::size_t>(b) * card::BLOCK_BYTES, card::BLOCK_BYTES);
    std::memcpy(f.save, f.pristine_save, SAVE_PATCH);
}

} // namespace fuzz_image

#endif
