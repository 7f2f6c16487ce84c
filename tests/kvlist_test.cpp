// The card lister: the first key wait, the scan with its chains, the paging
// and the printing of a record, in-process against the simulated card and
// end to end through the kvlist program with keys on standard input.
#include "adapter.h"
#include "card.h"
#include "card_image.h"
#include "lister.h"
#include "recording_port.h"
#include "run_tool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// These tests hold the lister to its exact text, by calling it in this process and by running the
// kvlist program on an image file. An in-process run of a card builds an image, puts a simulated
// card holding it on a simulated port, applies any faults, installs the port and then lets the
// lister read through bus_card into a memory stream. Both routes are compared with the same
// expected strings, so a changed output line must be changed there too, trailing blanks included.
// Fixed listings come first, then chain rules by case and the printing of one record. For random
// cards the text can't be known beforehand, so expect_sane checks general rules instead.
constexpr int BASE = 0x378;
constexpr int DELAY = 1;
const std::string ALL_KEYS(16, 'x'); // the first prompt and fifteen pages
// A string and not a char, so that it can be joined to a run of other keys. Its one byte is 27,
// the value list_card also hands out when its keys have run out.
const std::string ESC = "\x1b";

using cardimg::image;

// What kvlist prints after the settings echo for the lister card, keys
// given for every prompt.
const char *const LISTER_CARD_OUTPUT =
        "Any key to continue...\n"
        "\n"
        "Scanning Memory Card...\n"
        "\n"
        "Block  1: A 'Single Block Save' \n"
        "Block  3: A 'Three Blocks: 3-4-6' **Part 1 of 3**\n"
        "Block  4: A 'Three Blocks: 3-4-6' **Part 2 of 3**\n"
        "Block  6: A 'Three Blocks: 3-4-6' **Part 3 of 3**\n"
        "Block  5: A 'Runs Back to Block 2' **Part 1 of 2**\n"
        "Block  2: A 'Runs Back to Block 2' **Part 2 of 2**\n"
        "Block  7: A 'Broken Chain' **Part 1 of 2**\n"
        "Block  8: 'Broken Chain' Error! Part 2 missing!\n"
        "Block  8: A 'Took Over Block 8' \n"
        "Block  9: D 'Deleted Two Blocks' **Part 1 of 2**\n"
        "Block 10: D 'Deleted Two Blocks' **Part 2 of 2**\n"
        "Block 12: A 'PLAIN TITLE OF 92 BYTES, NO TERMINATOR: opqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijklm' \n"
        "Block 13: A 'Full Width Title: 32 Characters!' \n"
        "Block 14: A 'Claims Three Blocks' **Part 1 of 3**\n"
        "Block 15: A 'Claims Three Blocks' **Part 2 of 3**\n"
        "\n"
        "Any key to continue...\n"
        "\n"
        "Block 1...\n"
        "\n"
        "Name:         'Single Block Save'\n"
        "Filename:     'ONEBLOCK'\n"
        "Product Code: 'SCES-00101'\n"
        "Territory:    European\n"
        "Status:       OK\n"
        "Blocks Used:  1\n"
        "Bytes Used:   8192\n"
        "Link Type:    First\n"
        "Next Block:   None\n"
        "Icon:         1 frame\n"
        "\n"
        "Any key to continue...\n"
        "\n"
        "Block 2...\n"
        "\n"
        "Name:         ''\n"
        "Filename:     'BACKWARD'\n"
        "Product Code: 'SLPS-00502'\n"
        "Territory:    Japanese\n"
        "Status:       OK\n"
        "Blocks Used:  0\n"
        "Bytes Used:   0\n"
        "Link Type:    Last\n"
        "Next Block:   None\n"
        "Icon:         Invalid\n"
        "\n"
        "Any key to continue...\n"
        "\n"
        "Block 3...\n"
        "\n"
        "Name:         'Three Blocks: 3-4-6'\n"
        "Filename:     'THREE003'\n"
        "Product Code: 'SLUS-00303'\n"
        "Territory:    American\n"
        "Status:       OK\n"
        "Blocks Used:  3\n"
        "Bytes Used:   24576\n"
        "Link Type:    First\n"
        "Next Block:   4\n"
        "Icon:         1 frame\n"
        "\n"
        "Any key to continue...\n"
        "\n"
        "Block 4...\n"
        "\n"
        "Name:         ''\n"
        "Filename:     'THREE003'\n"
        "Product Code: 'SLUS-00303'\n"
        "Territory:    American\n"
        "Status:       OK\n"
        "Blocks Used:  0\n"
        "Bytes Used:   0\n"
        "Link Type:    Middle\n"
        "Next Block:   6\n"
        "Icon:         Invalid\n"
        "\n"
        "Any key to continue...\n"
        "\n"
        "Block 5...\n"
        "\n"
        "Name:         'Runs Back to Block 2'\n"
        "Filename:     'BACKWARD'\n"
        "Product Code: 'SLPS-00502'\n"
        "Territory:    Japanese\n"
        "Status:       OK\n"
        "Blocks Used:  2\n"
        "Bytes Used:   16384\n"
        "Link Type:    First\n"
        "Next Block:   2\n"
        "Icon:         2 frames\n"
        "\n"
        "Any key to continue...\n"
        "\n"
        "Block 6...\n"
        "\n"
        "Name:         ''\n"
        "Filename:     'THREE003'\n"
        "Product Code: 'SLUS-00303'\n"
        "Territory:    American\n"
        "Status:       OK\n"
        "Blocks Used:  0\n"
        "Bytes Used:   0\n"
        "Link Type:    Last\n"
        "Next Block:   None\n"
        "Icon:         Invalid\n"
        "\n"
        "Any key to continue...\n"
        "\n"
        "Block 7...\n"
        "\n"
        "Name:         'Broken Chain'\n"
        "Filename:     'BROKEN07'\n"
        "Product Code: 'SLES-00708'\n"
        "Territory:    European\n"
        "Status:       OK\n"
        "Blocks Used:  2\n"
        "Bytes Used:   16384\n"
        "Link Type:    First\n"
        "Next Block:   8\n"
        "Icon:         1 frame\n"
        "\n"
        "Any key to continue...\n"
        "\n"
        "Block 8...\n"
        "\n"
        "Name:         'Took Over Block 8'\n"
        "Filename:     'TAKEOVER'\n"
        "Product Code: 'SLES-00800'\n"
        "Territory:    European\n"
        "Status:       OK\n"
        "Blocks Used:  1\n"
        "Bytes Used:   8192\n"
        "Link Type:    First\n"
        "Next Block:   None\n"
        "Icon:         Invalid\n"
        "\n"
        "Any key to continue...\n"
        "\n"
        "Block 9...\n"
        "\n"
        "Name:         'Deleted Two Blocks'\n"
        "Filename:     'DELETED9'\n"
        "Product Code: 'SLUS-00910'\n"
        "Territory:    American\n"
        "Status:       Deleted\n"
        "Blocks Used:  2\n"
        "Bytes Used:   16384\n"
        "Link Type:    First\n"
        "Next Block:   10\n"
        "Icon:         1 frame\n"
        "\n"
        "Any key to continue...\n"
        "\n"
        "Block 10...\n"
        "\n"
        "Name:         ''\n"
        "Filename:     'DELETED9'\n"
        "Product Code: 'SLUS-00910'\n"
        "Territory:    American\n"
        "Status:       Deleted\n"
        "Blocks Used:  0\n"
        "Bytes Used:   0\n"
        "Link Type:    Last\n"
        "Next Block:   None\n"
        "Icon:         Invalid\n"
        "\n"
        "Any key to continue...\n"
        "\n"
        "Block 11...\n"
        "\n"
        "Name:         ''\n"
        "Filename:     'STALE011'\n"
        "Product Code: 'SLUS-01111'\n"
        "Territory:    Unknown\n"
        "Status:       OK\n"
        "Blocks Used:  0\n"
        "Bytes Used:   24576\n"
        "Link Type:    Middle\n"
        "Next Block:   None\n"
        "Icon:         Invalid\n"
        "\n"
        "Any key to continue...\n"
        "\n"
        "Block 12...\n"
        "\n"
        "Name:         'PLAIN TITLE OF 92 BYTES, NO TERMINATOR: opqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijklm'\n"
        "Filename:     'ASCII012'\n"
        "Product Code: 'SLUS-01212'\n"
        "Territory:    American\n"
        "Status:       OK\n"
        "Blocks Used:  1\n"
        "Bytes Used:   8192\n"
        "Link Type:    First\n"
        "Next Block:   None\n"
        "Icon:         0 frame\n"
        "\n"
        "Any key to continue...\n"
        "\n"
        "Block 13...\n"
        "\n"
        "Name:         'Full Width Title: 32 Characters!'\n"
        "Filename:     'FULL0013'\n"
        "Product Code: 'SLPM-01313'\n"
        "Territory:    Japanese\n"
        "Status:       OK\n"
        "Blocks Used:  1\n"
        "Bytes Used:   8192\n"
        "Link Type:    First\n"
        "Next Block:   None\n"
        "Icon:         3 frames\n"
        "\n"
        "Any key to continue...\n"
        "\n"
        "Block 14...\n"
        "\n"
        "Name:         'Claims Three Blocks'\n"
        "Filename:     'CLAIMS14'\n"
        "Product Code: 'SCUS-01415'\n"
        "Territory:    American\n"
        "Status:       OK\n"
        "Blocks Used:  3\n"
        "Bytes Used:   16384\n"
        "Link Type:    First\n"
        "Next Block:   15\n"
        "Icon:         1 frame\n"
        "\n"
        "Any key to continue...\n"
        "\n"
        "Block 15...\n"
        "\n"
        "Name:         ''\n"
        "Filename:     'CLAIMS14'\n"
        "Product Code: 'SCUS-01415'\n"
        "Territory:    American\n"
        "Status:       OK\n"
        "Blocks Used:  0\n"
        "Bytes Used:   0\n"
        "Link Type:    Last\n"
        "Next Block:   None\n"
        "Icon:         Invalid\n"
    ;

