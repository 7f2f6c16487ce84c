#include "answer_text.h"

#include <cstdio>

std::string shown(const unsigned char *bytes, std::size_t n)
{
    bool text = n > 0;
    for (std::size_t i = 0; i < n; i++)
        text = text && bytes[i] >= 0x20 && bytes[i] < 0x7F;
    if (text)
        return "'" + std::string(reinterpret_cast<const char *>(bytes), n) + "'";
    std::string hex;
    for (std::size_t i = 0; i < n && i < 8; i++) {
        char b[8];
        std::snprintf(b, sizeof b, "%s0x%02X", i ? " " : "", bytes[i]);
        hex += b;
    }
    return n > 8 ? hex + " ..." : hex;
}

std::string hex_byte(int value)
{
    char b[8];
    std::snprintf(b, sizeof b, "0x%02X", value & 0xFF);
    return b;
}

std::string seconds(int ms)
{
    char b[32];
    std::snprintf(b, sizeof b, "%.1f s", ms / 1000.0);
    return b;
}
