// A whole card in memory (card::CARD_BYTES in frame order) as its frames
// describe it: every save block checked with the library's own parser, the
// saves with their chains of blocks, every problem the card has, the blocks
// free for a new save; and the changes a console makes to a card (a save
// deleted, brought back, copied in or out), made in memory.
//
// Nothing here trusts the card: links, states and sizes may be anything.
#ifndef KORVANE_IMAGE_CARD_VIEW_H
#define KORVANE_IMAGE_CARD_VIEW_H

#include "card_frames.h"
#include "card_geometry.h"
#include "containers.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace cardview {

// Directory states (byte 0 of a directory frame) and the next-block field.
using card::DELETED_FIRST, card::DELETED_LAST, card::DELETED_MIDDLE, card::FREE;
using card::NO_NEXT;
using card::USED_FIRST, card::USED_LAST, card::USED_MIDDLE;
constexpr uint8_t UNFORMATTED = 0x00; // an all-zero directory frame: never formatted, neither free nor in use
constexpr int ICON_FRAME_PIXELS = 16 * 16;
constexpr int MAX_ICON_FRAMES = 3;

struct block_view {
    const uint8_t *dir = nullptr;       // its directory frame
    const uint8_t *data = nullptr;      // the block itself; the save header frame on a first block
    // What card::read_block gives (block_reader.h), the analysis's one way to a block.
    mcb_info_dir fields{};              // read whatever the checks say
    mcb_info_dat header{};              // the save header's counts and plain title, when it has one
    bool has_save_header = false;       // begins 'S' 'C'
    bool good_checksum = false;
    bool unformatted = false;           // the directory frame is all zero
    // The library's checks of the block's own frames, the first that fails
    // (the card header frame is the card's: card_view::header).
    card::frame_problem damage = card::frame_problem::none;
    uint8_t state = 0;                  // byte 0
    uint16_t next = NO_NEXT;            // bytes 8..9, little-endian
};

// A list of at most N items kept in place: the analysis of a card
// allocates nothing (the fuzz targets run it some 100 000 times a second).
template <typename T, int N> class fixed_list {
public:
    void push_back(const T &item)
    {
        if (count_ < N)
            items_[count_++] = item;
    }
    std::size_t size() const { return static_cast<std::size_t>(count_); }
    bool empty() const { return count_ == 0; }
    const T &operator[](std::size_t i) const { return items_[i]; }
    const T &back() const { return items_[count_ - 1]; }
    const T *begin() const { return items_; }
    const T *end() const { return items_ + count_; }
    std::vector<T> to_vector() const { return std::vector<T>(begin(), end()); }

private:
    T items_[static_cast<std::size_t>(N)];
    int count_ = 0;
};

// What is wrong, with the numbers its sentence names (problem_text).
enum class issue {
    none,
    card_header,        // detail: the card::frame_problem
    dir_damaged,        // detail: the card::frame_problem of the block's own frames
    unknown_state,      // detail: the state byte
    chain_ends_early,   // at: the middle block that has no next block
    chain_leaves_card,  // at: the block; detail: its link
    chain_loops,        // at: the block; detail: the block it links back to
    chain_into_damaged, // detail: the block whose directory frame is damaged
    chain_into_free,    // detail: the free block
    chain_breaks,       // detail: the block; extra: its state
    chain_reused,       // the same in a deleted save: the block has been reused
    size_mismatch,      // detail: the size; extra: the chain's length
    unreached_middle,   // at: the block
    unreached_last,     // at: the block
    shared_block,       // at: the block; detail, extra: the first blocks of the two saves whose chains hold it
    same_name,          // the save's first block; detail: the first block of the earlier save of that name
};

// Plain data (no initialisers): lists of them cost nothing to set up.
struct problem {
    int block; // 0: the card header frame; else the block, or the first block of the save
    issue what;
    int at, detail, extra;
};

// The problem in plain words, e.g. "the chain runs into free block 4".
std::string problem_text(const problem &p);

struct save_view {
    int first = 0;
    bool deleted = false;
    fixed_list<int, card::SAVE_BLOCKS> chain; // the blocks in order, as far as the chain can be followed
    problem broken{};                          // why the chain is not whole; issue::none when it is
    uint32_t size = 0;                         // bytes, from the first directory frame
    bool whole() const { return broken.what == issue::none; }
};

