// Save titles as UTF-8: CP932 decoding through iconv, the full-width forms
// that stay plain ASCII, and bytes that decode to nothing.
#include "card_image.h"
#include "title_text.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// Passes the length explicitly, so zero bytes inside a case reach title_utf8 instead of ending the
// input early.
std::string utf8(const bytes &b) { return title_utf8(b.data(), b.size()); }

TEST(title_text, cp932_titles_in_utf8)
{
    // Invalid input follows two patterns. For 0x85 0x41 only the lead byte becomes U+FFFD and the
    // A survives, while 0x85 0x9F is replaced as one unit. In A 0x82 0x60 B the middle pair is a
    // full-width A, hence AAB.
    const struct {
        const char *what;
        bytes sjis;
        std::string text;
    } cases[] = {
        {"plain ASCII", {'A', 'b', ' ', '1'}, "Ab 1"},
        {"full-width letters, digits, ideographic space and punctuation as ASCII",
         {0x82, 0x60, 0x82, 0x81, 0x82, 0x4F, 0x81, 0x40, 0x81, 0x93, 0x81, 0x49}, "Aa0 %!"},
        {"hiragana and katakana", {0x82, 0xA0, 0x83, 0x41}, "\u3042\u30A2"},
        {"ー ’ 〈 〉 stay what they are", {0x81, 0x5B, 0x81, 0x66, 0x81, 0x71, 0x81, 0x72}, "\u30FC\u2019\u3008\u3009"},
        {"every full-width form of ASCII is ASCII: ＆ ＝ ＃ ＋ ， ＼ ｛",
         {'B', 'l', 'a', 'z', 'e', 0x81, 0x95, 'B', 0x81, 0x81, 0x81, 0x94, 0x81, 0x7B, 0x81, 0x43, 0x81, 0x5F, 0x81, 0x6F},
         "Blaze&B=#+,\\{"},
        {"a kanji", {0x88, 0x9F}, "\u4E9C"},
        {"half-width katakana", {0xB1, 0xDD}, "\uFF71\uFF9D"},
        {"a single byte before a pair is no pair of its own", {'A', 0x82, 0x60, 'B'}, "AAB"},
        {"ends at the first zero byte", {'A', 0, 'B'}, "A"},
        {"0x81 0x00: the zero ends the title", {'A', 0x81, 0x00, 'B'}, "A\uFFFD"},
        {"a lead byte at the very end", {'A', 0x82}, "A\uFFFD"},
        {"bytes that are no character", {0x80, 0xA0, 0xFF}, "\uFFFD\uFFFD\uFFFD"},
        {"an unassigned pair with an ASCII second byte keeps the ASCII", {0x85, 0x41, 'B'}, "\uFFFDAB"},
        {"an unassigned pair", {0x85, 0x9F}, "\uFFFD"},
        {"the whole 92 bytes without a zero", bytes(92, 'x'), std::string(92, 'x')},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(utf8(c.sjis), c.text);
    }
    for (const auto &t : cardimg::japanese_titles())
        EXPECT_EQ(utf8(t.sjis), t.utf8);
}

TEST(title_text, the_locale_decides)
{
    ASSERT_TRUE(std::setlocale(LC_CTYPE, "C"));
    EXPECT_FALSE(locale_is_utf8());
    // setlocale returns null where this locale is not installed, and the UTF-8 half is then
    // skipped rather than failed.
    if (std::setlocale(LC_CTYPE, "C.UTF-8")) {
        EXPECT_TRUE(locale_is_utf8());
    }
    // The locale belongs to the whole process, so it is put back for the tests that follow.
    std::setlocale(LC_CTYPE, "C");
}

} // namespace

namespace {

TEST(terminal_text, control_characters_become_visible_escapes_in_every_character_set)
{
    // The flag says whether the text is UTF-8. Some literals are split after \x9b because a hex
    // escape swallows every hex digit that follows, such as the 31 of 31m.
    const struct {
        std::string text;
        bool utf8;
        std::string shown;
    } cases[] = {
        {"Plain title 1", true, "Plain title 1"},
        {"\x1b]0;owned\x07", true, "\\x1b]0;owned\\x07"},
        {"\x1b[2J", false, "\\x1b[2J"},
        {"tab\there\x7f", true, "tab\\x09here\\x7f"},
        {"\xc2\x9b" "31m", true, "\\xc2\\x9b31m"},         // CSI as a C1 control in UTF-8
        {"\xc3\xa9t\xc3\xa9", true, "\xc3\xa9t\xc3\xa9"}, // é is no control
        {"\x83\x81\x83\x82", false, "\x83\x81\x83\x82"},  // Shift_JIS lead bytes are text
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(terminal_text(c.text, c.utf8), c.shown);
        // Ties the two functions together: control characters are reported exactly when
        // terminal_text changes something.
        EXPECT_EQ(has_control_characters(c.text, c.utf8), c.text != c.shown);
    }
    // The directory frame's ASCII fields: any C1 byte too.
    EXPECT_EQ(terminal_bytes("\x9b" "2JNAME\x1b"), "\\x9b2JNAME\\x1b");
    EXPECT_EQ(terminal_bytes("SLUS-00001"), "SLUS-00001");
    // The third argument makes a lone C1 byte count as a control. Without it, as in the next
    // check, such a byte passes as text, because it may be half of a Shift_JIS pair.
    EXPECT_TRUE(has_control_characters("\x9b", false, true));
    EXPECT_FALSE(has_control_characters("\x9b", false));
}

} // namespace
