/*
 * Lists the saves of a memory card in chain order, then shows the details of each block, waiting
 * for a key before each step. lister_run owns the table that the other steps share: lister_scan
 * walks the blocks in number order and hands a save that goes on in another block to follow_chain,
 * which reads and prints its further parts. The `seen` mark in an entry keeps the scan from
 * listing such a part again. The detail pages print from the table without reading the card, so
 * they come only after a scan that succeeded.
 */
#include "lister.h"

#include "keys.h"

#include <cstring>

namespace {

constexpr unsigned char LINK_NONE = 0, LINK_FIRST = 1, LINK_MIDDLE = 2, LINK_LAST = 3, LINK_RESERVED = 15;
constexpr unsigned char STATE_OK = 5, STATE_DELETED = 10, STATE_RESERVED = 15;
constexpr unsigned char LAST_INDEX = 14; // next_block is block - 1; above 14: no next block

// The trailing space belongs to the result, since callers print the quoted title straight after
// it.
const char *state_letter(unsigned char state)
{
    switch (state) {
    case STATE_OK: return "A ";
    case STATE_DELETED: return "D ";
    case STATE_RESERVED: return "R ";
    default: return "U ";
    }
}

// True for a block that continues a save. The scan passes over such blocks and follow_chain
// accepts no others.
bool further_block(const mcb_info &e) { return e.link == LINK_MIDDLE || e.link == LINK_LAST; }

// Reads block 1..15 into its entry; the copy brings a `seen` of 0.
mcb_info &read_entry(const bus_settings &bus, mcb_info (&table)[LISTER_BLOCKS], int block)
{
    mcb_info &e = table[block - 1];
    // This overwrites the whole entry, so a caller must set `seen` after the read, not before it.
    e = *psx_mcb_read_info(bus.lpt_base, bus.con_port, bus.tap, bus.delay, block);
    return e;
}

// Follows the chain of the save whose first block is `first`. false when a
// part could not be read (the run ends).
bool follow_chain(std::FILE *out, const bus_settings &bus, mcb_info (&table)[LISTER_BLOCKS], int first)
{
    int current = first;
    // The first block's count bounds the walk: with 3 blocks it reads parts 2 and 3, and a middle
    // block that names itself as next cannot keep it going.
    for (int part = 1; part < table[first - 1].blocks; part++) {
        unsigned char next = table[current - 1].next_block;
        if (next > LAST_INDEX)
            return true; // a later block without a next block ends the chain, as on a first block
        // The stored link counts from 0: a next_block of 4 means block 5, held in table[4].
        int n = next + 1;
        // n may be the first block itself, and a failed read leaves whatever
        // the last good record held in its entry: the error line names the
        // save by the title it was listed with.
        char title[sizeof table[0].title];
        std::memcpy(title, table[first - 1].title, sizeof title);
        mcb_info &e = read_entry(bus, table, n);
        // A reference, so if n is the first block itself this shows the record just read.
        const mcb_info &save = table[first - 1];
        if (!e.valid) {
            e.seen = 1;
            std::fprintf(out, "Block %2d: '%s' **Part %d Read Error!**\n", n, title, part + 1);
            return false;
        }
        if (further_block(e)) {
            e.seen = 1;
            std::fprintf(out, "Block %2d: %s'%s' **Part %d of %d**\n", n, state_letter(e.state), save.title, part + 1,
                         save.blocks);
        } else {
            // The block stays unmarked: if the scan has yet to reach it, it is read again there
            // and listed if it begins a save. True lets the scan go on, as only a failed read ends
            // it.
            std::fprintf(out, "Block %2d: '%s' Error! Part %d missing!\n", n, save.title, part + 1);
            return true;
        }
        current = n;
    }
    return true;
}

} // namespace

void print_block_info(std::FILE *out, const mcb_info &info)
{
    if (!info.valid) {
        std::fprintf(out, "Read Error!\n");
        return;
    }
    std::fprintf(out, "Name:         '%s'\n", info.title);
    std::fprintf(out, "Filename:     '%s'\n", info.file_name);
    std::fprintf(out, "Product Code: '%s'\n", info.product_code);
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
    // Stays in place for a link value that no case names, such as 7.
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
    // Only the lowest bit decides: 0x11 prints the frame count, 0x10 prints Invalid.
    if (info.icon_flag & 1)
        std::fprintf(out, "Icon:         %d frame%s\n", info.icon_frames, info.icon_frames > 1 ? "s" : "");
    else
        std::fprintf(out, "Icon:         Invalid\n");
}

void psx_mcb_print_info(mcb_info info) { print_block_info(stdout, info); }

bool lister_scan(std::FILE *out, const bus_settings &bus, mcb_info (&table)[LISTER_BLOCKS])
{
    // The loop below tests `seen` before it reads a block, so a mark left from an earlier scan
    // would hide that block.
    for (mcb_info &e : table)
        e.seen = 0;
    std::fprintf(out, "Scanning Memory Card...\n\n");
    for (int b = 1; b <= LISTER_BLOCKS; b++) {
        // A chain from a lower block was here already: a save in blocks 1 and 4 has block 4
        // printed right after block 1.
        if (table[b - 1].seen)
            continue;
        mcb_info &e = read_entry(bus, table, b);
        if (!e.valid) {
            std::fprintf(out, "Block %2d: **Read Error!**\n", b);
            return false;
        }
        // If a save starts in block 5 and goes on in block 2, block 2 is passed over here and read
        // again by follow_chain.
        if (further_block(e))
            continue; // listed only when a chain reaches it
        e.seen = 1;
        std::fprintf(out, "Block %2d: %s'%s' ", b, state_letter(e.state), e.title);
        if (e.next_block > LAST_INDEX) {
            std::fprintf(out, "\n");
            continue;
        }
        std::fprintf(out, "**Part 1 of %d**\n", e.blocks);
        if (!follow_chain(out, bus, table, b))
            return false;
    }
    return true;
}

// Returns 1 when a block could not be read, and 0 after the last page or when Escape ends the run
// early.
int lister_run(std::FILE *out, const bus_settings &bus, const std::function<int()> &key)
{
    mcb_info table[LISTER_BLOCKS] = {}; // the run's copy of every block
    std::fprintf(out, "Any key to continue...\n\n");
    // Flushed before the wait, or a buffered prompt might not show until after the key.
    std::fflush(out);
    if (key() == KEY_ESCAPE)
        return 0;
    if (!lister_scan(out, bus, table)) {
        std::fflush(out);
        return 1;
    }
    for (int b = 1; b <= LISTER_BLOCKS; b++) {
        std::fprintf(out, "\nAny key to continue...\n\n");
        std::fflush(out);
        if (key() == KEY_ESCAPE)
            return 0;
        std::fprintf(out, "Block %d...\n\n", b);
        print_block_info(out, table[b - 1]);
    }
    std::fflush(out);
    return 0;
}
