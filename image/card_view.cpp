/*
 * Turns the raw bytes of a card into a view of its blocks, save chains and problems, and changes
 * the card on the strength of that view. Blocks are read and judged first, then chains are
 * followed from each first block, then chains are compared with one another. Import, delete and
 * undelete check the view before they write to the card, and do not update it, so the caller must
 * analyse again after a change. The view points into the card's memory, which has to outlive it.
 * Separate functions map remapped frames to their replacements and back.
 */
#include "card_view.h"

#include "block_reader.h"
#include "containers.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace cardview {

namespace {

constexpr uint8_t ICON_FLAG_VALID = 0x01; // bit 0 of the icon flag (high nibble of save header byte 2)

bool is_first(uint8_t state) { return state == USED_FIRST || state == DELETED_FIRST; }
bool is_further(uint8_t state)
{
    return state == USED_MIDDLE || state == USED_LAST || state == DELETED_MIDDLE || state == DELETED_LAST;
}
bool is_last(uint8_t state) { return state == USED_LAST || state == DELETED_LAST; }
bool known_state(uint8_t state) { return is_first(state) || is_further(state) || state == FREE; }

// Looks at the checksum byte too, so a single non-zero byte anywhere makes the frame count as
// formatted.
bool all_zero(const uint8_t *frame)
{
    for (int i = 0; i < card::FRAME_BYTES; i++)
        if (frame[i] != 0)
            return false;
    return true;
}

// Compares the raw bytes of the whole name field, so anything that follows a zero byte inside it
// counts as well.
bool same_directory_name(const uint8_t *a, const uint8_t *b)
{
    return std::memcmp(a + container::DIRECTORY_NAME_AT, b + container::DIRECTORY_NAME_AT,
                       container::DIRECTORY_NAME_BYTES) == 0;
}

uint8_t *dir_frame(uint8_t *card, int block) { return card + static_cast<std::size_t>(block) * card::FRAME_BYTES; }

// Must be the last step after any change to a directory frame: a frame with a stale checksum is
// treated as damaged, and chains stop at it.
void seal(uint8_t *frame) { frame[card::FRAME_CHECKSUM] = card::frame_checksum(frame); }

bool in_chain(const save_view &s, int block)
{
    for (int b : s.chain)
        if (b == block)
            return true;
    return false;
}

// Follows the chain of the save whose first block is `first`.
save_view follow(const card_view &view, int first)
{
    // The chain keeps the blocks reached before a fault, so a broken save still shows which blocks
    // it holds. The fault itself goes into `broken`, and whole() tells the two cases apart.
    save_view s;
    s.first = first;
    const block_view &head = view.blocks[first];
    s.deleted = head.state == DELETED_FIRST;
    s.size = static_cast<uint32_t>(head.fields.size);
    // A chain must stay within one set of states: a save in use may not run into deleted blocks,
    // nor a deleted save into used ones.
    const uint8_t middle = s.deleted ? DELETED_MIDDLE : USED_MIDDLE, last = s.deleted ? DELETED_LAST : USED_LAST;
    s.chain.push_back(first);
    int current = first;
    // Captures `current` by reference, so the problem names the block whose link was being
    // followed at the moment of the call.
    auto broken = [&](issue what, int detail, int extra = 0) { s.broken = {first, what, current, detail, extra}; };
    // A last block ends the chain whatever its next field holds. The loop is finite because a
    // block already in the chain is refused.
    while (!is_last(view.blocks[current].state)) {
        uint16_t next = view.blocks[current].next;
        // A first block with no next link is a complete save of one block. The same on a middle
        // block is a fault, as a last block should have followed.
        if (next == NO_NEXT) {
            if (current != first)
                broken(issue::chain_ends_early, 0);
            break;
        }
        if (next >= card::SAVE_BLOCKS) {
            broken(issue::chain_leaves_card, next);
            break;
        }
        // Links count from 0 and blocks from 1: a link of 4 means block 5. The largest valid link
        // is therefore SAVE_BLOCKS - 1.
        int n = next + 1;
        const block_view &to = view.blocks[n];
        // The order decides which fault is named. A repeat comes first, as the state of a block
        // already visited would give a misleading reason, and the checksum comes before the state
        // because a damaged frame's state means nothing.
        if (in_chain(s, n))
            broken(issue::chain_loops, n);
        else if (!to.good_checksum)
            broken(issue::chain_into_damaged, n);
        else if (to.state == FREE)
            broken(issue::chain_into_free, n);
        else if (to.state != middle && to.state != last)
            broken(s.deleted ? issue::chain_reused : issue::chain_breaks, n, to.state);
        if (!s.whole())
            break;
        s.chain.push_back(n);
        current = n;
    }
    // Checked only on a chain that ended properly. A first block with a size of three blocks but
    // no link gives a chain of one, and is reported with the size in bytes as `detail` and 1 as
    // `extra`; card repair looks for exactly this pattern.
    if (s.whole() && s.size != s.chain.size() * card::BLOCK_BYTES)
        s.broken = {first, issue::size_mismatch, first, static_cast<int>(s.size), static_cast<int>(s.chain.size())};
    return s;
}

} // namespace

