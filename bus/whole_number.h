// A whole number as a user writes it in an option, a KORVANE_PORT setting or
// an id: decimal digits, or, where the form allows, hexadecimal digits behind
// 0x or 0X; no sign, no blanks, nothing behind. A leading 0 is not octal.
// Internal header beside korvane.h (korv_cfg and korv_cmd read their numbers
// as the C library does, which is another thing).
#ifndef KORVANE_BUS_WHOLE_NUMBER_H
#define KORVANE_BUS_WHOLE_NUMBER_H

#include <string>

enum class number_form { decimal, decimal_or_hex };

// True and `value` when `text` is such a number within [low, high]
// (0 <= low <= high).
inline bool whole_number(const std::string &text, long long low, long long high, long long &value,
                         number_form form = number_form::decimal)
{
    std::size_t at = 0;
    int base = 10;
    if (form == number_form::decimal_or_hex && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        at = 2;
        base = 16;
    }
    if (at >= text.size())
        return false;
    long long v = 0;
    for (; at < text.size(); at++) {
        char c = text[at];
        int digit = c >= '0' && c <= '9'                ? c - '0'
                    : base == 16 && c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : base == 16 && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                         : -1;
        if (digit < 0 || digit > high || v > (high - digit) / base)
            return false;
        v = v * base + digit;
    }
    if (v < low)
        return false;
    value = v;
    return true;
}

#endif
