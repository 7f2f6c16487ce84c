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
#include "card_protocol.h"

#include <cstddef>

namespace reader {

constexpr unsigned char CMD_IDENTIFIER = 0xA0;
constexpr unsigned char CMD_VERSION = 0xA1;
constexpr unsigned char CMD_READ_FRAME = 0xA2;
constexpr unsigned char CMD_WRITE_FRAME = 0xA3;
constexpr unsigned char INVALID_COMMAND = 0xE0; /* the answer to any other byte */

constexpr char IDENTIFIER[] = "MCDINO";
constexpr std::size_t IDENTIFIER_BYTES = sizeof IDENTIFIER - 1;

// The reader hands on the card's own end status; 0xFF also when no card answered.
constexpr unsigned char END_GOOD = card::END_GOOD;                 /* 'G' */
constexpr unsigned char END_BAD_CHECKSUM = card::END_BAD_CHECKSUM; /* 'N': the written frame arrived damaged */
constexpr unsigned char END_BAD_FRAME = card::END_BAD_FRAME;       /* a frame number beyond the card, or no card */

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

// The firmware's own timing, which a host must respect.
//
// After a command byte it waits COMMAND_WAIT_US, then takes the two address
// bytes from its receive buffer without waiting for them. The buffer holds
// RECEIVE_BUFFER_BYTES; a byte that arrives while it is full is dropped. It
// waits at most WRITE_DATA_BUDGET_US for the 128 data bytes of a write (then
// gives up without an answer), and reads the checksum without waiting.
// After each end status it spends AFTER_STATUS_US before it looks for the
// next command.
constexpr long long COMMAND_WAIT_US = 5000;
constexpr std::size_t RECEIVE_BUFFER_BYTES = 63;
constexpr long long WRITE_DATA_BUDGET_US = 30000;
constexpr long long AFTER_STATUS_US = 500;

// A write request sent in one burst at 115200 bps fills that buffer to
// within a few bytes while the firmware waits; the host sends the command
// and the address, waits WRITE_HEAD_PAUSE_US, then the data and checksum,
// which the firmware then drains as they come. And it leaves at least
// AFTER_ANSWER_US after each answer before its next request.
constexpr std::size_t WRITE_HEAD_BYTES = 3; /* command, frame high, frame low */
constexpr long long WRITE_HEAD_PAUSE_US = 6000;
constexpr long long AFTER_ANSWER_US = 1000;

// Firmware 0.6 moved the line to 115200 bps; 0.8 added the PocketStation commands.
constexpr int VERSION_FAST_LINE = 0x06;
constexpr int VERSION_POCKETSTATION = 0x08;

inline unsigned char frame_high(int frame) { return static_cast<unsigned char>((frame >> 8) & 0xFF); }
inline unsigned char frame_low(int frame) { return static_cast<unsigned char>(frame & 0xFF); }

inline unsigned char checksum(int frame, const unsigned char *data) { return card::frame_sum(frame, data); }

// Microseconds that `bytes` take on the wire at `baud`.
inline long long wire_us(std::size_t bytes, int baud)
{
    return static_cast<long long>(bytes) * BITS_PER_BYTE * 1000000LL / baud;
}

// Whether a write request sent in one burst at `baud` could fill the
// firmware's receive buffer while it waits after the command byte (with
// some milliseconds to spare for a slow or busy board): at 115200 bps 63
// bytes take 5.5 ms, at 38400 bps 16 ms.
inline bool write_needs_pause(int baud)
{
    constexpr long long BOARD_SLACK_US = 4000;
    return wire_us(RECEIVE_BUFFER_BYTES, baud) < COMMAND_WAIT_US + BOARD_SLACK_US;
}

} // namespace reader

#endif
