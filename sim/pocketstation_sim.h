// The simulated PocketStation the simulated card reader can hold in its
// slot (serial-sim:...,pocketstation=1): a memory card (the reader's card
// file) that also has an information block with a serial number, a clock it
// keeps, and a BIOS of 16 KiB. The BIOS is a pattern made here, not a
// PocketStation's own code: a header that names it, then bytes from a
// formula, so a dump can be checked byte for byte.
//
// The layout of the 18 information bytes is the simulator's own (the
// reader's firmware hands them on without looking at them): the clock's 8
// bytes in the order the clock is set (day, month, year, century, second,
// minute, hour, weekday, BCD), the 4 bytes of SERIAL, then zeros.
#ifndef KORVANE_SIM_POCKETSTATION_SIM_H
#define KORVANE_SIM_POCKETSTATION_SIM_H

#include "pocketstation.h"

#include <string>
#include <vector>

namespace pocket_sim {

constexpr unsigned char SERIAL[4] = {0x19, 0x99, 0x12, 0x31};
constexpr std::size_t CLOCK_AT = 0, SERIAL_AT = 8;
constexpr char BIOS_HEADER[] = "korvane simulated PocketStation BIOS, not a real one";

// The simulated BIOS, pocket::BIOS_BYTES bytes.
std::vector<unsigned char> bios_image();

// The clock it keeps: once set, it runs on from there with the real time.
// With a `clock_file` the clock outlives the simulated reader (a real one
// keeps its time between runs): the file holds the time set and when,
// read at the start and written at each setting.
class pocketstation {
public:
    explicit pocketstation(const std::string &clock_file = "");
    // The 18 information bytes, the clock as it is now among them.
    void information(unsigned char *info) const;
    // false when the bytes are no date and time (the clock is then left).
    bool set_clock(const unsigned char *clock);
    const std::vector<unsigned char> &bios() const { return bios_; }

private:
    std::string clock_file_;
    long long set_to_ = 0;   // seconds since 1970 of the time set, read as UTC
    long long set_when_ = 0; // the real time's second it was set
    std::vector<unsigned char> bios_;
};

} // namespace pocket_sim

#endif
