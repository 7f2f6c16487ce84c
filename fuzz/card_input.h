// The input of the card targets (fuzz_card_image over the bus, bit by bit;
// fuzz_card_frames a frame at a time): a change to a generated card.
//
// Only 31 frames of a card are ever read by the block information and the
// lister: the card header (frame 0), the directory frames 1..15 and the save
// header frames 64, 128, ..., 960. So the input is not a whole image:
//   byte 0      the base card (formatted, demo, lister demo, bad checksum,
//               untidy cards from four seeds, random bytes)
//   byte 1      bit 0: reseal the directory frames 1..15 after the change,
//               bit 1: reseal the card header, bit 2: card in slot B
//   bytes 2..9  the lister's first eight keys (27 is Escape); the keys
//               not given, and all after the eighth, are spaces
//   bytes 10..  XORed over those 31 frames in the order above
// An empty or short input is the base card itself, so the fuzzer starts
// from well-formed cards and works its way into the odd ones.
#ifndef KORVANE_FUZZ_CARD_INPUT_H
#define KORVANE_FUZZ_CARD_INPUT_H

#include "card_image.h"
#include "korvane.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace fuzz_card {

constexpr int BASES = 9;
constexpr std::size_t KEYS_AT = 2, KEYS = 8, OVERLAY_AT = KEYS_AT + KEYS;
constexpr int READ_FRAMES = 31;

inline int read_frame_number(int i) { return i < 16 ? i : (i - 15) * 64; }

inline const cardimg::image &base(int which)
{
    static const cardimg::image bases[BASES] = {
        cardimg::formatted(), cardimg::demo(),       cardimg::lister_demo(), cardimg::bad_checksum(),
        cardimg::untidy(1),   cardimg::untidy(2),    cardimg::untidy(3),     cardimg::untidy(4),
        cardimg::random(5),
    };
    return bases[which % BASES];
}

// The card an input makes, and the slot it sits in (1 or 2).
struct card_input {
    cardimg::image image;
    int tap;
};

inline card_input apply(const uint8_t *data, std::size_t size)
{
    card_input in{base(size > 0 ? data[0] : 1), 1};
    uint8_t flags = size > 1 ? data[1] : 0;
    for (std::size_t i = OVERLAY_AT; i < size && i - OVERLAY_AT < READ_FRAMES * cardimg::FRAME_BYTES; i++) {
        std::size_t k = i - OVERLAY_AT;
        int frame = read_frame_number(static_cast<int>(k / cardimg::FRAME_BYTES));
        in.image[static_cast<std::size_t>(frame) * cardimg::FRAME_BYTES + k % cardimg::FRAME_BYTES] ^= data[i];
    }
    if (flags & 1)
        for (int f = 1; f <= 15; f++)
            cardimg::seal(in.image, f);
    if (flags & 2)
        cardimg::seal(in.image, 0);
    in.tap = flags & 4 ? 2 : 1;
    return in;
}

// The lister's keys: the input's first eight, then spaces.
struct keys {
    const uint8_t *data;
    std::size_t size;
    std::size_t taken = 0; // the lister asks for at most 16 keys
    int operator()()
    {
        std::size_t at = KEYS_AT + taken++;
        return taken <= KEYS && at < size ? data[at] : ' ';
    }
};

inline void check_terminated(const char *field, std::size_t size)
{
    if (!std::memchr(field, 0, size))
        std::abort();
}

// Every string of a block information record ends inside its field.
inline void check_record(const mcb_info &info)
{
    if (info.valid > 1)
        std::abort();
    check_terminated(info.title, sizeof info.title);
    check_terminated(info.file_name, sizeof info.file_name);
    check_terminated(info.product_code, sizeof info.product_code);
}

} // namespace fuzz_card

#endif