// Problems are gathered in the order the checks run and sorted by block at the end. Later checks
// depend on earlier ones: chains need the states of all blocks, and the search for unreached
// blocks needs all chains.
card_view analyse(const uint8_t *card)
{
    card_view view;
    view.card = card;
    view.header = card::card_header_problem(card);
    fixed_list<problem, 4 * card::CARD_BLOCKS + 16> found;
    card::memory_frames frames(card);
    if (view.header != card::frame_problem::none)
        found.push_back({0, issue::card_header, 0, static_cast<int>(view.header), 0});
    for (int b = 1; b <= card::SAVE_BLOCKS; b++) {
        block_view &v = view.blocks[b];
        // These two point into `card` and show later changes to it, while the fields copied below
        // keep the values read now.
        v.dir = card + static_cast<std::size_t>(b) * card::FRAME_BYTES;
        v.data = card + static_cast<std::size_t>(b) * card::BLOCK_BYTES;
        card::block_frames read;
        card::read_block(frames, b, read); // every frame of a card in memory is there
        v.fields = read.dir;
        v.header = read.save;
        v.state = read.state;
        v.next = read.next;
        v.good_checksum = read.good_checksum;
        v.has_save_header = read.has_save_header;
        v.damage = read.damage;

        auto note = [&](issue what, int detail) { found.push_back({b, what, b, detail, 0}); };
        // An unformatted block enters neither `free` nor `unused`, so a save is not placed there.
        v.unformatted = all_zero(v.dir);
        if (v.unformatted)
            continue; // emulators leave blocks so: neither free nor in use, and no fault
        if (!v.good_checksum) {
            note(issue::dir_damaged, static_cast<int>(card::frame_problem::dir_checksum));
            continue; // nothing else of a frame that fails its checksum can be trusted
        }
        if (!known_state(v.state))
            note(issue::unknown_state, v.state);
        if (v.damage == card::frame_problem::dir_no_b)
            note(issue::dir_damaged, static_cast<int>(card::frame_problem::dir_no_b));
        // Tested apart from `damage`, which holds only the first failing check: a frame with
        // another directory fault can lack the save header as well, and then both are noted.
        if (is_first(v.state) && !v.has_save_header)
            note(issue::dir_damaged, static_cast<int>(card::frame_problem::save_no_header));
        // `free` is what a new save may take, deleted blocks included, while `unused` holds only
        // blocks that can be taken without overwriting a deleted save.
        if (v.state == FREE || v.state == DELETED_FIRST || v.state == DELETED_MIDDLE || v.state == DELETED_LAST)
            view.free.push_back(b);
        if (v.state == FREE)
            view.unused.push_back(b);
    }
    bool reached[card::CARD_BLOCKS] = {};
    for (int b = 1; b <= card::SAVE_BLOCKS; b++) {
        if (!view.blocks[b].good_checksum || !is_first(view.blocks[b].state))
            continue;
        view.saves.push_back(follow(view, b));
        const save_view &s = view.saves.back();
        // Broken chains mark their blocks too, so a block before the break is not also reported as
        // unreached.
        for (int part : s.chain)
            reached[part] = true;
        if (!s.whole())
            found.push_back(s.broken);
    }
    // A block in the chains of two saves in use: a change to either breaks the other.
    int owner[card::CARD_BLOCKS] = {};
    // The first save to hold a block owns it, and each later one gives a problem. If the saves in
    // blocks 2 and 7 both run through block 9, the problem is filed under block 9 with 2 as
    // `detail` and 7 as `extra`.
    for (const save_view &s : view.saves) {
        if (s.deleted)
            continue;
        for (int part : s.chain) {
            if (owner[part] != 0 && owner[part] != s.first)
                found.push_back({part, issue::shared_block, part, owner[part], s.first});
            else
                owner[part] = s.first;
        }
    }
    // Two saves in use of one directory name: a console keeps one.
    for (std::size_t i = 0; i < view.saves.size(); i++) {
        const save_view &later = view.saves[i];
        // Each save is compared with earlier ones only and stops at the first match, so three
        // saves of one name give two problems, filed under the later saves.
        for (std::size_t j = 0; j < i && !later.deleted; j++)
            if (!view.saves[j].deleted && same_directory_name(view.blocks[view.saves[j].first].dir, view.blocks[later.first].dir)) {
                found.push_back({later.first, issue::same_name, later.first, view.saves[j].first, 0});
                break;
            }
    }
    for (int b = 1; b <= card::SAVE_BLOCKS; b++)
        // A deleted save's blocks may be partly reused; what is left of it is no problem.
        if (view.blocks[b].good_checksum && (view.blocks[b].state == USED_MIDDLE || view.blocks[b].state == USED_LAST) &&
            !reached[b])
            found.push_back({b, view.blocks[b].state == USED_LAST ? issue::unreached_last : issue::unreached_middle, b, 0, 0});
    // Problems in block order, the card's own first; stable within a block.
    for (int b = 0; b <= card::SAVE_BLOCKS; b++)
        for (const problem &p : found)
            if (p.block == b)
                view.problems.push_back(p);
    return view;
}

