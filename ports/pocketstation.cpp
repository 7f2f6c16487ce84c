/*
 * Converts between calendar time and the eight BCD clock bytes, and formats times and raw bytes as
 * text. clock_bytes and clock_time mirror each other, so a change to the byte order in one must be
 * made in the other.
 */
#include "pocketstation.h"

#include <cstdio>

// Out of line: the virtual table in this one file.
pocketstation_port::~pocketstation_port() = default;

namespace pocket {

namespace {

// Tens go in the high nibble and ones in the low: 59 becomes 0x59. `n` must be 0 to 99, or the
// tens are no longer one decimal digit.
unsigned char bcd(int n) { return static_cast<unsigned char>((n / 10) << 4 | n % 10); }

// The BCD byte `b` as a number in low..high; -1 when it is none.
int from_bcd(unsigned char b, int low, int high)
{
    const int tens = b >> 4, ones = b & 0x0F;
    // A nibble above 9 is no decimal digit: 0x5A is refused, not read as 60.
    if (tens > 9 || ones > 9)
        return -1;
    const int n = tens * 10 + ones;
    return n < low || n > high ? -1 : n;
}

} // namespace

void clock_bytes(const std::tm &t, unsigned char *bytes)
{
    const int year = t.tm_year + 1900;
    bytes[0] = bcd(t.tm_mday);
    bytes[1] = bcd(t.tm_mon + 1);
    bytes[2] = bcd(year % 100);
    bytes[3] = bcd(year / 100 % 100);
    bytes[4] = bcd(t.tm_sec > 59 ? 59 : t.tm_sec); // a leap second is shown as :59
    bytes[5] = bcd(t.tm_min);
    bytes[6] = bcd(t.tm_hour);
    bytes[7] = bcd(t.tm_wday);
}

bool clock_time(const unsigned char *bytes, std::tm &t)
{
    const int day = from_bcd(bytes[0], 1, 31), month = from_bcd(bytes[1], 1, 12), year = from_bcd(bytes[2], 0, 99),
              century = from_bcd(bytes[3], 0, 99), second = from_bcd(bytes[4], 0, 59),
              minute = from_bcd(bytes[5], 0, 59), hour = from_bcd(bytes[6], 0, 23), weekday = from_bcd(bytes[7], 0, 6);
    // Checked before `t` is touched, so a refused clock leaves the caller's time as it was.
    if (day < 0 || month < 0 || year < 0 || century < 0 || second < 0 || minute < 0 || hour < 0 || weekday < 0)
        return false;
    t = std::tm{};
    t.tm_mday = day;
    t.tm_mon = month - 1;
    // Bytes 0x20 and 0x27 give 20 * 100 + 27 - 1900 = 127, the tm_year of 2027.
    t.tm_year = century * 100 + year - 1900;
    t.tm_sec = second;
    t.tm_min = minute;
    t.tm_hour = hour;
    t.tm_wday = weekday;
    return true;
}

std::string clock_text(const std::tm &t)
{
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec);
    return text;
}

std::string hex_bytes(const unsigned char *bytes, std::size_t n)
{
    std::string text;
    for (std::size_t i = 0; i < n; i++) {
        char b[4];
        std::snprintf(b, sizeof b, "%02X", bytes[i]);
        text += (i ? " " : "") + std::string(b);
    }
    return text;
}

} // namespace pocket
