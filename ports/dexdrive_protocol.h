// The DexDrive's protocol (a serial memory card reader of the late 1990s):
// 38400 bps, 8N1, half duplex. Every command and every answer starts with
// "IAI", then one byte of command or answer.
//
//   0x00 INIT + 17 bytes         answer ID: 0x40, one byte, "PSX" (or "N64"), the
//                                firmware version packed xxyyyyzz
//   0x02 READ  + frame low, high answer NOCARD, or DATA: 0x41, 128 bytes, checksum
//                                (XOR of the two frame bytes and the data)
//   0x04 WRITE + frame high, low, the same two with their bit order reversed,
//                128 bytes, checksum (XOR of all of these)
//                                answer NOCARD, WRITE_OK, WRITE_SAME or ERROR
//   0x07 LIGHT + 0 or 1          the PSX model answers it with the code of its
//                                last answer again, without its arguments
//   0x27 MAGIC_HANDSHAKE         within about 100 ms of the ID; the PSX model
//                                answers ERROR, which is normal
// Until it is initialised the drive "pouts": every command but INIT gets POUT.
#ifndef KORVANE_PORTS_DEXDRIVE_PROTOCOL_H
#define KORVANE_PORTS_DEXDRIVE_PROTOCOL_H

#include "card_geometry.h"

#include <cstddef>

namespace dexdrive {

constexpr unsigned char PREFIX[3] = {0x49, 0x41, 0x49}; /* "IAI" */
constexpr std::size_t PREFIX_BYTES = 3;

constexpr unsigned char CMD_INIT = 0x00;
constexpr unsigned char CMD_STATUS = 0x01;
constexpr unsigned char CMD_READ = 0x02;
constexpr unsigned char CMD_WRITE = 0x04;
constexpr unsigned char CMD_LIGHT = 0x07;
constexpr unsigned char CMD_MAGIC_HANDSHAKE = 0x27;
constexpr std::size_t INIT_ARGUMENT_BYTES = 17;

constexpr unsigned char POUT = 0x20;
constexpr unsigned char ERROR = 0x21;
constexpr unsigned char NOCARD = 0x22;
constexpr unsigned char CARD = 0x23;
constexpr unsigned char WRITE_OK = 0x28;
constexpr unsigned char WRITE_SAME = 0x29;
constexpr unsigned char WAIT = 0x2A;
constexpr unsigned char ID = 0x40;
constexpr unsigned char DATA = 0x41;

constexpr std::size_t ID_ARGUMENT_BYTES = 5; /* one byte, "PSX", the version */
constexpr std::size_t WRITE_ARGUMENT_BYTES = 4 + card::FRAME_BYTES + 1;
constexpr std::size_t DATA_ARGUMENT_BYTES = card::FRAME_BYTES + 1;

constexpr int BAUD = 38400;
constexpr int HANDSHAKE_MS = 100; /* the handshake must follow the ID within this */

inline unsigned char reversed(unsigned char b)
{
    unsigned char r = 0;
    for (int i = 0; i < 8; i++)
        if (b & (1 << i))
            r = static_cast<unsigned char>(r | (0x80 >> i));
    return r;
}

inline unsigned char high(int frame) { return static_cast<unsigned char>((frame >> 8) & 0xFF); }
inline unsigned char low(int frame) { return static_cast<unsigned char>(frame & 0xFF); }

// The checksum of a READ's DATA answer.
inline unsigned char read_sum(int frame, const unsigned char *data)
{
    unsigned char sum = static_cast<unsigned char>(low(frame) ^ high(frame));
    for (int i = 0; i < card::FRAME_BYTES; i++)
        sum ^= data[i];
    return sum;
}

// A WRITE's arguments after the command byte, checksum included.
inline void write_arguments(int frame, const unsigned char *data, unsigned char *out)
{
    out[0] = high(frame);
    out[1] = low(frame);
    out[2] = reversed(out[0]);
    out[3] = reversed(out[1]);
    unsigned char sum = static_cast<unsigned char>(out[0] ^ out[1] ^ out[2] ^ out[3]);
    for (int i = 0; i < card::FRAME_BYTES; i++) {
        out[4 + i] = data[i];
        sum ^= data[i];
    }
    out[4 + card::FRAME_BYTES] = sum;
}

} // namespace dexdrive

#endif
