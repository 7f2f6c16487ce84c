/*
 * Makes the BIOS pattern and keeps a clock as two numbers: the time it was set to and the real
 * second of that setting. information() adds the real time passed since then, and set_clock()
 * replaces both numbers and saves them for the next run.
 */
#include "pocketstation_sim.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace pocket_sim {

namespace {

long long real_seconds() { return static_cast<long long>(time(nullptr)); }

// The clock a fresh one shows: a minute before 2000 began.
constexpr long long FIRST_TIME = 946684740; /* 1999-12-31 23:59:00 */

} // namespace

std::vector<unsigned char> bios_image()
{
    std::vector<unsigned char> bios(pocket::BIOS_BYTES);
    // Without the i >> 7 term the pattern would repeat every 256 bytes. Byte 128 is 896 + 13 + 90
    // = 999, kept as 0xE7.
    for (std::size_t i = 0; i < bios.size(); i++)
        bios[i] = static_cast<unsigned char>((i * 7 + (i >> 7) * 13 + 0x5A) & 0xFF);
    std::memcpy(bios.data(), BIOS_HEADER, sizeof BIOS_HEADER);
    return bios;
}

pocketstation::pocketstation(const std::string &clock_file)
    : clock_file_(clock_file), set_to_(FIRST_TIME), set_when_(real_seconds()), bios_(bios_image())
{
    if (clock_file_.empty())
        return;
    if (FILE *f = std::fopen(clock_file_.c_str(), "re")) {
        // Read into locals first, so a file without two numbers leaves the fresh clock whole.
        long long to = 0, when = 0;
        if (std::fscanf(f, "%lld %lld", &to, &when) == 2) {
            set_to_ = to;
            set_when_ = when;
        }
        std::fclose(f);
    }
}

void pocketstation::information(unsigned char *info) const
{
    std::memset(info, 0, pocket::INFORMATION_BYTES);
    const time_t now = static_cast<time_t>(set_to_ + real_seconds() - set_when_);
    std::tm t{};
    gmtime_r(&now, &t);
    pocket::clock_bytes(t, info + CLOCK_AT);
    std::memcpy(info + SERIAL_AT, SERIAL, sizeof SERIAL);
}

bool pocketstation::set_clock(const unsigned char *clock)
{
    std::tm t{};
    if (!pocket::clock_time(clock, t))
        return false;
    // timegm matches the gmtime_r in information(), so the local time zone shifts nothing.
    set_to_ = static_cast<long long>(timegm(&t));
    set_when_ = real_seconds();
    if (!clock_file_.empty()) {
        if (FILE *f = std::fopen(clock_file_.c_str(), "we")) {
            std::fprintf(f, "%lld %lld\n", set_to_, set_when_);
            std::fclose(f);
        }
    }
    return true;
}

} // namespace pocket_sim
