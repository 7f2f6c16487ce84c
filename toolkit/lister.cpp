#include "lister.h"

#include "block_reader.h"
#include "card_geometry.h"
#include "card_io.h"
#include "frame_card.h"
#include "keys.h"
#include "title_text.h"

#include <cstring>
#include <string>

namespace {

using card::frame_problem;
using card::LINK_FIRST, card::LINK_LAST, card::LINK_MIDDLE, card::LINK_NONE, card::LINK_RESERVED;
constexpr unsigned char STATE_OK = card::STATE_USED, STATE_DELETED = card::STATE_DELETED,
                        STATE_RESERVED = card::STATE_RESERVED;
constexpr unsigned char LAST_INDEX = card::LAST_NEXT_INDEX; // next_block is block - 1; above 14: none

const char *state_letter(unsigned char state)
{
    switch (state) {
    case STATE_OK: return "A ";
    case STATE_DELETED: return "D ";
    case STATE_RESERVED: return "R ";
    default: return "U ";
    }
}

bool further_block(const mcb_info &e) { return e.link == LINK_MIDDLE || e.link == LINK_LAST; }

// The card as a source of frames for the block reader: each frame read
// into the one buffer, null when the card did not answer.
class card_frames final : public card::frame_source {
public:
    explicit card_frames(frame_card &card) : card_(card) {}
    const unsigned char *frame(int frame) override
    {
        return card_.read_frame(frame, buf_) ? buf_ : nullptr;
    }

private:
    frame_card &card_;
    unsigned char buf_[card::FRAME_BYTES];
};

// Reads block 1..15 into its entry, checked as the library's block
// information checks it. The entry then holds what the frames hold,
// `valid` 1 when every check passed, and `seen` 0; a block that failed a
// check has its reason in `damage`. false when the card did not answer:
// the entry's `valid` is 0 then and the rest is what it held.
bool read_entry(frame_card &card, lister_table &table, int block)
{
    mcb_info &e = table.info[block - 1];
    frame_problem &damage = table.damage[block - 1];
    unsigned char *title = table.title_bytes[block - 1];
    e.valid = 0;
    damage = frame_problem::none;
    card_frames frames(card);
    card::block_frames read;
    if (!card::read_block(frames, block, read))
        return false;
    // Only a first block has a title: elsewhere 'S' 'C' is game data.
    if (read.dir.link == LINK_FIRST)
        std::memcpy(title, read.title_bytes, card::SAVE_TITLE_BYTES);
    else
        std::memset(title, 0, card::SAVE_TITLE_BYTES);
    psx_mcb_info_merge(read.dir, read.save, &e);
    e.seen = 0;
    damage = read.header != frame_problem::none ? read.header : read.damage;
    e.valid = damage == frame_problem::none;
    return true;
}

// A block's title as it is shown: UTF-8 from the save header's own bytes,
// or the library's plain conversion; control characters as escapes.
std::string shown_title(const lister_table &table, int block, bool utf8)
{
    if (utf8)
        return terminal_text(title_utf8(table.title_bytes[block - 1], card::SAVE_TITLE_BYTES), true);
    return terminal_text(table.info[block - 1].title, false);
}

// Follows the chain of the save whose first block is `first`. false when a
// part could not be read (the run ends).
bool follow_chain(std::FILE *out, frame_card &card, lister_table &table, int first, bool utf8)
{
    // A chain may run back to its first block, whose entry is then read
    // again: the lines name the save by the title it was listed with.
    const std::string title = shown_title(table, first, utf8);
    int current = first;
    for (int part = 1; part < table.info[first - 1].blocks; part++) {
        unsigned char next = table.info[current - 1].next_block;
        if (next > LAST_INDEX)
            return true; // a later block without a next block ends the chain, as on a first block
        int n = next + 1;
        bool answered = read_entry(card, table, n);
        mcb_info &e = table.info[n - 1];
        if (!answered) {
            e.seen = 1;
            std::fprintf(out, "Block %2d: '%s' **Part %d Read Error!**\n", n, title.c_str(), part + 1);
            print_card_fault(out, card);
            return false;
        }
        if (table.damage[n - 1] != frame_problem::none) {
            e.seen = 1;
            std::fprintf(out, "Block %2d: '%s' **Part %d Damaged: %s**\n", n, title.c_str(), part + 1,
                         card::frame_problem_text(table.damage[n - 1]));
            return true;
        }
        if (!further_block(e)) {
            std::fprintf(out, "Block %2d: '%s' Error! Part %d missing!\n", n, title.c_str(), part + 1);
            return true;
        }
        e.seen = 1;
        std::fprintf(out, "Block %2d: %s'%s' **Part %d of %d**\n", n, state_letter(e.state), title.c_str(), part + 1,
                     table.info[first - 1].blocks);
        current = n;
    }
    return true;
}

// One record, with its title as it is shown.
void print_entry(std::FILE *out, const mcb_info &info, frame_problem damage, const std::string &title)
{
    if (!info.valid && damage == frame_problem::none) {
        std::fprintf(out, "Read Error!\n");
        return;
    }
    std::fprintf(out, "Name:         '%s'\n", title.c_str());
    // Raw bytes of the directory frame, never UTF-8.
    std::fprintf(out, "Filename:     '%s'\n", terminal_bytes(info.file_name).c_str());
    std::fprintf(out, "Product Code: '%s'\n", terminal_bytes(info.product_code).c_str());
    std::fprintf(out, "Territory:    %s\n",
                 info.territory == 'E'   ? "European"
                 : info.territory == 'A' ? "American"
                 : info.territory == 'I' ? "Japanese"
                                         : "Unknown");
    std::fprintf(out, "Status:       %s\n",
                 info.state == STATE_OK         ? "OK"
                 : info.state == STATE_DELETED  ? "Deleted"
                 : info.state == STATE_RESERVED ? "Reserved"
                                                : "Unknown");
    std::fprintf(out, "Blocks Used:  %d\n", info.blocks);
    std::fprintf(out, "Bytes Used:   %d\n", static_cast<int>(info.size));
    const char *link = "Unknown";
    switch (info.link) {
    case LINK_NONE: link = "None"; break;
    case LINK_FIRST: link = "First"; break;
    case LINK_MIDDLE: link = "Middle"; break;
    case LINK_LAST: link = "Last"; break;
    case LINK_RESERVED: link = "Reserved"; break;
    }
    std::fprintf(out, "Link Type:    %s\n", link);
    if (info.next_block <= LAST_INDEX)
        std::fprintf(out, "Next Block:   %d\n", info.next_block + 1);
    else
        std::fprintf(out, "Next Block:   None\n");
    if (info.icon_flag & 1)
        std::fprintf(out, "Icon:         %d frame%s\n", info.icon_frames, info.icon_frames > 1 ? "s" : "");
    else
        std::fprintf(out, "Icon:         Invalid\n");
    if (damage != frame_problem::none)
        std::fprintf(out, "Damaged:      %s\n", card::frame_problem_text(damage));
}

bool scan(std::FILE *out, frame_card &card, lister_table &table, bool utf8)
{
    for (mcb_info &e : table.info)
        e.seen = 0;
    std::fprintf(out, "Scanning Memory Card...\n\n");
    for (int b = 1; b <= LISTER_BLOCKS; b++) {
        if (table.info[b - 1].seen)
            continue;
        bool answered = read_entry(card, table, b);
        mcb_info &e = table.info[b - 1];
        if (!answered) {
            std::fprintf(out, "Block %2d: **Read Error!**\n", b);
            print_card_fault(out, card);
            return false;
        }
        if (table.damage[b - 1] != frame_problem::none) {
            e.seen = 1;
            std::fprintf(out, "Block %2d: **Damaged: %s**\n", b, card::frame_problem_text(table.damage[b - 1]));
            continue;
        }
        if (further_block(e))
            continue; // listed only when a chain reaches it
        e.seen = 1;
        std::fprintf(out, "Block %2d: %s'%s' ", b, state_letter(e.state), shown_title(table, b, utf8).c_str());
        if (e.next_block > LAST_INDEX) {
            std::fprintf(out, "\n");
            continue;
        }
        std::fprintf(out, "**Part 1 of %d**\n", e.blocks);
        if (!follow_chain(out, card, table, b, utf8))
            return false;
    }
    return true;
}

} // namespace

