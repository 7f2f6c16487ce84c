// The protocol of the microcontroller memory card readers on USB serial
// (the widely used open reader firmware): one command byte from the PC,
// then what the command takes, then the reader's answer.
//
//   0xA0 identifier   PC: -                       reader: "MCDINO"
//   0xA1 version      PC: -                       reader: one byte, major << 4 | minor
//   0xA2 read frame   PC: frame high, frame low   reader: 128 data, checksum, end status
//   0xA3 write frame  PC: frame high, frame low, 128 data, checksum
//                                                 reader: end status
//   anything else                                 reader: 0xE0
//
// The checksum is the XOR of the two frame address bytes and the 128 data
// bytes, as on the card's own bus. 8 data bits, no parity, one stop bit, no
// flow control.
#ifndef KORVANE_PORTS_SERIAL_PROTOCOL_H
#define KORVANE_PORTS_SERIAL_PROTOCOL_H

#include "card_geometry.h"

#include <cstddef>

namespace reader {

constexpr unsigned char CMD_IDENTIFIER = 0xA0;
constexpr unsigned char CMD_VERSION = 0xA1;
constexpr unsigned char CMD_READ_FRAME = 0xA2;
constexpr unsigned char CMD_WRITE_FRAME = 0xA3;
constexpr unsigned char INVALID_COMMAND = 0xE0; /* the answer to any other byte */

constexpr char IDENTIFIER[] = "MCDINO";
constexpr std::size_t IDENTIFIER_BYTES = sizeof IDENTIFIER - 1;

constexpr unsigned char END_GOOD = 0x47;         /* 'G' */
constexpr unsigned char END_BAD_CHECKSUM = 0x4E; /* 'N': the written frame arrived damaged */
constexpr unsigned char END_BAD_FRAME = 0xFF;    /* a frame number beyond the card, or no card */

// What goes each way for one frame.
constexpr std::size_t READ_REQUEST_BYTES = 3;                            /* command, frame high, frame low */
constexpr std::size_t READ_ANSWER_BYTES = card::FRAME_BYTES + 2;         /* data, checksum, end status */
constexpr std::size_t WRITE_REQUEST_BYTES = 3 + card::FRAME_BYTES + 1;   /* command, address, data, checksum */
constexpr std::size_t WRITE_ANSWER_BYTES = 1;                            /* end status */
constexpr std::size_t FRAME_EXCHANGE_BYTES = READ_REQUEST_BYTES + READ_ANSWER_BYTES; /* 133, also for a write */
static_assert(WRITE_REQUEST_BYTES + WRITE_ANSWER_BYTES == FRAME_EXCHANGE_BYTES, "a write moves as much as a read");

constexpr int BITS_PER_BYTE = 10; /* start bit, 8 data bits, stop bit */

constexpr int BAUD = 115200;      /* current firmware */
constexpr int BAUD_OLD = 38400;   /* older firmware */

// Opening the port resets many boards (DTR); the firmware answers about 2 s later.
constexpr int READY_MS = 3000;    /* how long the identifier is retried */

inline unsigned char frame_high(int frame) { return static_cast<unsigned char>((frame >> 8) & 0xFF); }
inline unsigned char frame_low(int frame) { return static_cast<unsigned char>(frame & 0xFF); }

inline unsigned char checksum(int frame, const unsigned char *data)
{
    unsigned char sum = frame_high(frame) ^ frame_low(frame);
    for (int i = 0; i < card::FRAME_BYTES; i++)
        sum ^= data[i];
    return sum;
}

// Microseconds that `bytes` take on the wire at `baud`.
inline long long wire_us(std::size_t bytes, int baud)
{
    return static_cast<long long>(bytes) * BITS_PER_BYTE * 1000000LL / baud;
}

} // namespace reader

#endif
