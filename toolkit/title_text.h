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

// Card text as it may reach a terminal: every control character shown as a
// visible escape ("\x1b"), so that a card cannot move the cursor, clear the
// screen or retitle the window. Controls are the bytes below 0x20 and 0x7F
// in any character set, and in UTF-8 text (`utf8`) the C1 controls
// U+0080..U+009F (C2 80..C2 9F). Elsewhere bytes from 0x80 are the character
// set's own (a Shift_JIS title's lead bytes) and stay.
std::string terminal_text(const std::string &text, bool utf8);

// The same for the directory frame's ASCII fields (product code, file
// name): raw bytes, never UTF-8, so the bytes 0x80..0x9F (C1 controls in an
// 8-bit terminal) are escaped too.
std::string terminal_bytes(const std::string &text);

// True when terminal_text() (raw: terminal_bytes()) would change `text`.
bool has_control_characters(const std::string &text, bool utf8, bool raw = false);
namespace cardview {
struct block_view;
}
// The title of the save whose first block is `first`: as UTF-8 (title_utf8)
// or as the library converts it; "" when the block has no save header.
std::string save_title(const cardview::block_view &first, bool utf8);

#endif