// The meaning of `detail` and `extra` depends on `what`: a frame check, a state, a raw link, a
// block number or a size. A new issue needs its text here and the same use of these fields where
// it is found.
std::string problem_text(const problem &p)
{
    char text[160];
    const char *frame_text = card::frame_problem_text(static_cast<card::frame_problem>(p.detail));
    switch (p.what) {
    case issue::none: return "no problem";
    case issue::card_header:
    case issue::dir_damaged: return frame_text;
    case issue::unknown_state:
        std::snprintf(text, sizeof text, "state 0x%02X is neither used, deleted nor free", p.detail);
        break;
    case issue::chain_ends_early:
        std::snprintf(text, sizeof text, "the chain ends at middle block %d, which has no next block", p.at);
        break;
    case issue::chain_leaves_card:
        std::snprintf(text, sizeof text, "the chain leaves the card: block %d links to 0x%04X", p.at, p.detail);
        break;
    case issue::chain_loops:
        std::snprintf(text, sizeof text, "the chain loops: block %d links back to block %d", p.at, p.detail);
        break;
    case issue::chain_into_damaged:
        std::snprintf(text, sizeof text, "the chain runs into block %d, whose directory frame is damaged", p.detail);
        break;
    case issue::chain_into_free: std::snprintf(text, sizeof text, "the chain runs into free block %d", p.detail); break;
    case issue::chain_breaks:
        std::snprintf(text, sizeof text, "the chain breaks at block %d, which is no part of a save (state 0x%02X)",
                      p.detail, p.extra);
        break;
    case issue::chain_reused:
        std::snprintf(text, sizeof text,
                      "the chain breaks at block %d, which is no deleted part of a save (state 0x%02X; it has been "
                      "reused)",
                      p.detail, p.extra);
        break;
    case issue::size_mismatch:
        std::snprintf(text, sizeof text, "the first block gives the save %d bytes, but its chain has %d block%s",
                      p.detail, p.extra, p.extra > 1 ? "s" : "");
        break;
    case issue::shared_block:
        std::snprintf(text, sizeof text, "block %d is in the chains of two saves, those in blocks %d and %d", p.at,
                      p.detail, p.extra);
        break;
    case issue::same_name:
        std::snprintf(text, sizeof text,
                      "the save in block %d has the directory name (product code and file name) of the save in "
                      "block %d; a console keeps one",
                      p.at, p.detail);
        break;
    case issue::unreached_middle:
    case issue::unreached_last:
        std::snprintf(text, sizeof text, "%s block %d is reached by no save's chain",
                      p.what == issue::unreached_last ? "last" : "middle", p.at);
        break;
    }
    return text;
}

// Finds a save by its first block only: a middle or last block gives null. The pointer leads into
// `view` and is good only as long as the view is.
const save_view *save_at(const card_view &view, int block)
{
    for (const save_view &s : view.saves)
        if (s.first == block)
            return &s;
    return nullptr;
}

