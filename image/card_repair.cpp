/*
 * Works out directory repairs on a scratch copy of the card and hands them back as whole
 * replacement frames, which a separate call writes to the real card. Three stages share the copy,
 * and each analyses it afresh, so the order matters: checksums are sealed first, cleared links are
 * restored next, and only blocks that still belong to no chain are then treated as orphans. The
 * result is merged to one change a block, in block order.
 */
#include "card_repair.h"

#include "card_frames.h"
#include "card_view.h"

#include <cstdio>
#include <cstring>

namespace cardview {

namespace {

uint8_t *dir_frame(uint8_t *card, int block) { return card + static_cast<std::size_t>(block) * card::FRAME_BYTES; }

// True for the first, middle and last states of either kind. A free or unknown state fails, so
// such a frame is not sealed again: it could not be part of a chain.
bool known_chain_state(uint8_t state)
{
    return (state >= USED_FIRST && state <= USED_LAST) || (state >= DELETED_FIRST && state <= DELETED_LAST);
}

// The save (in use or deleted) whose whole chain holds `block`, or null.
const save_view *whole_owner(const card_view &view, int block)
{
    // Broken chains are skipped, so a block that only a broken save reaches counts as having no
    // owner.
    for (const save_view &s : view.saves)
        if (s.whole())
            for (int b : s.chain)
                if (b == block)
                    return &s;
    return nullptr;
}

// Relies on analyse, which reports a block as shared only when two saves in use both hold it.
bool shared(const card_view &view, int block)
{
    for (const problem &p : view.problems)
        if (p.what == issue::shared_block && p.at == block)
            return true;
    return false;
}

// Formats that use fewer than three numbers leave the rest unread, which printf allows. Text
// beyond 199 characters is cut off.
std::string text_of(const char *format, int a, int b = 0, int c = 0)
{
    char text[200];
    std::snprintf(text, sizeof text, format, a, b, c);
    return text;
}

// Directory checksums sealed again where that makes a chain whole; the
// frames of `work` changed in place. Reseals that make nothing whole are
// taken back, until what is left stands on its own.
void reseal(uint8_t *work, const uint8_t *card, repair_plan &plan)
{
    bool candidate[card::CARD_BLOCKS] = {};
    const card_view before = analyse(card);
    // Every plausible frame is sealed at once, since a chain with two bad checksums becomes whole
    // only when both are right. An all-zero frame is left alone.
    for (int b = 1; b <= card::SAVE_BLOCKS; b++) {
        const block_view &v = before.blocks[b];
        if (!v.good_checksum && !v.unformatted && known_chain_state(v.state)) {
            candidate[b] = true;
            uint8_t *f = dir_frame(work, b);
            f[card::FRAME_CHECKSUM] = card::frame_checksum(f);
        }
    }
    // Taking one reseal back can break a chain that justified another, so the test repeats. If
    // blocks 4 and 7 both link to a resealed block 5, block 5 goes back first as shared, and a
    // reseal of block 4 follows in the next pass. Each further pass needs a candidate removed, so
    // the loop ends.
    for (bool changed = true; changed;) {
        changed = false;
        const card_view view = analyse(work);
        for (int b = 1; b <= card::SAVE_BLOCKS; b++)
            if (candidate[b] && (!whole_owner(view, b) || shared(view, b))) {
                candidate[b] = false;
                dir_frame(work, b)[card::FRAME_CHECKSUM] = dir_frame(const_cast<uint8_t *>(card), b)[card::FRAME_CHECKSUM];
                changed = true;
            }
    }
    const card_view view = analyse(work);
    for (int b = 1; b <= card::SAVE_BLOCKS; b++) {
        if (!candidate[b])
            continue;
        // Not null here: the last pass of the loop above found an owner for every candidate that
        // is left.
        const save_view *s = whole_owner(view, b);
        repair_change c{};
        c.block = b;
        std::memcpy(c.frame, dir_frame(work, b), card::FRAME_BYTES);
        c.text = text_of("directory checksum 0x%02X made 0x%02X: the save in block %d is whole again",
                         card[static_cast<std::size_t>(b) * card::FRAME_BYTES + card::FRAME_CHECKSUM],
                         c.frame[card::FRAME_CHECKSUM], s->first);
        if (s->deleted)
            c.text.replace(c.text.find("the save"), 8, "the deleted save");
        plan.changes.push_back(c);
    }
}

// Deleted saves whose links were cleared: the blocks after the first, as
// many as its size gives, all deleted middle blocks but a deleted last one,
// none of them in another chain and none linking anywhere.
void relink(uint8_t *work, repair_plan &plan)
{
    // Blocks of broken chains are claimed as well, so a relinked save cannot take a block that
    // another save still points to.
    const card_view view = analyse(work);
    bool claimed[card::CARD_BLOCKS] = {};
    for (const save_view &s : view.saves)
        for (int b : s.chain)
            claimed[b] = true;
    for (const save_view &s : view.saves) {
        // A size mismatch with a chain of one block is how a first block with no next link shows
        // up when its size asks for more. A size that is no whole number of blocks gives no count
        // to go by.
        if (!s.deleted || s.broken.what != issue::size_mismatch || s.chain.size() != 1 || s.size % card::BLOCK_BYTES)
            continue;
        const int n = static_cast<int>(s.size / card::BLOCK_BYTES);
        if (n < 2 || s.first + n - 1 > card::SAVE_BLOCKS)
            continue;
        bool fits = true;
        // With a first block 4 and a size of three blocks, n is 3: block 5 must be a deleted
        // middle block and block 6 a deleted last one. A first block inside the run fails the
        // test, so the runs of two saves cannot overlap.
        for (int b = s.first + 1; b < s.first + n && fits; b++) {
            const block_view &v = view.blocks[b];
            fits = v.good_checksum && !claimed[b] && v.next == NO_NEXT &&
                   v.state == (b == s.first + n - 1 ? DELETED_LAST : DELETED_MIDDLE);
        }
        if (!fits)
            continue;
        // Stops before the last block, whose frame already ends the chain and stays as it is.
        for (int b = s.first; b < s.first + n - 1; b++) {
            uint8_t *f = dir_frame(work, b);
            card::set_directory_next(f, static_cast<uint16_t>(b)); // the next block, less one
            f[card::FRAME_CHECKSUM] = card::frame_checksum(f);
            repair_change c{};
            c.block = b;
            std::memcpy(c.frame, f, card::FRAME_BYTES);
            c.text = text_of("linked to block %d again: the deleted save in block %d (%d blocks) can be brought back",
                             b + 1, s.first, n);
            plan.changes.push_back(c);
        }
    }
}

// Blocks that no chain reaches are either listed in `left` or given a fresh free frame. It must
// come after the other stages, or a block whose chain they mend would be taken for an orphan.
void free_unreached(uint8_t *work, bool free_orphans, repair_plan &plan)
{
    const card_view view = analyse(work);
    for (const problem &p : view.problems) {
        if (p.what != issue::unreached_middle && p.what != issue::unreached_last)
            continue;
        const char *which = p.what == issue::unreached_last ? "last" : "middle";
        if (!free_orphans) {
            char text[160];
            std::snprintf(text, sizeof text,
                          "Block %2d: %s block reached by no save's chain; --free-orphans marks it free", p.at, which);
            plan.left.push_back(text);
            continue;
        }
        uint8_t *f = dir_frame(work, p.at);
        // The whole frame is cleared so that no old field survives, and the checksum is computed
        // last, over the finished contents.
        std::memset(f, 0, card::FRAME_BYTES);
        f[card::DIR_STATE_LINK] = FREE;
        card::set_directory_next(f, NO_NEXT);
        f[card::FRAME_CHECKSUM] = card::frame_checksum(f);
        repair_change c{};
        c.block = p.at;
        std::memcpy(c.frame, f, card::FRAME_BYTES);
        c.text = std::string("marked free: a ") + which + " block reached by no save's chain (its data block is kept)";
        plan.changes.push_back(c);
    }
}

} // namespace

// Leaves `card` unchanged, as the stages write to `work` only. The changes hold copies of the
// frames, so the plan outlives that buffer.
repair_plan plan_repair(const uint8_t *card, bool free_orphans)
{
    repair_plan plan;
    if (card[0] != 'M' && card[1] != 'C') {
        plan.left.push_back("Block  0: frame 0 is no card header (a boot image?); nothing on such a card is changed");
        return plan;
    }
    std::vector<uint8_t> work(card, card + card::CARD_BYTES);
    reseal(work.data(), card, plan);
    relink(work.data(), plan);
    free_unreached(work.data(), free_orphans, plan);
    // In block order, one change a block: a later change of a block includes the earlier one.
    repair_plan ordered;
    ordered.left = plan.left;
    for (int b = 1; b <= card::SAVE_BLOCKS; b++) {
        const repair_change *last = nullptr;
        std::string text;
        for (const repair_change &c : plan.changes)
            if (c.block == b) {
                // The texts of all changes to a block are joined in the order they were made,
                // while only the last frame is kept.
                text += (text.empty() ? "" : "; ") + c.text;
                last = &c;
            }
        if (last) {
            ordered.changes.push_back(*last);
            ordered.changes.back().text = text;
        }
    }
    return ordered;
}

// Replaces whole frames without looking at what is there, so the plan must come from this card in
// its present state: a directory change made in between would be overwritten.
void apply_repair(uint8_t *card, const repair_plan &plan)
{
    for (const repair_change &c : plan.changes)
        std::memcpy(dir_frame(card, c.block), c.frame, card::FRAME_BYTES);
}

} // namespace cardview