// The demo card's scan lines from block 5 on.
const std::string DEMO_SCAN_FROM_5 = "Block  5: D 'Deleted Save (old)' \n"
                                     "Block  6: A 'Chapter 2 - 100% [Hard]' **Part 1 of 2**\n"
                                     "Block  7: A 'Chapter 2 - 100% [Hard]' **Part 2 of 2**\n"
                                     "Block  8: A 'ABCDEFGHIJKLMNOPQRSTUVWXYZ012345' \n"
                                     "Block  9: D '' \nBlock 10: D '' \nBlock 11: D '' \nBlock 12: D '' \n"
                                     "Block 13: D '' \nBlock 14: D '' \nBlock 15: D '' \n";

// The whole output of a run that stops at the first wait. The blank line belongs to the prompt and
// is printed even when the answer is Escape.
const char *const FIRST_PROMPT = "Any key to continue...\n\n";
// The start of any run that gets past the first wait. It ends just before the first block line, so
// a test can append its expected scan lines to it directly.
const char *const SCANNING = "Any key to continue...\n\nScanning Memory Card...\n\n";

// The result of one in-process run. list_card leaves the table empty, because lister_run gives
// none back, and scan_card leaves accesses at 0, so a test must read just the fields its helper
// fills.
struct listing {
    std::string out;
    // -1 is neither of the two results, 0 and 1, so a status that was not set can't pass for one.
    int status = -1;
    uint64_t accesses = 0;      // port accesses made during the run
    unsigned long frames = 0;   // frames the card sent whole
    lister_table table = {};
};

// Runs the lister's job in-process on a card holding `img`; keys are taken
// from `keys` in order and read as Escape once they run out.
listing list_card(const image &img, const std::string &keys,
                  const std::function<void(sim_card &)> &setup = nullptr)
{
    // The adapter is declared before the port that refers to it. Locals are destroyed in reverse
    // order, so the adapter and its card outlive both the installed port and the bus_card.
    sim_adapter adapter{BASE};
    // The pair 1, 1 places the card and must match the pair given to bus_card below; with another
    // pair the lister would ask at a place where no card was put. The reference is kept because
    // the setup hook and the frame count both need the card itself.
    sim_card &card = adapter.emplace<sim_card>(1, 1, img);
    if (setup)
        setup(card);
    // Installed after the setup hook, so the faults are in place before the first port access can
    // happen.
    installed_port installed{adapter};
    char *buf = nullptr;
    std::size_t len = 0;
    // open_memstream allocates the buffer itself and sets buf and len when the stream is flushed
    // or closed. That is why the text is taken after fclose, and why the buffer is then given to
    // free.
    std::FILE *out = open_memstream(&buf, &len);
    std::size_t next = 0;
    listing l;
    bus_card on_bus(BASE, 1, 1, DELAY);
    // The callback returns the key as an unsigned char widened to int, so byte 0xFF arrives as 255
    // and not as -1, which could be taken for end of input. Once the keys run out it returns 27,
    // so a lister that asks too often stops instead of waiting for ever.
    l.status = lister_run(out, on_bus,
                          [&] { return next < keys.size() ? static_cast<unsigned char>(keys[next++]) : 27; });
    std::fclose(out);
    l.out.assign(buf, len);
    std::free(buf);
    // Read after the run. Building the bus_card lies within the count too, so the test that
    // expects 0 would also notice an access made by its construction.
    l.accesses = adapter.now();
    l.frames = card.reads_served;
    return l;
}

// The scan alone, with the table it leaves.
listing scan_card(const image &img, const std::function<void(sim_card &)> &setup = nullptr)
{
    sim_adapter adapter{BASE};
    sim_card &card = adapter.emplace<sim_card>(1, 1, img);
    if (setup)
        setup(card);
    installed_port installed{adapter};
    char *buf = nullptr;
    std::size_t len = 0;
    std::FILE *out = open_memstream(&buf, &len);
    listing l;
    bus_card on_bus(BASE, 1, 1, DELAY);
    // lister_scan reports success as true. It is turned into 0 or 1 here so that the chain cases
    // can state a status in the same terms as a full run. No key is asked for on this path, so no
    // key string is needed.
    l.status = lister_scan(out, on_bus, l.table) ? 0 : 1;
    std::fclose(out);
    l.out.assign(buf, len);
    std::free(buf);
    l.frames = card.reads_served;
    return l;
}

// Runs the kvlist program on a card image file in a fresh directory, in
// the C locale unless told otherwise.
tool_result run_kvlist(const image &img, const std::string &keys, const std::string &card_options = "",
                       const std::string &locale = "C")
{
    // The directory has to last until the program has ended, since the card file lies in it. The
    // return expression below is evaluated before this local is destroyed, so it does.
    temp_dir dir;
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and can't be used
    // in a function that returns a result.
    EXPECT_TRUE(cardimg::write_file(dir.file("card.mcr"), img));
    // card_options is appended straight after the file name, so a caller's text must begin with
    // its own comma, as in ",fail-read=3".
    tool_invocation inv = on_sim("kvlist", "card@1A=" + dir.file("card.mcr") + card_options, dir.path());
    // LC_ALL overrides the other locale variables, so the settings of the machine running the
    // tests can't change how titles are shown.
    inv.env.push_back("LC_ALL=" + locale);
    // Once these bytes are used up the program meets end of input, which the first prompt treats
    // like Escape.
    inv.input = keys;
    inv.timeout_seconds = 60;
    return run_tool(inv);
}

// Splits at newlines and drops them. "a\n\nb\n" gives "a", "" and "b": blank lines are kept, while
// the final newline adds no empty line. Text without a final newline gives the same result, so
// callers that care about it must compare the whole text as well.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::size_t start = 0, nl;
    while ((nl = text.find('\n', start)) != std::string::npos) {
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    // What is left after the last newline, if there is anything. For text ending in a newline,
    // start equals the size here and nothing is added.
    if (start < text.size())
        lines.push_back(text.substr(start));
    return lines;
}

