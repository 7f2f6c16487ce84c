/*
 * Turns a save's title bytes into readable text and makes card text fit for a terminal. title_utf8
 * takes one character at a time, keeping ASCII, sending the rest through card::title_plain_char or
 * iconv, and putting U+FFFD where nothing decodes. The escaping functions and
 * has_control_characters share one test, control_at, so their answers agree. save_title does not
 * escape; that is left to its caller.
 */
#include "title_text.h"

#include "card_frames.h"
#include "card_view.h"

#include <cstdio>
#include <cstring>
#include <iconv.h>
#include <langinfo.h>

namespace {

const char REPLACEMENT[] = "\xEF\xBF\xBD"; // U+FFFD

bool lead_byte(unsigned char b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }
bool halfwidth_kana(unsigned char b) { return b >= 0xA1 && b <= 0xDF; }

// One character of 1 or 2 bytes through iconv; false when it decodes to nothing.
bool decode(const unsigned char *in, std::size_t n, std::string &out)
{
    // Opened at the first call and kept for the life of the program. A failed open is kept too:
    // each later call then returns false, and the title shows U+FFFD there.
    static iconv_t cd = iconv_open("UTF-8", "CP932");
    if (cd == reinterpret_cast<iconv_t>(-1))
        return false;
    iconv(cd, nullptr, nullptr, nullptr, nullptr); // a fresh start, whatever came before
    char src[2];
    std::memcpy(src, in, n);
    char dst[8];
    char *inp = src, *outp = dst;
    std::size_t in_left = n, out_left = sizeof dst;
    if (iconv(cd, &inp, &in_left, &outp, &out_left) == static_cast<std::size_t>(-1) || in_left != 0)
        return false;
    const std::size_t got = static_cast<std::size_t>(outp - dst);
    // Every full-width form of ASCII (U+FF01..U+FF5E) and the ideographic
    // space (U+3000) as the plain character: titles are searched for as ASCII.
    if (got == 3) {
        // Puts the code point together from three UTF-8 bytes: EF BC A1 gives F000 + F00 + 21 =
        // U+FF21, and taking FEE0 away leaves 41, 'A'.
        const unsigned code = (static_cast<unsigned char>(dst[0]) & 0x0Fu) << 12 |
                              (static_cast<unsigned char>(dst[1]) & 0x3Fu) << 6 | (static_cast<unsigned char>(dst[2]) & 0x3Fu);
        if (code >= 0xFF01 && code <= 0xFF5E) {
            out += static_cast<char>(code - 0xFEE0);
            return true;
        }
        if (code == 0x3000) {
            out += ' ';
            return true;
        }
    }
    out.append(dst, got);
    return true;
}

} // namespace

bool locale_is_utf8()
{
    const char *codeset = nl_langinfo(CODESET);
    return codeset && std::strcmp(codeset, "UTF-8") == 0;
}

std::string title_utf8(const unsigned char *bytes, std::size_t n)
{
    std::string out;
    std::size_t i = 0;
    while (i < n && bytes[i] != 0) {
        unsigned char b = bytes[i];
        if (b < 0x80) {
            out += static_cast<char>(b);
            i++;
        } else if (halfwidth_kana(b)) {
            if (!decode(bytes + i, 1, out))
                out += REPLACEMENT;
            i++;
        } else if (lead_byte(b) && i + 1 < n && bytes[i + 1] != 0) {
            // A lead byte at the very end or before the closing zero does not get here. It falls
            // to the last branch and gives one U+FFFD, so nothing past the title is read.
            unsigned char second = bytes[i + 1];
            // '?' means no plain form here. A real full-width question mark is not lost: decode
            // turns U+FF1F into the same '?'.
            char plain = card::title_plain_char(b, second);
            if (plain != '?') {
                out += plain;
                i += 2;
            } else if (decode(bytes + i, 2, out)) {
                i += 2;
            } else {
                // An ASCII byte after a lead byte that makes no character
                // is a character of its own.
                out += REPLACEMENT;
                i += second < 0x80 ? 1 : 2;
            }
        } else {
            out += REPLACEMENT;
            i++;
        }
    }
    return out;
}

namespace {

// How many bytes of the control character at text[i] (0: none there).
enum class text_form { utf8, legacy, raw };

// Returns the length of the control character that starts at i, or 0. Only UTF-8 has a two-byte
// one: C2 9B gives 2, while C2 A9 is an ordinary character and gives 0.
std::size_t control_at(const std::string &text, std::size_t i, text_form form)
{
    unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F)
        return 1;
    if (form == text_form::raw)
        return b >= 0x80 && b <= 0x9F ? 1 : 0;
    if (form == text_form::utf8 && b == 0xC2 && i + 1 < text.size()) {
        unsigned char next = static_cast<unsigned char>(text[i + 1]);
        return next >= 0x80 && next <= 0x9F ? 2 : 0;
    }
    return 0;
}

std::string escaped(const std::string &text, text_form form)
{
    std::string shown;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t n = control_at(text, i, form);
        if (n == 0) {
            shown += text[i++];
            continue;
        }
        // Each byte of a two-byte control is written on its own, so C2 9B becomes \xc2\x9b. Four
        // characters and the closing zero fill code exactly.
        for (std::size_t k = 0; k < n; k++, i++) {
            char code[5];
            std::snprintf(code, sizeof code, "\\x%02x", static_cast<unsigned char>(text[i]));
            shown += code;
        }
    }
    return shown;
}

} // namespace

std::string terminal_text(const std::string &text, bool utf8)
{
    return escaped(text, utf8 ? text_form::utf8 : text_form::legacy);
}

std::string terminal_bytes(const std::string &text) { return escaped(text, text_form::raw); }

bool has_control_characters(const std::string &text, bool utf8, bool raw)
{
    // raw wins over utf8. The loop below may step by single bytes because escaped also moves one
    // byte past whatever is no control.
    const text_form form = raw ? text_form::raw : utf8 ? text_form::utf8 : text_form::legacy;
    for (std::size_t i = 0; i < text.size(); i++)
        if (control_at(text, i, form))
            return true;
    return false;
}

std::string save_title(const cardview::block_view &first, bool utf8)
{
    if (!first.has_save_header)
        return "";
    if (utf8)
        return title_utf8(first.data + card::SAVE_TITLE, card::SAVE_TITLE_BYTES);
    return first.header.title;
}
