// A PocketStation in a card reader's slot: the commands the serial
// reader's firmware (0.8 and newer) hands on to it, beside the memory
// card's frames. A PocketStation is a memory card too; these reach what a
// plain card does not have: its information block, its BIOS and its clock.
//
//   0xB0 information  PC: -                 reader: length byte 0x12, then 18 bytes
//   0xB1 BIOS part    PC: part (0..127)     reader: parameter size 0x05, data size 0x80,
//                                                   128 bytes of the BIOS, 0x47
//   0xB2 set clock    PC: -                 reader: parameter size 0x00, then 0x08
//                     PC, only then: 8 BCD bytes (day, month, year, century,
//                                    second, minute, hour, weekday)
//                                           reader: 0x47
//
// None has a checksum. Where the PocketStation's answer is not what it
// should be (a plain card answers nothing, so every byte reads 0xFF), the
// firmware stops: after the parameter size of 0xB1 or 0xB2 when that is
// wrong, after the data size of 0xB1 when that is; 0xB0 always sends its
// 19 bytes. Clock bytes sent before `00 08` has come would be taken as new
// commands by firmware that stopped early.
#ifndef KORVANE_PORTS_POCKETSTATION_H
#define KORVANE_PORTS_POCKETSTATION_H

#include "card_protocol.h"

#include <cstddef>
#include <ctime>
#include <string>

namespace pocket {

constexpr int FIRMWARE_VERSION = 0x08; /* the first reader firmware that has these commands */

constexpr unsigned char CMD_INFORMATION = 0xB0;
constexpr unsigned char CMD_BIOS_PART = 0xB1;
constexpr unsigned char CMD_SET_CLOCK = 0xB2;

constexpr unsigned char INFORMATION_LENGTH = 0x12; /* the PocketStation's length byte */
constexpr std::size_t INFORMATION_BYTES = 18;

constexpr unsigned char BIOS_PARAMETER_SIZE = 0x05;
constexpr unsigned char BIOS_DATA_SIZE = 0x80;
constexpr int BIOS_PARTS = 128;
constexpr std::size_t BIOS_PART_BYTES = 128;
constexpr std::size_t BIOS_BYTES = BIOS_PARTS * BIOS_PART_BYTES; /* 16 KiB */

constexpr unsigned char CLOCK_PARAMETER_SIZE = 0x00;
constexpr unsigned char CLOCK_DATA_SIZE = 0x08;
constexpr std::size_t CLOCK_BYTES = 8;
constexpr long long CLOCK_DATA_BUDGET_US = 30000; /* the firmware's wait for the 8 clock bytes */

constexpr unsigned char END_GOOD = card::END_GOOD; /* 'G', the end of 0xB1 and 0xB2 */

// The clock's 8 bytes for the local time `t`: day, month, year in the
// century, century, second, minute, hour, weekday (0 Sunday .. 6 Saturday),
// each in BCD.
void clock_bytes(const std::tm &t, unsigned char *bytes);
// The time the 8 clock bytes stand for (tm_year, tm_mon, tm_mday, tm_hour,
// tm_min, tm_sec, tm_wday set); false when one is no BCD number in its range.
bool clock_time(const unsigned char *bytes, std::tm &t);
// "2027-01-02 03:04:05"
std::string clock_text(const std::tm &t);
// The bytes in hexadecimal, one blank between them: "12 34 AB".
std::string hex_bytes(const unsigned char *bytes, std::size_t n);

} // namespace pocket

// What a link reaches a PocketStation through (card_link::pocketstation()).
// Each call is one command; false, with fault() saying what came back and
// what to check, when it failed.
class pocketstation_port {
public:
    virtual ~pocketstation_port();

    // "" when the commands can be given; otherwise the sentence why not
    // (the reader's firmware is older than 0.8), said before anything is sent.
    virtual std::string refusal() const = 0;
    // The 18 bytes after the length byte into `info`.
    virtual bool information(unsigned char *info) = 0;
    // Part `part` (0..127) of the BIOS: BIOS_PART_BYTES into `data`.
    virtual bool bios_part(int part, unsigned char *data) = 0;
    // Sets the clock to the 8 BCD bytes `clock`.
    virtual bool set_clock(const unsigned char *clock) = 0;
    // After a failed call: one sentence.
    virtual std::string fault() const = 0;
};

#endif