void print_block_info(std::FILE *out, const mcb_info &info, frame_problem damage)
{
    const bool utf8 = locale_is_utf8();
    print_entry(out, info, damage, terminal_text(info.title, utf8));
}

void psx_mcb_print_info(mcb_info info) { print_block_info(stdout, info); }

bool lister_scan(std::FILE *out, frame_card &card, lister_table &table)
{
    return scan(out, card, table, locale_is_utf8());
}

int lister_run(std::FILE *out, frame_card &card, const std::function<int()> &key)
{
    lister_table table = {}; // the run's copy of every block
    const bool utf8 = locale_is_utf8();
    std::fprintf(out, "Any key to continue...\n\n");
    std::fflush(out);
    if (key() == KEY_ESCAPE)
        return 0;
    if (!scan(out, card, table, utf8)) {
        std::fflush(out);
        return 1;
    }
    for (int b = 1; b <= LISTER_BLOCKS; b++) {
        std::fprintf(out, "\nAny key to continue...\n\n");
        std::fflush(out);
        if (key() == KEY_ESCAPE)
            return 0;
        std::fprintf(out, "Block %d...\n\n", b);
        print_entry(out, table.info[b - 1], table.damage[b - 1], shown_title(table, b, utf8));
    }
    std::fflush(out);
    return 0;
}
