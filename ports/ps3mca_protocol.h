// The PlayStation 3 Memory Card Adaptor's USB protocol (vendor 0x054C,
// product 0x02EA; configuration 1, interface 0; bulk OUT 0x02, bulk IN 0x81,
// 64-byte packets).
//
// Every request starts 0xAA, every answer 0x55.
//   AA 40                 the card type: answer 55 TYPE (0x01 a PS1 card,
//                         0x02 a PS2 card, 0x00 none)
//   AA 42 LEN-LO LEN-HI   LEN bytes straight through to the card's bus;
//                         answer 55 5A LEN-LO LEN-HI and what the card sent
//                         back at the same time (0xAF for 0x5A: refused)
//
// A frame read passes 81 52 00 00 MSB LSB and 134 zeros (140 bus bytes);
// in its answer the card's acknowledge bytes 5C 5D sit at offsets 10..11,
// the confirmed frame number at 12..13, the data at 14..141, the checksum
// at 142 and the end status at 143. A frame write passes 81 57 00 00 MSB
// LSB, the data, the checksum and 00 00 00 (138 bus bytes); its answer holds
// the acknowledge bytes at 139..140 and the end status at 141.
#ifndef KORVANE_PORTS_PS3MCA_PROTOCOL_H
#define KORVANE_PORTS_PS3MCA_PROTOCOL_H

#include "card_geometry.h"

#include <cstddef>

namespace ps3mca {

constexpr int VENDOR = 0x054C;
constexpr int PRODUCT = 0x02EA;
constexpr int INTERFACE = 0;
constexpr unsigned char ENDPOINT_OUT = 0x02;
constexpr unsigned char ENDPOINT_IN = 0x81;

constexpr unsigned char REQUEST = 0xAA;
constexpr unsigned char ANSWER = 0x55;
constexpr unsigned char CMD_CARD_TYPE = 0x40;
constexpr unsigned char CMD_PASS = 0x42;
constexpr unsigned char PASSED = 0x5A;
constexpr unsigned char REFUSED = 0xAF;

constexpr unsigned char TYPE_NONE = 0x00;
constexpr unsigned char TYPE_PS1 = 0x01;
constexpr unsigned char TYPE_PS2 = 0x02;

constexpr std::size_t HEADER_BYTES = 4; /* AA 42 LEN-LO LEN-HI, or 55 5A LEN-LO LEN-HI */
constexpr std::size_t READ_BUS_BYTES = 140;
constexpr std::size_t WRITE_BUS_BYTES = 138;
constexpr std::size_t READ_BYTES = HEADER_BYTES + READ_BUS_BYTES;   /* 144 each way */
constexpr std::size_t WRITE_BYTES = HEADER_BYTES + WRITE_BUS_BYTES; /* 142 each way */

// Offsets in a frame read's answer.
constexpr std::size_t READ_ACK = 10, READ_FRAME = 12, READ_DATA = 14, READ_SUM = 142, READ_END = 143;
// In a frame write's answer.
constexpr std::size_t WRITE_ACK = 139, WRITE_END = 141;
// Where a write request's data starts.
constexpr std::size_t WRITE_DATA = HEADER_BYTES + 6;

constexpr int TIMEOUT_MS = 1000; /* for every transfer */

} // namespace ps3mca

#endif