// compare clips the range to the length of s, so an s shorter than the prefix simply compares
// unequal and needs no size check.
bool starts_with(const std::string &s, const std::string &prefix) { return s.compare(0, prefix.size(), prefix) == 0; }
// Here the size check has to come first. With a suffix longer than s the unsigned subtraction
// would wrap round, and compare would throw for a position past the end.
bool ends_with(const std::string &s, const std::string &suffix)
{
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// --- end to end through the program ------------------------------------------

TEST(kvlist_program, lists_and_pages_the_lister_card_line_for_line)
{
    tool_result r = run_kvlist(cardimg::lister_demo(), ALL_KEYS);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // Compared line by line first, so that a failure names the first differing line instead of
    // dumping two long texts. The loop runs to the longer of the two, with "<end>" standing for a
    // line that one side lacks.
    std::vector<std::string> got = lines_of(after_echo(r.out)), want = lines_of(LISTER_CARD_OUTPUT);
    for (std::size_t i = 0; i < std::max(got.size(), want.size()); i++)
        ASSERT_EQ(i < got.size() ? got[i] : "<end>", i < want.size() ? want[i] : "<end>") << "line " << i + 1;
    // The line comparison can't see whether the last newline is there, so the texts are compared
    // once more as a whole.
    EXPECT_EQ(after_echo(r.out), LISTER_CARD_OUTPUT);
}

// A directory frame and a save header frame that fail once each are read
// again: the listing is the same, with one line at its end.
TEST(kvlist_program, frames_that_fail_once_are_read_again)
{
    // Frame 3 is the directory frame of block 3, and frame 192 is 3 * 64, the first frame of block
    // 3 and so its save header. Block 3 starts the three-block save, so the listing needs both.
    // Each fails once, which makes the 2 in the closing line.
    tool_result r = run_kvlist(cardimg::lister_demo(), ALL_KEYS, ",fail-read-once=3,fail-read-once=192");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(after_echo(r.out), std::string(LISTER_CARD_OUTPUT) + "2 frames retried.\n");
}

TEST(kvlist_program, lists_the_demo_card)
{
    tool_result r = run_kvlist(cardimg::demo(), ALL_KEYS);
    EXPECT_EQ(r.status, 0);
    std::string out = after_echo(r.out);
    // The expected text runs on past the scan to the heading of block 1, which proves that the
    // scan has no further line and that paging begins right after it.
    const std::string scan = "Any key to continue...\n\n"
                             "Scanning Memory Card...\n\n"
                             "Block  1: A 'MEMORY CARD DEMO' \n"
                             "Block  2: A 'Three Block Save: Lap 3' **Part 1 of 3**\n"
                             "Block  3: A 'Three Block Save: Lap 3' **Part 2 of 3**\n"
                             "Block  4: A 'Three Block Save: Lap 3' **Part 3 of 3**\n" +
                             DEMO_SCAN_FROM_5 +
                             "\nAny key to continue...\n\nBlock 1...\n\n";
    EXPECT_EQ(out.substr(0, scan.size()), scan);
    // The page of a free block: still ten lines, with empty texts, zero counts and the status
    // Deleted. As the end of the output it also shows that no prompt follows block 15.
    EXPECT_TRUE(ends_with(out, "Block 15...\n\n"
                               "Name:         ''\n"
                               "Filename:     ''\n"
                               "Product Code: ''\n"
                               "Territory:    Unknown\n"
                               "Status:       Deleted\n"
                               "Blocks Used:  0\n"
                               "Bytes Used:   0\n"
                               "Link Type:    None\n"
                               "Next Block:   None\n"
                               "Icon:         Invalid\n"))
        << out;
}

TEST(kvlist_program, escape_or_no_input_at_the_first_prompt_reads_nothing)
{
    // The card header frame fails to read, so any frame read would show as
    // a read error of block 1.
    for (const std::string &keys : {ESC, std::string()}) {
        // The empty string can't be seen in a failure message, so each input gets a name in the
        // trace.
        SCOPED_TRACE(keys.empty() ? "end of input" : "Escape");
        tool_result r = run_kvlist(cardimg::demo(), keys, ",fail-read=0");
        // Leaving at the prompt counts as success and not as a failed run, even though no block
        // was listed.
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(after_echo(r.out), FIRST_PROMPT);
    }
}

// A card header frame that fails its checks was still read: every block
// is listed as damaged with the reason, and every block is paged with what
// its own frames hold. A header frame that cannot be read is the card not
// answering.
TEST(kvlist_program, a_wrong_header_frame_lists_every_block_damaged)
{
    image bad_end = cardimg::demo();
    // The frame is otherwise as it was, so the last byte, 0x0F in place of 0x0E, is the one thing
    // wrong with it.
    cardimg::frame(bad_end, 0)[127] = 0x0F;
    image bad_letters = cardimg::demo();
    // Small letters keep the XOR of the two bytes: 0x6D with 0x63 gives 0x0E, just as 0x4D with
    // 0x43 does for 'M' and 'C'. The frame can therefore still end with 0x0E, and the letters
    // alone are at fault.
    cardimg::frame(bad_letters, 0)[0] = 'm';
    cardimg::frame(bad_letters, 0)[1] = 'c';
    cardimg::seal(bad_letters, 0);
    image not_zero = cardimg::demo();
    // This frame is not sealed again. Its letters and its last byte stay right, so the reason has
    // to come from the check for zeros and not from the one for the ending.
    cardimg::frame(not_zero, 0)[100] = 0x20;
    // Such a frame very likely breaks the other header rules too. The expected reason names the
    // letters, so they have to be the first thing checked.
    image random_bytes = cardimg::random(7);
    random_bytes[0] = 'x'; // neither 'M' nor 'C', whatever the seed gave
    random_bytes[1] = 'x';
    const struct {
        const char *what;
        image img;
        const char *reason;
    } cases[] = {
        {"byte 127 wrong", bad_end, "the card header frame does not end with 0x0E"},
        {"neither 'M' nor 'C'", bad_letters, "the card header frame does not begin with 'M' 'C'"},
        {"a non-zero byte", not_zero, "the card header frame holds other bytes than zeros"},
        {"random bytes", random_bytes, "the card header frame does not begin with 'M' 'C'"},
    };
    // Each case must exit with 0, give the same reason for blocks 1 to 15 in the scan and repeat
    // it on the pages.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        tool_result r = run_kvlist(c.img, ALL_KEYS);
        EXPECT_EQ(r.status, 0);
        std::string out = after_echo(r.out);
        std::string scan = SCANNING;
        for (int b = 1; b <= 15; b++)
            scan += "Block " + std::string(b < 10 ? " " : "") + std::to_string(b) + ": **Damaged: " + c.reason + "**\n";
        EXPECT_EQ(out.substr(0, scan.size()), scan);
        std::size_t pages = 0;
        // Pages are counted by their last line. The scan lines are not caught, since they have one
        // space after "Damaged:" and end in "**". Moving on by one character after a hit is enough
        // to keep the same hit from being found twice.
        for (std::size_t at = 0; (at = out.find(std::string("Damaged:      ") + c.reason + "\n", at)) != std::string::npos; at++)
            pages++;
        EXPECT_EQ(pages, 15u);
    }
    image demo = cardimg::demo();
    // A damaged header frame must not hide what the blocks hold, so the page of block 2 still has
    // to show its title and file name.
    std::string out = after_echo(run_kvlist(bad_end, ALL_KEYS).out);
    EXPECT_THAT(out, HasSubstr("Block 2...\n\nName:         'Three Block Save: Lap 3'\nFilename:     'RACER003'\n"));

    // The same frame as in the cases above, but now it can't be read at all. The run ends with
    // status 1 at block 1, before any page, where a frame that was read and found wrong gives
    // status 0.
    tool_result r = run_kvlist(cardimg::demo(), ALL_KEYS, ",fail-read=0");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(after_echo(r.out), std::string(SCANNING) + "Block  1: **Read Error!**\n");
}

TEST(kvlist_program, no_card_is_a_read_error_of_block_1)
{
    temp_dir dir;
    // Built by hand because run_kvlist always attaches a card; the empty text attaches none. The
    // output has to be the same as for a card whose header frame can't be read.
    tool_invocation inv = on_sim("kvlist", "", dir.path());
    inv.input = ALL_KEYS;
    tool_result r = run_tool(inv);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(after_echo(r.out), std::string(SCANNING) + "Block  1: **Read Error!**\n");
}

