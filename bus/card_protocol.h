// The memory card's side of the bus: the bytes of its frame read and write
// commands, the replies a card gives, and the end status it sends as the
// last byte of a frame read or write. Internal header beside korvane.h (the
// public header stays as it is); the library and the simulated card both
// speak from it.
#ifndef KORVANE_BUS_CARD_PROTOCOL_H
#define KORVANE_BUS_CARD_PROTOCOL_H

#include "card_geometry.h"

namespace card {

constexpr int ADDRESS = 0x80;   /* + slot: 0x81..0x84 select the card in multitap slot A..D */
constexpr int CMD_READ = 0x52;  /* 'R' */
constexpr int CMD_WRITE = 0x57; /* 'W' */
constexpr int ID_1 = 0x5A;      /* the card's replies to the 3rd and 4th command bytes */
constexpr int ID_2 = 0x5D;
constexpr int CMD_ACK_1 = 0x5C; /* command acknowledge, after the frame */
constexpr int CMD_ACK_2 = 0x5D;
constexpr int FLAG_FRESH = 0x08; /* bit 3 of the card's first reply: not written since it was plugged in */

constexpr int END_GOOD = 0x47;         /* 'G': the frame went through; the only end status accepted */
constexpr int END_BAD_CHECKSUM = 0x4E; /* 'N': a written frame arrived damaged, nothing was stored */
constexpr int END_BAD_FRAME = 0xFF;    /* a frame number beyond the card */

// The checksum a frame read or write carries after the data: the XOR of
// the frame number's two bytes (high, low) and the frame's 128 bytes.
inline unsigned char frame_sum(int frame, const unsigned char *data)
{
    unsigned char sum = static_cast<unsigned char>(((frame >> 8) ^ frame) & 0xFF);
    for (int i = 0; i < FRAME_BYTES; i++)
        sum = static_cast<unsigned char>(sum ^ data[i]);
    return sum;
}

} // namespace card

#endif
