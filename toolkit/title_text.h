// Save titles for people: the save header's Shift_JIS title bytes as UTF-8
// text, for terminals and files whose character set is UTF-8.
#ifndef KORVANE_TOOLKIT_TITLE_TEXT_H
#define KORVANE_TOOLKIT_TITLE_TEXT_H

#include <cstddef>
#include <string>

// Whether the character set of the current LC_CTYPE locale is UTF-8 (the
// program has called setlocale(LC_CTYPE, "") to take the user's locale).
bool locale_is_utf8();

// The title in `bytes` (at most `n` of them, ended by the first zero byte)
// decoded as CP932, the Shift_JIS of the consoles. Every full-width form of
// an ASCII character (U+FF01..U+FF5E) and the ideographic space (U+3000)
// are given as that ASCII; bytes that decode to nothing give U+FFFD.
std::string title_utf8(const unsigned char *bytes, std::size_t n);

#endif