// A frame that was read but fails its checks is no read error: the block
// is listed as damaged, a chain stops there, and the scan and the paging
// go on. A frame that cannot be read still ends the run.
TEST(kvlist_program, damaged_blocks_are_listed_past_and_read_errors_end_the_run)
{
    image part = cardimg::demo();
    // Frame 3 is still readable, so this is damage and not a read error.
    cardimg::break_checksum(part, 3); // part 2 of the save in 2, 3, 4
    tool_result r = run_kvlist(part, ALL_KEYS);
    EXPECT_EQ(r.status, 0);
    std::string out = after_echo(r.out);
    // The text is cut at the blank line before the second prompt; the first prompt has no newline
    // in front of it and can't match. Block 4 has no line at all: the chain stopped at block 3,
    // and an intact last block that no chain reached is passed over without a word.
    EXPECT_EQ(out.substr(0, out.find("\nAny key")), std::string(SCANNING) +
                                     "Block  1: A 'MEMORY CARD DEMO' \n"
                                     "Block  2: A 'Three Block Save: Lap 3' **Part 1 of 3**\n"
                                     "Block  3: 'Three Block Save: Lap 3' **Part 2 Damaged: the directory frame's checksum is wrong**\n" +
                                     DEMO_SCAN_FROM_5);
    // The page still shows the fields of the damaged frame, because a wrong checksum doesn't stop
    // them from being read. The reason follows as an eleventh line.
    EXPECT_THAT(out, HasSubstr("Block 3...\n\nName:         ''\nFilename:     'RACER003'\nProduct Code: 'SLUS-00123'\n"
                               "Territory:    American\nStatus:       OK\nBlocks Used:  0\nBytes Used:   0\n"
                               "Link Type:    Middle\nNext Block:   4\nIcon:         Invalid\n"
                               "Damaged:      the directory frame's checksum is wrong\n"));

    // Here the damage is in a block that belongs to no chain, so the line has neither a title nor
    // a part number, and the save before it is listed in full.
    r = run_kvlist(cardimg::bad_checksum(), ALL_KEYS);
    EXPECT_EQ(r.status, 0);
    out = after_echo(r.out);
    EXPECT_EQ(out.substr(0, out.find("Block  6")), std::string(SCANNING) +
                                     "Block  1: A 'MEMORY CARD DEMO' \n"
                                     "Block  2: A 'Three Block Save: Lap 3' **Part 1 of 3**\n"
                                     "Block  3: A 'Three Block Save: Lap 3' **Part 2 of 3**\n"
                                     "Block  4: A 'Three Block Save: Lap 3' **Part 3 of 3**\n"
                                     "Block  5: **Damaged: the directory frame's checksum is wrong**\n");
    EXPECT_THAT(out, HasSubstr("Block 15...\n"));

    // The same frame as in the first case, now unreadable. The chain stops at the same part, but
    // the run stops with it: status 1, no line for block 5 or later, and no paging.
    r = run_kvlist(cardimg::demo(), ALL_KEYS, ",fail-read=3");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(after_echo(r.out), std::string(SCANNING) +
                                     "Block  1: A 'MEMORY CARD DEMO' \n"
                                     "Block  2: A 'Three Block Save: Lap 3' **Part 1 of 3**\n"
                                     "Block  3: 'Three Block Save: Lap 3' **Part 2 Read Error!**\n");
}

// The library's plain title of a block, as the C locale shows it.
std::string plain_title(const image &img, int block)
{
    sim_adapter adapter{BASE};
    adapter.emplace<sim_card>(1, 1, img);
    installed_port installed{adapter};
    // Asks the library directly, without the lister, so the expected text has its own source. The
    // title is copied into the returned string before the adapter and the card are destroyed.
    return psx_mcb_read_info(BASE, 1, 1, DELAY, block)->title;
}

// Cards modelled on two real ones: every save is listed and paged past the
// damaged blocks, with the Japanese titles readable in a UTF-8 locale and
// byte for byte as the library converts them in the C locale.
TEST(kvlist_program, real_cards_are_listed_past_their_damaged_blocks)
{
    const auto &jp = cardimg::japanese_titles();
    const image relinked = cardimg::relinked(), lost = cardimg::lost_header();
    const std::string free_blocks_9 = "Block  9: D '' \nBlock 10: D '' \nBlock 11: D '' \n";
    const std::string free_blocks_12 = "Block 12: D '' \nBlock 13: D '' \nBlock 14: D '' \nBlock 15: D '' \n";
    const std::string bad_sum = "the directory frame's checksum is wrong";
    // Takes the three titles as parameters, since they are what differs between the locales. Block
    // 4 gets a line of its own here because its own frame is damaged, unlike an intact block that
    // no chain reached. The chain from block 2 had already ended at block 3.
    auto relinked_scan = [&](const std::string &t2, const std::string &t5, const std::string &t7) {
        return std::string(SCANNING) + "Block  1: A 'Memory Card Manager' \n" + "Block  2: A '" + t2 +
               "' **Part 1 of 3**\n" + "Block  3: '" + t2 + "' **Part 2 Damaged: " + bad_sum + "**\n" +
               "Block  4: **Damaged: " + bad_sum + "**\n" + "Block  5: A '" + t5 + "' **Part 1 of 2**\n" +
               "Block  6: A '" + t5 + "' **Part 2 of 2**\n" + "Block  7: A '" + t7 + "' \n" +
               "Block  8: A 'FF8 DISC2' \n" + free_blocks_9 + free_blocks_12;
    };
    // There is no line for block 6. Its page is reached through the link of block 5, but without a
    // save header in block 5 that chain is not followed, and block 6 doesn't start a save itself.
    auto lost_scan = [&](const std::string &t1, const std::string &t7, const std::string &t11) {
        return std::string(SCANNING) + "Block  1: A '" + t1 + "' **Part 1 of 2**\n" + "Block  2: A '" + t1 +
               "' **Part 2 of 2**\n" + "Block  3: A 'Third' \n" + "Block  4: A 'Fourth' \n" +
               "Block  5: **Damaged: the first block has no save header**\n" + "Block  7: A '" + t7 + "' \n" +
               "Block  8: A 'Eight to Ten' **Part 1 of 3**\n" + "Block  9: A 'Eight to Ten' **Part 2 of 3**\n" +
               "Block 10: A 'Eight to Ten' **Part 3 of 3**\n" + "Block 11: A '" + t11 + "' \n" + free_blocks_12;
    };
    // The UTF-8 cases expect the known titles. The C cases expect what the library makes of the
    // same bytes, so they follow the library if its conversion changes.
    const struct {
        const char *what;
        image img;
        std::string locale, scan;
    } cases[] = {
        {"relinked, UTF-8", relinked, "C.UTF-8", relinked_scan(jp[0].utf8, jp[1].utf8, jp[2].utf8)},
        {"relinked, C", relinked, "C",
         relinked_scan(plain_title(relinked, 2), plain_title(relinked, 5), plain_title(relinked, 7))},
        {"lost header, UTF-8", lost, "C.UTF-8", lost_scan(jp[1].utf8, jp[0].utf8, jp[2].utf8)},
        {"lost header, C", lost, "C", lost_scan(plain_title(lost, 1), plain_title(lost, 7), plain_title(lost, 11))},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        tool_result r = run_kvlist(c.img, ALL_KEYS, "", c.locale);
        EXPECT_EQ(r.status, 0);
        std::string out = after_echo(r.out);
        // Cut at the prompt after the scan, so this compares the scan alone. The check below makes
        // sure that paging then went through to block 15 in spite of the damage.
        EXPECT_EQ(out.substr(0, out.find("\nAny key")), c.scan);
        EXPECT_THAT(out, HasSubstr("Block 15...\n")) << "paged to the end";
    }
    // The C locale shows what the library's conversion makes of a Japanese
    // title: '?' for every character it does not know.
    EXPECT_EQ(plain_title(relinked, 5), "?????????? DAY12");

    // The page of a damaged block shows what could be read.
    std::string out = after_echo(run_kvlist(lost, ALL_KEYS, "", "C.UTF-8").out);
    // The directory frame was readable, so the names, the size and the next block are shown. What
    // the save header would have supplied stays empty, 0 or Invalid.
    EXPECT_THAT(out, HasSubstr("Block 5...\n\nName:         ''\nFilename:     'LOSTHEAD'\nProduct Code: 'SLPS-00556'\n"
                               "Territory:    Japanese\nStatus:       Deleted\nBlocks Used:  0\nBytes Used:   16384\n"
                               "Link Type:    First\nNext Block:   6\nIcon:         Invalid\n"
                               "Damaged:      the first block has no save header\n"));
    // A block after the damaged one is paged with its title intact, so the damage doesn't spill
    // over into the next record.
    EXPECT_THAT(out, HasSubstr("Block 7...\n\nName:         '" + std::string(jp[0].utf8) + "'\n"));
}