// Gives 0 when there is no save header or its icon flag is not valid, and cuts a larger count down
// to MAX_ICON_FRAMES, so callers can use the result as a loop bound.
int icon_frames(const block_view &first)
{
    if (!first.has_save_header || !(first.header.icon_flag & ICON_FLAG_VALID))
        return 0;
    return first.header.icon_frames < MAX_ICON_FRAMES ? first.header.icon_frames : MAX_ICON_FRAMES;
}

void icon_rgba(const uint8_t *card, int first, int frame, uint8_t (&rgba)[ICON_FRAME_PIXELS * 4])
{
    const uint8_t *header = card + static_cast<std::size_t>(first) * card::BLOCK_BYTES;
    const uint8_t *pixels = header + static_cast<std::size_t>(frame) * card::FRAME_BYTES;
    for (int i = 0; i < ICON_FRAME_PIXELS; i++) {
        // Two pixels share a byte: 0x2A gives colour 10 for the left pixel and 2 for the right
        // one.
        int index = (pixels[i / 2] >> (i % 2 ? 4 : 0)) & 0x0F; // the low nibble is the left pixel
        const uint8_t *entry = header + card::SAVE_PALETTE + 2 * index;
        // A palette entry is 16 bits, low byte first, with five bits each for red, green and blue
        // from the bottom up. Bit 15 is left out of the channels.
        unsigned colour = static_cast<unsigned>(entry[0] | entry[1] << 8);
        unsigned channel[3] = {colour & 0x1F, (colour >> 5) & 0x1F, (colour >> 10) & 0x1F};
        // Repeats the top three bits at the bottom so that the full range is reached: 31 becomes
        // 255, 16 becomes 132 and 0 stays 0.
        for (int c = 0; c < 3; c++)
            rgba[4 * i + c] = static_cast<uint8_t>(channel[c] << 3 | channel[c] >> 2);
        // Only an entry of 0 is transparent. Black with bit 15 set, 0x8000, is opaque.
        rgba[4 * i + 3] = colour == 0 ? 0 : 0xFF;
    }
}

// Gives pointers into the card, in chain order, which need not be block order. A whole deleted
// save is accepted too. On refusal `blocks` keeps what it held.
bool save_blocks(const card_view &view, int block, std::vector<const uint8_t *> &blocks, std::string &error)
{
    const save_view *s = block >= 1 && block <= card::SAVE_BLOCKS ? save_at(view, block) : nullptr;
    if (!s) {
        error = "block " + std::to_string(block) + " is not the first block of a save";
        return false;
    }
    if (!s->whole()) {
        error = "the save in block " + std::to_string(block) + " is not whole: " + problem_text(s->broken);
        return false;
    }
    blocks.clear();
    for (int b : s->chain)
        blocks.push_back(view.blocks[b].data);
    return true;
}

// The first block's directory frame goes with the data, as it carries the save's name and size.
// `file` is written only after the save has proved whole.
bool export_save(const card_view &view, int block, std::vector<uint8_t> &file, std::string &error)
{
    std::vector<const uint8_t *> blocks;
    if (!save_blocks(view, block, blocks, error))
        return false;
    file = container::save_file_bytes(view.blocks[block].dir, blocks);
    return true;
}