struct card_view {
    const uint8_t *card = nullptr;
    card::frame_problem header = card::frame_problem::none;
    block_view blocks[card::CARD_BLOCKS];            // 1..15; entry 0 unused
    fixed_list<save_view, card::SAVE_BLOCKS> saves;  // one per first block, used or deleted, in block order
    fixed_list<problem, 4 * card::CARD_BLOCKS + 16> problems; // in block order
    fixed_list<int, card::SAVE_BLOCKS> free;         // free or deleted blocks, lowest first
    fixed_list<int, card::SAVE_BLOCKS> unused;       // free blocks never used since formatting (0xA0), lowest first
};

card_view analyse(const uint8_t *card);

// The save whose first block is `block`, or null.
const save_view *save_at(const card_view &view, int block);

// The save's icon frames (0..3): none unless its icon flag says valid.
int icon_frames(const block_view &first);
// Icon frame 1..3 of the save in `first` as 16 x 16 RGBA pixels, rows top
// to bottom: the save header's palette, 5-bit colours scaled to 8 bits,
// colour 0x0000 transparent.
void icon_rgba(const uint8_t *card, int first, int frame, uint8_t (&rgba)[ICON_FRAME_PIXELS * 4]);

// The changes, each on the card that `view` describes (view.card) and
// made by analyse just before. Each makes all of it or, returning false
// with a sentence in `error`, nothing: the card is then unchanged.
// The save whose first block is `block`, whole: its blocks in chain order
// (pointers into the card; its first directory frame is card frame `block`).
bool save_blocks(const card_view &view, int block, std::vector<const uint8_t *> &blocks, std::string &error);
// The same as a single save (.mcs).
bool export_save(const card_view &view, int block, std::vector<uint8_t> &file, std::string &error);
// A single save put on the card as a console does: never beside a save of
// the same directory name (with `replace` that save is deleted first, in
// the same change); into never-used free blocks (0xA0) first, lowest
// first, and only when they are too few into the blocks of deleted saves
// (those no longer whole first), unless `keep_deleted`.
struct import_options {
    bool replace = false;
    bool keep_deleted = false;
};
struct import_result {
    std::vector<int> placed;      // the save's blocks, in chain order
    std::vector<int> overwritten; // first blocks of the deleted saves whose blocks were taken (whole before)
    int replaced = 0;             // first block of the save of the same name that was deleted, or 0
};
bool import_save(uint8_t *card, const card_view &view, const container::save_file &save, const import_options &options,
                 import_result &result, std::string &error);
// Old form: no options, the blocks placed.
bool import_save(uint8_t *card, const card_view &view, const uint8_t *file, std::size_t size, std::vector<int> &placed,
                 std::string &error);
// A whole save marked deleted, or in use again, as a console does it. A
// save whose chain shares a block with another save's is not deleted (that
// save would lose the block), and one is not brought back beside a save in
// use of the same directory name.
bool delete_save(uint8_t *card, const card_view &view, int block, std::string &error);
bool undelete_save(uint8_t *card, const card_view &view, int block, std::string &error);

// The broken-sector list in frames 16..35 of block 0: entry N names a
// frame the card no longer uses (bytes 0..3, little-endian; 0xFFFFFFFF no
// entry; byte 127 the checksum), whose data is then in frame 36 + N.
constexpr int REMAP_LIST_FRAME = 16, REMAP_ENTRIES = 20, REMAP_DATA_FRAME = 36;
struct remap {
    int frame;       // the frame remapped
    int replacement; // the frame that holds its data
};
using remap_list = fixed_list<remap, REMAP_ENTRIES>;
// The entries that name a frame outside block 0's header, list and
// replacements; others (bad checksums, frames off the card) are left out.
remap_list remapped_frames(const uint8_t *card);
// Every remapped frame of `card` given its replacement's bytes (in place).
void resolve_remaps(uint8_t *card, const remap_list &remaps);
// The other way: the bytes of each remapped frame of `resolved` stored in
// its replacement frame of `card`; the rest of `resolved` copied over
// `card` except the remapped frames themselves, which stay as they were.
void store_resolved(uint8_t *card, const uint8_t *resolved, const remap_list &remaps);

} // namespace cardview

#endif