// Plain titles read the same in both locales but for the one the library
// must cut to 91 characters, which UTF-8 shows whole.
TEST(kvlist_program, plain_titles_read_the_same_in_a_utf8_locale)
{
    tool_result r = run_kvlist(cardimg::lister_demo(), ALL_KEYS, "", "C.UTF-8");
    EXPECT_EQ(r.status, 0);
    std::string want = LISTER_CARD_OUTPUT;
    // The end of the title that is cut at 91 characters, with its closing quote. The quote
    // matters: the alphabet also runs through the middle of the title, where "m" is followed by
    // "n" and must not match.
    const std::string cut = "abcdefghijklm'";
    // The expected text is made by putting the 92nd character, "n", in front of the quote. The
    // pattern is 14 characters long, so the insertion point is 13 past the hit. It is found twice,
    // in the scan line and on the page of block 12, and the step of 15 skips the text just
    // lengthened.
    for (std::size_t at = 0; (at = want.find(cut, at)) != std::string::npos; at += cut.size() + 1)
        want.insert(at + cut.size() - 1, "n");
    EXPECT_EQ(after_echo(r.out), want);
}

TEST(kvlist_program, escape_while_paging_ends_after_the_block_before)
{
    // Six keys answer the first prompt and the prompts before blocks 1 to 5, so Escape meets the
    // prompt before block 6. The nine keys after it must have no effect.
    tool_result r = run_kvlist(cardimg::lister_demo(), std::string(6, 'x') + ESC + "xxxxxxxxx");
    EXPECT_EQ(r.status, 0);
    std::string want = LISTER_CARD_OUTPUT;
    // The three dots single out the page heading; the scan line of that block reads "Block  6:"
    // and can't match.
    want = want.substr(0, want.find("Block 6...")); // up to the prompt before block 6
    EXPECT_EQ(after_echo(r.out), want);
}

// --- the lister in-process -------------------------------------------------

TEST(kvlist_run, same_output_as_the_program)
{
    // Sets the two routes against one text, so that the in-process tests below also speak for the
    // program.
    listing l = list_card(cardimg::lister_demo(), ALL_KEYS);
    EXPECT_EQ(l.status, 0);
    EXPECT_EQ(l.out, LISTER_CARD_OUTPUT);
}

TEST(kvlist_run, escape_at_the_first_prompt_touches_no_port)
{
    listing l = list_card(cardimg::demo(), ESC);
    EXPECT_EQ(l.status, 0);
    EXPECT_EQ(l.out, FIRST_PROMPT);
    // The output alone couldn't show a quiet read of the card; the access count can.
    EXPECT_EQ(l.accesses, 0u);
}

TEST(kvlist_run, escape_at_each_prompt_while_paging)
{
    const std::string full = LISTER_CARD_OUTPUT;
    // For b = 1 the keys are one "x" and Escape, so the scan is complete and no block is paged.
    // For b = 15 just the last page is missing.
    for (int b = 1; b <= 15; b++) {
        SCOPED_TRACE(b);
        // Keys for the first prompt and blocks 1..b-1, then Escape before block b.
        listing l = list_card(cardimg::lister_demo(), std::string(static_cast<std::size_t>(b), 'x') + ESC);
        EXPECT_EQ(l.status, 0);
        // The expected text is what stands before the heading of block b in the full output. The
        // dots after the number keep "Block 1..." from matching the heading of block 10.
        std::string want = full.substr(0, full.find("Block " + std::to_string(b) + "...\n"));
        EXPECT_EQ(l.out, want);
        EXPECT_TRUE(ends_with(l.out, "\nAny key to continue...\n\n"));
    }
    // No prompt after block 15: a sixteenth page key is never asked for.
    listing l = list_card(cardimg::lister_demo(), ALL_KEYS + ESC);
    EXPECT_EQ(l.out, full);
}

TEST(kvlist_run, any_byte_but_escape_goes_on)
{
    std::string keys;
    // Sixteen values, one for each prompt, so each of them has to let the run go on. Among them
    // are zero, the usual control keys, both neighbours of Escape and values above 127, which
    // would go wrong if a key were handled as a signed char.
    for (int k : {0, 13, 10, 32, 0x1A, 0x1C, 0xFF, 0x71, 3, 0x7F, 0x9B, 0xE0, 0x1B - 1, 0x1B + 1, 0x6E, 0x59})
        keys += static_cast<char>(k);
    listing l = list_card(cardimg::lister_demo(), keys);
    EXPECT_EQ(l.status, 0);
    EXPECT_EQ(l.out, LISTER_CARD_OUTPUT);
}

// --- chain rules --------------------------------------------------------------

struct chain_case {
    // Names the case in the failure trace.
    const char *what;
    std::function<void(image &)> build; // on a formatted card
    std::vector<std::string> lines;     // the scan's lines; free blocks named nowhere here are left out
    // 0 for a scan that got to the end, damage included, and 1 for one that a read error cut
    // short.
    int status = 0;
    // Sets faults on the card once the image is in it. Since it comes after status, a case that
    // gives it has to give the status as well.
    std::function<void(sim_card &)> setup = nullptr;
};

// The scan line of a free block. The number is padded to two places and the blank at the end is
// part of the line; the text is 15 characters long for any block of a card, well within the
// buffer.
std::string free_line(int block)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "Block %2d: D '' ", block);
    return buf;
}

// The blocks are given in chain order, first part first, and not sorted: {5, 2} is a save that
// starts in block 5 and goes on in block 2. The other fields keep their defaults.
cardimg::save save_of(std::vector<int> blocks, const char *title)
{
    cardimg::save s;
    s.blocks = std::move(blocks);
    s.title = title;
    return s;
}