namespace {

std::string blocks_text(const std::vector<int> &blocks)
{
    std::string text;
    for (int b : blocks)
        text += (text.empty() ? "" : ", ") + std::to_string(b);
    return text;
}

// The blocks a save of `needed` blocks goes into, as a console would take
// them: never-used free blocks first, then deleted blocks that are part of
// no whole deleted save, then whole deleted saves', one save after another.
void choose_blocks(const card_view &view, int needed, std::vector<int> &chosen, std::vector<int> &overwritten)
{
    // Say three blocks are needed, block 9 is unused, block 4 is a loose deleted block and blocks
    // 2 and 3 form a whole deleted save. The list grows to 9, 4, 2, 3, is cut to 9, 4, 2 and
    // sorted to 2, 4, 9, and the save in block 2 is named as overwritten.
    chosen.assign(view.unused.begin(), view.unused.end());
    bool in_whole_deleted[card::CARD_BLOCKS] = {};
    for (const save_view &s : view.saves)
        if (s.deleted && s.whole())
            for (int b : s.chain)
                in_whole_deleted[b] = true;
    for (int b : view.free)
        if (view.blocks[b].state != FREE && !in_whole_deleted[b])
            chosen.push_back(b);
    // Stops as soon as there are enough blocks, so no more deleted saves are lost than this order
    // requires.
    for (const save_view &s : view.saves) {
        if (chosen.size() >= static_cast<std::size_t>(needed))
            break;
        if (!s.deleted || !s.whole())
            continue;
        overwritten.push_back(s.first);
        chosen.insert(chosen.end(), s.chain.begin(), s.chain.end());
    }
    // The cut must come before the sort: it drops blocks from the end, where the least expendable
    // ones are.
    if (chosen.size() > static_cast<std::size_t>(needed))
        chosen.resize(static_cast<std::size_t>(needed));
    // Lowest first within what was taken; the deleted saves named are those
    // that lost a block.
    std::sort(chosen.begin(), chosen.end());
    std::vector<int> hit;
    for (int first : overwritten) {
        const save_view *s = save_at(view, first);
        for (int b : s->chain)
            if (std::find(chosen.begin(), chosen.end(), b) != chosen.end()) {
                hit.push_back(first);
                break;
            }
    }
    overwritten = hit;
}

bool place(uint8_t *card, const card_view &view, const container::save_file &save, const import_options &options,
           import_result &result, std::string &error)
{
    // The groups choose_blocks draws on together cover `view.free`, so passing this test means it
    // can supply enough blocks for the loop below.
    if (view.free.size() < static_cast<std::size_t>(save.blocks)) {
        error = "the save needs " + std::to_string(save.blocks) + " free block" + (save.blocks > 1 ? "s" : "") +
                " and the card has " + std::to_string(view.free.size());
        return false;
    }
    std::vector<int> chosen, overwritten;
    choose_blocks(view, save.blocks, chosen, overwritten);
    // `chosen` is already cut to the size of the save and takes unused blocks first, so being
    // longer than `unused` means that some block comes from deleted data. Nothing has been written
    // yet.
    if (options.keep_deleted && chosen.size() > view.unused.size()) {
        std::vector<int> firsts = overwritten;
        error = "the save needs " + std::to_string(save.blocks) + " block" + (save.blocks > 1 ? "s" : "") +
                " and the card has " + std::to_string(view.unused.size()) + " never used; the rest would come from "
                "deleted saves" + (firsts.empty() ? "" : " (blocks " + blocks_text(firsts) + ")") +
                ", which are kept";
        return false;
    }
    for (int i = 0; i < save.blocks; i++) {
        const std::size_t at = static_cast<std::size_t>(i);
        uint8_t *dir = dir_frame(card, chosen[at]);
        // With blocks 2, 4 and 9 chosen, the links stored are 3, 8 and NO_NEXT.
        uint16_t next = i + 1 < save.blocks ? static_cast<uint16_t>(chosen[at + 1] - 1) : NO_NEXT;
        // The first frame keeps the save's own name and size, but its state and link are set anew,
        // since those in the source need not fit this card. A save of one block has only this
        // frame and no last block.
        if (i == 0) {
            std::memcpy(dir, save.directory, card::FRAME_BYTES);
            dir[card::DIR_STATE_LINK] = USED_FIRST;
        } else {
            // Further blocks start from zeros, so nothing of the frame's former owner remains.
            std::memset(dir, 0, card::FRAME_BYTES);
            dir[card::DIR_STATE_LINK] = i + 1 < save.blocks ? USED_MIDDLE : USED_LAST;
        }
        card::set_directory_next(dir, next);
        seal(dir);
        std::memcpy(card + static_cast<std::size_t>(chosen[at]) * card::BLOCK_BYTES,
                    save.data + at * card::BLOCK_BYTES, card::BLOCK_BYTES);
    }
    result.placed = chosen;
    result.overwritten = overwritten;
    return true;
}

// Declared ahead because import_save deletes the old save through it before its definition
// appears.
bool restate(uint8_t *card, const card_view &view, int block, bool to_deleted, std::string &error);

} // namespace