TEST(kvlist_chains, scan_by_case)
{
    using namespace cardimg;
    // The lines for the loop 5, 6, 7, 6, 7 and so on. Part 1 is block 5; from then on an even part
    // is block 6 and an odd one block 7, so part 255 is block 7.
    std::vector<std::string> middle_loop = {"Block  5: A 'M' **Part 1 of 255**"};
    for (int p = 2; p <= 255; p++)
        middle_loop.push_back(std::string(p % 2 ? "Block  7" : "Block  6") + ": A 'M' **Part " + std::to_string(p) +
                              " of 255**");
    // Blocks are numbered from 1 in save_of and in the output, but a stored link counts from 0: a
    // link of 4 leads to block 5, and 14 is the highest that still names a block.
    const chain_case cases[] = {
        {"three-block save 2, 3, 4", [](image &i) { add_save(i, save_of({2, 3, 4}, "T")); },
         {"Block  2: A 'T' **Part 1 of 3**", "Block  3: A 'T' **Part 2 of 3**", "Block  4: A 'T' **Part 3 of 3**"}},
        {"chain to a lower block", [](image &i) { add_save(i, save_of({5, 2}, "Back")); },
         {"Block  5: A 'Back' **Part 1 of 2**", "Block  2: A 'Back' **Part 2 of 2**"}},
        {"chain over a save between", [](image &i) {
             // The outer chain is followed to its end before the scan goes on to block 3, so block
             // 4 is listed ahead of block 3 and not a second time afterwards.
             add_save(i, save_of({2, 4}, "Outer"));
             add_save(i, save_of({3}, "Inner"));
         },
         {"Block  2: A 'Outer' **Part 1 of 2**", "Block  4: A 'Outer' **Part 2 of 2**", "Block  3: A 'Inner' "}},
        {"broken chain, the first block further on", [](image &i) {
             add_save(i, save_of({3, 6}, "Two"));
             // Written after the first save, so it takes block 6 away from it. The chain meets a
             // first block where it wants a later part and reports the part as missing; the scan
             // then reaches block 6 and lists it under its own title.
             add_save(i, save_of({6}, "Other"));
         },
         {"Block  3: A 'Two' **Part 1 of 2**", "Block  6: 'Two' Error! Part 2 missing!", "Block  6: A 'Other' "}},
        {"broken chain, the first block before", [](image &i) {
             // The reverse order: block 3 has already been listed when the chain of block 6
             // arrives there. The error still has to be reported, and block 3 gets no second
             // listing of its own.
             add_save(i, save_of({6, 3}, "Two"));
             add_save(i, save_of({3}, "Other"));
         },
         {"Block  3: A 'Other' ", "Block  6: A 'Two' **Part 1 of 2**", "Block  3: 'Two' Error! Part 2 missing!"}},
        {"broken chain into a free block", [](image &i) {
             add_save(i, save_of({4, 5}, "F"));
             // A default entry makes the block free again. The block appears twice, once as the
             // missing part and once as the free block that the scan finds later.
             set_entry(i, 5, entry{});
         },
         {"Block  4: A 'F' **Part 1 of 2**", "Block  5: 'F' Error! Part 2 missing!", free_line(5)}},
        {"a middle block that no chain reaches", [](image &i) {
             add_save(i, save_of({2}, "One"));
             // Just the state is set here, so these are a middle and a last block without a save.
             // Neither may get a line.
             set_state(i, 7, MIDDLE);
             set_state(i, 9, LAST);
         },
         {"Block  2: A 'One' "}},
        {"a later block with no next block", [](image &i) {
             add_save(i, save_of({2, 3}, "Short"));
             // The count promises three blocks but the chain holds two. Running out of links is no
             // error: the listing just ends after part 2 of 3.
             set_block_count(i, 2, 3);
         },
         {"Block  2: A 'Short' **Part 1 of 3**", "Block  3: A 'Short' **Part 2 of 3**"}},
        {"a later block linking to block 16", [](image &i) {
             add_save(i, save_of({2, 3}, "Off"));
             set_block_count(i, 2, 3);
             // A link of 15 would be block 16. It is past the card, so it ends the chain just as
             // having no next block does.
             set_link(i, 3, 15);
         },
         {"Block  2: A 'Off' **Part 1 of 3**", "Block  3: A 'Off' **Part 2 of 3**"}},
        {"a later block linking to block 256", [](image &i) {
             add_save(i, save_of({2, 3}, "Off"));
             set_block_count(i, 2, 3);
             // 0xFF is the largest value that fits in one byte. Plus one it gives 256, which must
             // not wrap round to block 0.
             set_link(i, 3, 0xFF);
         },
         {"Block  2: A 'Off' **Part 1 of 3**", "Block  3: A 'Off' **Part 2 of 3**"}},
        {"a later block linking to block 15", [](image &i) {
             // The highest block a link can name, stored as 14. It guards the limit from the other
             // side, so that a range check can't be one too strict.
             add_save(i, save_of({2, 3, 15}, "Edge"));
         },
         {"Block  2: A 'Edge' **Part 1 of 3**", "Block  3: A 'Edge' **Part 2 of 3**", "Block 15: A 'Edge' **Part 3 of 3**"}},
        {"a first block with no next block", [](image &i) {
             add_save(i, save_of({2, 3, 4}, "Head"));
             // The part text depends on the link and not on the count. The count is still 3, yet
             // with no next block the line has no "Part" at all, and blocks 3 and 4 go unlisted.
             set_link(i, 2, NO_NEXT);
         },
         {"Block  2: A 'Head' "}},
        {"a first block linking to block 16", [](image &i) {
             add_save(i, save_of({2, 3}, "Head"));
             set_link(i, 2, 15);
         },
         {"Block  2: A 'Head' "}},
        {"no link but a next block", [](image &i) {
             // A link of 8 is block 9. The free block has a count of 0, so it is shown as part 1
             // of 0 and the link is not followed. The line for block 9 is named so that its
             // ordinary listing is checked as well.
             set_link(i, 4, 8);
         },
         {"Block  4: D '' **Part 1 of 0**", free_line(9)}},
        {"a block count of 1 with a next block", [](image &i) {
             add_save(i, save_of({2, 3}, "Solo"));
             // The count limits the walk even where a link exists: part 1 is already the last of
             // 1, and block 3, a later part that no walk reaches, stays unlisted.
             set_block_count(i, 2, 1);
         },
         {"Block  2: A 'Solo' **Part 1 of 1**"}},
        {"a block count of 0 with a next block", [](image &i) {
             add_save(i, save_of({2, 3}, "Zero"));
             set_block_count(i, 2, 0);
         },
         {"Block  2: A 'Zero' **Part 1 of 0**"}},
        {"more blocks than the count", [](image &i) {
             add_save(i, save_of({2, 3, 4}, "Cut"));
             // The chain has three blocks, but the walk stops at the count of 2. Block 4 is left
             // out without an error.
             set_block_count(i, 2, 2);
         },
         {"Block  2: A 'Cut' **Part 1 of 2**", "Block  3: A 'Cut' **Part 2 of 2**"}},
        {"a loop back to the first block, count 255", [](image &i) {
             add_save(i, save_of({5, 6}, "L"));
             // Block 6 is turned from the last part into a middle one and linked to block 5. The
             // count of 255 keeps the walk going past part 2, so it comes back to block 5, finds a
             // first block there and ends with an error instead of going round again.
             set_state(i, 6, MIDDLE);
             set_link(i, 6, 4);
             set_block_count(i, 5, 255);
         },
         {"Block  5: A 'L' **Part 1 of 255**", "Block  6: A 'L' **Part 2 of 255**", "Block  5: 'L' Error! Part 3 missing!"}},
        {"a loop back to the first block, whose re-read fails", [](image &i) {
             add_save(i, save_of({5, 6}, "L"));
             set_state(i, 6, MIDDLE);
             set_link(i, 6, 4);
             set_block_count(i, 5, 255);
         },
         {"Block  5: A 'L' **Part 1 of 255**", "Block  6: A 'L' **Part 2 of 255**", "Block  5: 'L' **Part 3 Read Error!**"},
         1,
         [](sim_card &c) {
             // Each block costs three frame reads of 140 bytes: blocks 1..6,
             // then the header frame again; the card goes while block 5's
             // directory frame is read the second time.
             sim_faults f;
             // 19 * 140 + 20 is 2680 bytes, which is 20 bytes into the twentieth frame. A scan
             // that reads more or fewer frames for a block moves that point, and then this number
             // has to be worked out anew.
             f.pull_after = 19 * 140 + 20;
             c.set_faults(f);
         }},
        {"a loop between middle blocks, count 255", [](image &i) {
             add_save(i, save_of({5, 6, 7}, "M"));
             // The link of 5 leads from block 7 back to block 6. Both are middle blocks, so no
             // check on the kind of block breaks the loop; the count of 255 is what ends it.
             set_state(i, 7, MIDDLE);
             set_link(i, 7, 5);
             set_block_count(i, 5, 255);
         },
         middle_loop},
        {"a deleted save keeps its chain", [](image &i) {
             // Kept in a variable because the deletion needs the same list of blocks. The letter
             // changes to D while the links still hold, so all three parts are listed.
             save s = save_of({9, 10, 11}, "Gone");
             add_save(i, s);
             delete_save(i, s);
         },
         {"Block  9: D 'Gone' **Part 1 of 3**", "Block 10: D 'Gone' **Part 2 of 3**", "Block 11: D 'Gone' **Part 3 of 3**"}},
        {"state letters", [](image &i) {
             add_save(i, save_of({2}, "Reserved"));
             // The upper four bits of the state choose the letter: 0xF gives R, 0x5 gives A, and
             // the values 0x3 and 0x0 tried here give U. The lower four bits say which part of a
             // save the block is. Those of 0x5F name neither a middle nor a last part, so block 6
             // still gets its line.
             set_state(i, 2, 0xF1);
             add_save(i, save_of({3}, "Unknown"));
             set_state(i, 3, 0x31);
             set_state(i, 4, 0x00);
             set_state(i, 5, 0xF0);
             set_state(i, 6, 0x5F);
         },
         {"Block  2: R 'Reserved' ", "Block  3: U 'Unknown' ", "Block  4: U '' ", "Block  5: R '' ", "Block  6: A '' "}},
        {"a middle block's save header does not matter", [](image &i) { add_save(i, save_of({2, 3, 4}, "T")); },
         {"Block  2: A 'T' **Part 1 of 3**", "Block  3: A 'T' **Part 2 of 3**", "Block  4: A 'T' **Part 3 of 3**"}, 0,
         [](sim_card &c) { c.fail_read.insert(3 * 64); }},
        {"a part whose directory frame cannot be read", [](image &i) { add_save(i, save_of({2, 3, 4}, "T")); },
         {"Block  2: A 'T' **Part 1 of 3**", "Block  3: A 'T' **Part 2 of 3**", "Block  4: 'T' **Part 3 Read Error!**"}, 1,
         [](sim_card &c) { c.fail_read.insert(4); }},
        {"a first block whose save header cannot be read", [](image &i) { add_save(i, save_of({2, 3}, "T")); },
         {"Block  2: **Read Error!**"}, 1, [](sim_card &c) { c.fail_read.insert(2 * 64); }},
        {"a first block without its save header", [](image &i) {
             add_save(i, save_of({3}, "T"));
             // Clears the first letter of the save header and leaves the directory frame alone.
             // The frame is readable, so this counts as damage and the status stays 0.
             frame(i, 3 * 64)[0] = 0;
         },
         {"Block  3: **Damaged: the first block has no save header**"}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a freshly formatted card, so nothing is carried over from the one
        // before.
        image img = cardimg::formatted();
        c.build(img);
        listing l = scan_card(img, c.setup);
        EXPECT_EQ(l.status, c.status);
        std::vector<std::string> got;
        for (const std::string &line : lines_of(l.out)) {
            // Set when the line is that of a free block and the case expects that very line. Such
            // a line has to stay in the comparison, or the test couldn't tell that it was printed.
            bool named = false;
            for (int b = 1; b <= 15; b++)
                if (line == free_line(b))
                    for (const std::string &w : c.lines)
                        named = named || w == line;
            bool free_block = false;
            for (int b = 1; b <= 15; b++)
                free_block = free_block || line == free_line(b);
            // Drops the lines of free blocks that the case doesn't mention. A line that isn't for
            // a free block is always kept, so an unexpected extra line makes the case fail.
            if (!free_block || named)
                got.push_back(line);
        }
        std::vector<std::string> want = {"Scanning Memory Card...", ""};
        want.insert(want.end(), c.lines.begin(), c.lines.end());
        // The vectors are compared in order, so a chain listed at the wrong moment fails even when
        // its lines are right.
        EXPECT_EQ(got, want);
    }
}

TEST(kvlist_chains, every_entry_holds_its_block_after_the_scan)
{
    // Block 2 is read only through the chain of block 5, block 11 only by the scan.
    listing l = scan_card(cardimg::lister_demo());
    // Fatal, because after a scan that stopped early the table would not be filled and the checks
    // below would only add noise.
    ASSERT_EQ(l.status, 0);
    for (int b = 1; b <= 15; b++) {
        SCOPED_TRACE(b);
        // The table counts from 0, so block b is at index b - 1, and info[1] further down is block
        // 2.
        EXPECT_EQ(l.table.info[b - 1].valid, 1);
        EXPECT_EQ(l.table.info[b - 1].seen, b == 11 ? 0 : 1); // the unreached middle block is never marked
    }
    EXPECT_STREQ(l.table.info[1].file_name, "BACKWARD");
    // 3 stands for the last part of a chain, as the page of block 2 shows it.
    EXPECT_EQ(l.table.info[1].link, 3);
    EXPECT_STREQ(l.table.info[10].file_name, "STALE011");
    EXPECT_EQ(l.table.info[7].blocks, 1); // block 8 re-read by the scan after the broken chain
    EXPECT_STREQ(l.table.info[7].title, "Took Over Block 8");
}

// --- printing one record ------------------------------------------------------

std::string printed(const mcb_info &info)
{
    char *buf = nullptr;
    std::size_t len = 0;
    std::FILE *out = open_memstream(&buf, &len);
    print_block_info(out, info);
    // Closing the stream brings buf and len up to date, so it has to come before the string is
    // built. The string takes its length from len and not from a terminator.
    std::fclose(out);
    std::string s(buf, len);
    std::free(buf);
    return s;
}

mcb_info record()
{
    // Starts from zeros and then fills in a record with each field valid, so that a print case can
    // change one thing and know that the rest stays good.
    mcb_info i{};
    i.valid = 1;
    std::strcpy(i.title, "T");
    std::strcpy(i.file_name, "F");
    std::strcpy(i.product_code, "P");
    i.territory = 'E';
    i.state = 5;
    // The largest value of one byte, and below it the largest of three bytes, 0xFFFFFF, to show
    // that the printed numbers are not cut short.
    i.blocks = 255;
    i.size = 16777215;
    i.link = 1;
    // Zero is a real link here: it counts from 0 and is printed as block 1.
    i.next_block = 0;
    i.icon_flag = 1;
    i.icon_frames = 1;
    return i;
}

TEST(kvlist_print, the_ten_lines_and_the_read_error)
{
    EXPECT_EQ(printed(record()), "Name:         'T'\n"
                                 "Filename:     'F'\n"
                                 "Product Code: 'P'\n"
                                 "Territory:    European\n"
                                 "Status:       OK\n"
                                 "Blocks Used:  255\n"
                                 "Bytes Used:   16777215\n"
                                 "Link Type:    First\n"
                                 "Next Block:   1\n"
                                 "Icon:         1 frame\n");
    // The other fields are left filled in, which proves that an invalid record prints its one line
    // and nothing of what it holds.
    mcb_info bad = record();
    bad.valid = 0;
    EXPECT_EQ(printed(bad), "Read Error!\n");
}

struct print_case {
    const char *what;
    // Applied to a fresh record() for each case.
    std::function<void(mcb_info &)> change;
    // One whole line without its newline, in the form lines_of returns.
    std::string line;
};

TEST(kvlist_print, values_by_case)
{
    // The values sit around the limits: next block 14 is printed as 15, while 15 and 255 are None.
    // An icon flag of 1 or 3 gives the frame count, 0 or 2 gives Invalid whatever the count is,
    // and the plural starts at 2, so zero reads "0 frame". The title with %s has to come out as it
    // stands, which fails if a title is ever used as a format string.
    const print_case cases[] = {
        {"territory A", [](mcb_info &i) { i.territory = 'A'; }, "Territory:    American"},
        {"territory I", [](mcb_info &i) { i.territory = 'I'; }, "Territory:    Japanese"},
        {"territory e", [](mcb_info &i) { i.territory = 'e'; }, "Territory:    Unknown"},
        {"territory 0", [](mcb_info &i) { i.territory = 0; }, "Territory:    Unknown"},
        {"state 10", [](mcb_info &i) { i.state = 10; }, "Status:       Deleted"},
        {"state 15", [](mcb_info &i) { i.state = 15; }, "Status:       Reserved"},
        {"state 0", [](mcb_info &i) { i.state = 0; }, "Status:       Unknown"},
        {"state 4", [](mcb_info &i) { i.state = 4; }, "Status:       Unknown"},
        {"link 0", [](mcb_info &i) { i.link = 0; }, "Link Type:    None"},
        {"link 2", [](mcb_info &i) { i.link = 2; }, "Link Type:    Middle"},
        {"link 3", [](mcb_info &i) { i.link = 3; }, "Link Type:    Last"},
        {"link 15", [](mcb_info &i) { i.link = 15; }, "Link Type:    Reserved"},
        {"link 4", [](mcb_info &i) { i.link = 4; }, "Link Type:    Unknown"},
        {"next 14", [](mcb_info &i) { i.next_block = 14; }, "Next Block:   15"},
        {"next 15", [](mcb_info &i) { i.next_block = 15; }, "Next Block:   None"},
        {"next 255", [](mcb_info &i) { i.next_block = 255; }, "Next Block:   None"},
        {"icon 0 frames", [](mcb_info &i) { i.icon_frames = 0; }, "Icon:         0 frame"},
        {"icon 2 frames", [](mcb_info &i) { i.icon_frames = 2; }, "Icon:         2 frames"},
        {"icon 15 frames, flag 3", [](mcb_info &i) { i.icon_flag = 3; i.icon_frames = 15; }, "Icon:         15 frames"},
        {"icon flag 2", [](mcb_info &i) { i.icon_flag = 2; }, "Icon:         Invalid"},
        {"icon flag 0", [](mcb_info &i) { i.icon_flag = 0; i.icon_frames = 3; }, "Icon:         Invalid"},
        {"blocks 0", [](mcb_info &i) { i.blocks = 0; }, "Blocks Used:  0"},
        {"size 0", [](mcb_info &i) { i.size = 0; }, "Bytes Used:   0"},
        {"title", [](mcb_info &i) { std::strcpy(i.title, "A 'quoted' %s title"); }, "Name:         'A 'quoted' %s title'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        mcb_info i = record();
        c.change(i);
        std::vector<std::string> lines = lines_of(printed(i));
        // A valid record has ten lines whatever its values. A missing or doubled line is caught
        // here, since the search below looks for just one of them.
        ASSERT_EQ(lines.size(), 10u);
        bool found = false;
        for (const auto &l : lines)
            found = found || l == c.line;
        EXPECT_TRUE(found) << printed(i);
    }
}

// --- any card at all ------------------------------------------------------------

// What holds for the lister's output whatever the card: it starts as it
// must, a read error ends it with status 1 and no paging, otherwise all
// fifteen blocks are paged in order; no block outside 1..15 is named.
void expect_sane(const listing &l, const std::string &what)
{
    // An ASSERT that fails in here leaves this function but not the test that called it. That is
    // why the callers look at HasFailure after each card.
    SCOPED_TRACE(what);
    ASSERT_TRUE(starts_with(l.out, SCANNING)) << l.out.substr(0, 200);
    ASSERT_TRUE(l.status == 0 || l.status == 1);
    // The blank line and the prompt are part of the search text, so it matches the start of paging
    // and nothing in the scan.
    bool paged = l.out.find("\nAny key to continue...\n\nBlock 1...\n\n") != std::string::npos;
    if (l.status == 1) {
        EXPECT_FALSE(paged);
        EXPECT_TRUE(ends_with(l.out, "Read Error!**\n"));
    } else {
        // The position moves past each heading once it is found, so the fifteen pages have to come
        // in order; a page out of place counts as missing.
        std::size_t at = 0;
        for (int b = 1; b <= 15; b++) {
            std::string head = "\nAny key to continue...\n\nBlock " + std::to_string(b) + "...\n\nName:         '";
            std::size_t next = l.out.find(head, at);
            ASSERT_NE(next, std::string::npos) << "block " << b << " not paged";
            at = next + head.size();
        }
        // Searched from the heading of block 15 on, so the last page must have got as far as its
        // icon line.
        EXPECT_NE(l.out.find("\nIcon:         ", at), std::string::npos);
    }
    for (const std::string &line : lines_of(l.out)) {
        // A scan line has its colon at index 8, after "Block " and two places for the number; a
        // page heading has a dot there. The length is tested first so that the index can't run
        // past a short line.
        if (!starts_with(line, "Block ") || line.size() < 9 || line[8] != ':')
            continue;
        // The two places may be a blank and a digit, as in " 7"; atoi skips the blank.
        int b = std::atoi(line.substr(6, 2).c_str());
        EXPECT_TRUE(b >= 1 && b <= 15) << line;
    }
}

image mangled_real_card(uint32_t seed) { return cardimg::untidy(seed); }

TEST(kvlist_any_card, untidy_and_random_cards_in_process)
{
    // Kept small enough to run in seconds under the sanitizers.
    for (uint32_t seed = 1; seed <= 70; seed++) {
        listing l = list_card(mangled_real_card(seed), ALL_KEYS);
        expect_sane(l, "untidy card " + std::to_string(seed));
        // Just the first twenty cards are scanned a second time to look at the table; the others
        // are checked by their output alone.
        if (seed > 20)
            continue;
        listing s = scan_card(mangled_real_card(seed));
        // A scan ended by a read error leaves later entries unfilled, so the table is examined
        // just when the scan got to its end.
        if (s.status == 0)
            for (int b = 1; b <= LISTER_BLOCKS; b++) {
                const mcb_info &e = s.table.info[b - 1];
                // Every block was read; one that failed a check says why.
                EXPECT_NE(e.valid == 1, s.table.damage[b - 1] != card::frame_problem::none);
                // strnlen returns the size of the field when it finds no terminator, so these
                // limits also catch text that was not ended within a field larger than its limit.
                EXPECT_LE(strnlen(e.title, sizeof e.title), 91u);
                EXPECT_LE(strnlen(e.file_name, sizeof e.file_name), 8u);
                EXPECT_LE(strnlen(e.product_code, sizeof e.product_code), 10u);
            }
        // One bad card is enough to show the fault. Going on would bury its seed under further
        // messages.
        if (HasFailure())
            return;
    }
    for (uint32_t seed = 1; seed <= 16; seed++) {
        image img = cardimg::random(seed);
        // Random bytes almost never pass the card header check; give them a
        // good header so that the directory and save headers are random.
        if (seed % 2) {
            image good = cardimg::formatted();
            // The first 128 bytes are frame 0, the card header. Cards with an even seed keep their
            // random one and so go down the path where the header is damaged.
            std::copy(good.begin(), good.begin() + 128, img.begin());
        }
        expect_sane(list_card(img, ALL_KEYS), "random card " + std::to_string(seed));
        if (HasFailure())
            return;
    }
}

TEST(kvlist_any_card, fully_random_directories_with_good_checksums)
{
    // Every directory entry random but sealed, and every save header begun
    // with 'S' 'C': the lister goes down every path with any field values.
    for (uint32_t seed = 1; seed <= 30; seed++) {
        // The factor gives seeds from 7919 upwards, so none of these cards repeats one of the
        // random cards of the test before.
        image img = cardimg::random(seed * 7919);
        image good = cardimg::formatted();
        std::copy(good.begin(), good.begin() + 128, img.begin());
        for (int b = 1; b <= 15; b++) {
            uint8_t *dir = cardimg::frame(img, b);
            // The upper four bits stay random. The lower four become 1, 2 or 3, the first, middle
            // and last part, unless dir[1] is a multiple of 5. With dir[0] = 0x5C and dir[1] = 7
            // the result is 0x52, a middle block in use. Wholly random values would seldom form a
            // chain.
            dir[0] = static_cast<uint8_t>((dir[0] & 0xF0) | (dir[1] % 5 == 0 ? dir[0] & 0x0F : 1 + dir[1] % 3));
            // A random link would mostly lead off the card. Where dir[8] isn't a multiple of 3 it
            // becomes 0 to 15, which covers the fifteen blocks and the first value past them: with
            // dir[8] = 10 and dir[9] = 43 it is 11. The other links stay random.
            dir[8] = dir[8] % 3 == 0 ? dir[8] : static_cast<uint8_t>(dir[9] % 16);
            dir[10] = dir[2] % 7 ? 'B' : dir[10];
            // Has to come after the edits above. With a wrong checksum the blocks would be listed
            // as damaged and their fields would hardly be put to use.
            cardimg::seal(img, b);
            uint8_t *head = cardimg::frame(img, b * 64);
            // b * 64 is the first frame of block b. About one header in five keeps its random
            // start, so first blocks without a save header turn up among the good ones.
            if (head[5] % 5) {
                head[0] = 'S';
                head[1] = 'C';
            }
        }
        expect_sane(list_card(img, ALL_KEYS), "sealed random card " + std::to_string(seed));
        if (HasFailure())
            return;
    }
}

TEST(kvlist_any_card, untidy_cards_through_the_program)
{
    for (uint32_t seed = 101; seed <= 108; seed++) {
        SCOPED_TRACE(seed);
        image img = mangled_real_card(seed);
        tool_result r = run_kvlist(img, ALL_KEYS);
        // The same image goes through both routes and the in-process result serves as the expected
        // one, since nobody has written down the text for these cards. The seeds lie beyond the 1
        // to 70 used in-process.
        listing l = list_card(img, ALL_KEYS);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.err, ""); // a sanitizer report would land here
        EXPECT_EQ(r.status, l.status);
        EXPECT_EQ(after_echo(r.out), l.out);
    }
}

TEST(kvlist_program, card_text_that_would_command_a_terminal_is_shown_as_escapes)
{
    for (const char *locale : {"C", "C.UTF-8"}) {
        SCOPED_TRACE(locale);
        tool_result r = run_kvlist(cardimg::terminal_commands(), ALL_KEYS, "", locale);
        EXPECT_EQ(r.status, 0) << r.out;
        // Escape, the bell and 0x9B, the one-byte form of Escape with "[". None of these may
        // appear raw in the output, in a title, a file name or a product code, whichever locale is
        // set.
        for (char control : {'\x1b', '\x07', '\x9b'})
            EXPECT_THAT(after_echo(r), Not(HasSubstr(std::string(1, control)))) << r.out;
        // The doubled backslashes stand for one in the output: the byte 0x1B is shown as the four
        // characters \x1b. The text around it stays readable, so the title can still be
        // recognised.
        EXPECT_THAT(r.out, HasSubstr("Block  1: A '\\x1b]0;owned\\x07\\x1b[2J'"));
        EXPECT_THAT(r.out, HasSubstr("Filename:     '\\x9b2JNAME'\n"));
        EXPECT_THAT(r.out, HasSubstr("Product Code: '\\x1b[31mSLUS'\n"));
    }
}

} // namespace