// On false the card is as it was: the checks come before any write, and a failed replacement is
// undone. `view` must describe the card as it is now.
bool import_save(uint8_t *card, const card_view &view, const container::save_file &save, const import_options &options,
                 import_result &result, std::string &error)
{
    result = import_result{};
    if (save.blocks < 1 || save.blocks > card::SAVE_BLOCKS || !save.data) {
        error = "the save holds no blocks a card can take";
        return false;
    }
    if (card::save_header_problem(save.data) != card::frame_problem::none) {
        error = "the save has no save header (its first block does not begin with 'S' 'C')";
        return false;
    }
    if (view.header != card::frame_problem::none) {
        error = std::string("the card is damaged: ") + card::frame_problem_text(view.header);
        return false;
    }
    // Only saves in use count. A deleted save of the same name does not stand in the way.
    int same = 0;
    for (const save_view &s : view.saves)
        if (!s.deleted && same_directory_name(view.blocks[s.first].dir, save.directory)) {
            same = s.first;
            break;
        }
    if (same == 0)
        return place(card, view, save, options, result, error);
    if (!options.replace) {
        error = "the card holds a save of the same directory name '" + container::directory_name(save.directory) +
                "' in block " + std::to_string(same) + " (a console keeps one save of a name)";
        return false;
    }
    // The save of that name deleted first, then the new one placed; on any
    // refusal the card is put back as it was.
    std::vector<uint8_t> before(card, card + card::CARD_BYTES);
    // A failed deletion has written nothing, so there is nothing to put back on this path.
    if (!restate(card, view, same, true, error)) {
        error = "the save of the same name in block " + std::to_string(same) + " cannot be replaced: " + error;
        return false;
    }
    // The given view still shows the old save in use. A new one is needed for its blocks to count
    // as free and be available to the new save.
    const card_view without = analyse(card);
    if (!place(card, without, save, options, result, error)) {
        std::memcpy(card, before.data(), card::CARD_BYTES);
        return false;
    }
    result.replaced = same;
    // The replaced save was just deleted, so placing may list it as overwritten. It is reported in
    // `replaced` alone, not in both.
    result.overwritten.erase(std::remove(result.overwritten.begin(), result.overwritten.end(), same),
                             result.overwritten.end());
    return true;
}

// A shorter form for a save file in memory, with default options. `placed` is set only on success,
// and which deleted saves were overwritten is not passed on.
bool import_save(uint8_t *card, const card_view &view, const uint8_t *file, std::size_t size, std::vector<int> &placed,
                 std::string &error)
{
    container::save_file save;
    if (!container::read_save_file(file, size, "", save, error))
        return false;
    import_result result;
    if (!import_save(card, view, save, import_options{}, result, error))
        return false;
    placed = result.placed;
    return true;
}

namespace {

// Turns every block of a whole save from one set of states to the other.
bool restate(uint8_t *card, const card_view &view, int block, bool to_deleted, std::string &error)
{
    const save_view *s = block >= 1 && block <= card::SAVE_BLOCKS ? save_at(view, block) : nullptr;
    const char *wanted = to_deleted ? "a save in use" : "a deleted save";
    // The save must be in the opposite state to the one wanted, so deleting a deleted save is
    // refused rather than quietly accepted.
    if (!s || s->deleted != !to_deleted) {
        error = "block " + std::to_string(block) + " is not the first block of " + wanted;
        return false;
    }
    if (!s->whole()) {
        error = "the save in block " + std::to_string(block) + " is not whole: " + problem_text(s->broken);
        return false;
    }
    // Broken saves in use are compared as well: the blocks they do reach are still theirs.
    for (const save_view &other : view.saves) {
        if (other.first == s->first || other.deleted)
            continue;
        for (int b : s->chain)
            if (in_chain(other, b)) {
                error = "block " + std::to_string(b) + " of the save is also in the chain of the save in block " +
                        std::to_string(other.first) + (to_deleted ? ", which would lose it" : ", which uses it");
                return false;
            }
        // Matters only when bringing a save back, as deleting cannot create a second save in use
        // of one name.
        if (!to_deleted && same_directory_name(view.blocks[other.first].dir, view.blocks[s->first].dir)) {
            error = "the save in block " + std::to_string(other.first) + " has its directory name '" +
                    container::directory_name(view.blocks[s->first].dir) + "' (a console keeps one save of a name)";
            return false;
        }
    }
    // The frames of block numbers 0 to 15 are enough of a copy, since only directory frames change
    // here and the data blocks are not touched.
    uint8_t before[card::CARD_BLOCKS * card::FRAME_BYTES];
    std::memcpy(before, card, sizeof before);
    for (int b : s->chain) {
        uint8_t *dir = dir_frame(card, b);
        // Only the used or deleted part of the state changes. A first, middle or last block keeps
        // its place and its next link, which is what lets the chain be followed again later.
        dir[card::DIR_STATE_LINK] = card::state_byte(to_deleted ? card::STATE_DELETED : card::STATE_USED,
                                                     card::link_of(dir[card::DIR_STATE_LINK]));
        seal(dir);
    }
    if (to_deleted)
        return true;
    // Blocks brought back in use can lengthen the chain of a save that
    // ran into them while they were deleted: then two saves in use would
    // share them, and deleting either would lose the other's blocks.
    const card_view after = analyse(card);
    // This needs a fresh analysis, because in the old view the other save's chain still stops at
    // the deleted block.
    for (const save_view &other : after.saves) {
        if (other.first == s->first || other.deleted)
            continue;
        for (int b : s->chain)
            if (in_chain(other, b)) {
                std::memcpy(card, before, sizeof before);
                error = "block " + std::to_string(b) + " of the save would join the chain of the save in block " +
                        std::to_string(other.first);
                return false;
            }
    }
    return true;
}

} // namespace

// The data and links stay on the card, so the save can be brought back until another one takes its
// blocks.
bool delete_save(uint8_t *card, const card_view &view, int block, std::string &error)
{
    return restate(card, view, block, true, error);
}

// Besides a whole chain, this needs the name to be free among saves in use and no such save to
// reach the blocks, before or after the change.
bool undelete_save(uint8_t *card, const card_view &view, int block, std::string &error)
{
    return restate(card, view, block, false, error);
}

// Entry number i of the list always belongs to replacement frame REMAP_DATA_FRAME + i, so a
// skipped entry does not shift those after it.
remap_list remapped_frames(const uint8_t *card)
{
    remap_list remaps;
    for (int entry = 0; entry < REMAP_ENTRIES; entry++) {
        const uint8_t *f = card + static_cast<std::size_t>(REMAP_LIST_FRAME + entry) * card::FRAME_BYTES;
        // The frame number is 32 bits, low byte first. It stays unsigned so that a value such as
        // 0xFFFFFFFF is dropped as beyond the card instead of turning into a negative index.
        const uint32_t frame = static_cast<uint32_t>(f[0]) | static_cast<uint32_t>(f[1]) << 8 |
                               static_cast<uint32_t>(f[2]) << 16 | static_cast<uint32_t>(f[3]) << 24;
        // Frame 0 and the list with its replacements are never remapped.
        const bool in_list = frame >= static_cast<uint32_t>(REMAP_LIST_FRAME) &&
                             frame < static_cast<uint32_t>(REMAP_DATA_FRAME + REMAP_ENTRIES);
        if (frame == 0 || in_list || frame >= static_cast<uint32_t>(card::CARD_FRAMES) ||
            card::frame_checksum(f) != f[card::FRAME_CHECKSUM])
            continue;
        remaps.push_back({static_cast<int>(frame), REMAP_DATA_FRAME + entry});
    }
    return remaps;
}

// Copies each replacement over the frame it stands for, so that the rest of the code can read the
// card by plain frame numbers. If two entries name the same frame, the later one wins.
void resolve_remaps(uint8_t *card, const remap_list &remaps)
{
    for (const remap &r : remaps)
        std::memcpy(card + static_cast<std::size_t>(r.frame) * card::FRAME_BYTES,
                    card + static_cast<std::size_t>(r.replacement) * card::FRAME_BYTES, card::FRAME_BYTES);
}

// The reverse of resolve_remaps: new contents of a remapped frame go to its replacement, and the
// frame itself keeps the bytes it has on the card.
void store_resolved(uint8_t *card, const uint8_t *resolved, const remap_list &remaps)
{
    for (int f = 0; f < card::CARD_FRAMES; f++) {
        const std::size_t at = static_cast<std::size_t>(f) * card::FRAME_BYTES;
        const remap *r = nullptr;
        for (const remap &each : remaps)
            if (each.frame == f)
                r = &each;
        if (!r)
            std::memcpy(card + at, resolved + at, card::FRAME_BYTES);
    }
    // Must follow the loop above, which also copies the replacement frames as they stand in
    // `resolved`. The other way round, those old bytes would overwrite the new contents.
    for (const remap &r : remaps)
        std::memcpy(card + static_cast<std::size_t>(r.replacement) * card::FRAME_BYTES,
                    resolved + static_cast<std::size_t>(r.frame) * card::FRAME_BYTES, card::FRAME_BYTES);
}

} // namespace cardview
