/*
 * Copies a whole memory card into a buffer, and puts a card image onto a card with a check
 * afterwards. dump_card is one pass over the frames that ends at the first failure or stop.
 * card_restore works in two steps, look and then restore, which reuses the frames look has read.
 * Inside restore the order is read all, back up, write what differs, read that back; the copy of
 * the card taken first decides which frames the later phases touch. Progress goes out through the
 * events, and failures come back as finished text.
 */
#include "whole_card.h"

#include "card_io.h"
#include "card_view.h"
#include "title_text.h"

#include <cstdio>
#include <cstring>

dump_events::~dump_events() = default;
restore_events::~restore_events() = default;

namespace {

std::string quoted(const std::string &name) { return "'" + name + "'"; }

std::string blocks_text(int first, int last)
{
    if (first == last)
        return "block " + std::to_string(first);
    return "blocks " + std::to_string(first) + "-" + std::to_string(last);
}

std::string read_block_failure(const frame_card &card, int block)
{
    return "Failed! Error reading block " + std::to_string(block) + " from Memory Card.\n\n" + card_fault_text(card);
}

// One line per save: block, title, blocks.
std::string saves_text(const cardview::card_view &view, bool utf8)
{
    std::string t;
    if (view.header != card::frame_problem::none)
        t += std::string("  no card header (") + card::frame_problem_text(view.header) + "): not a formatted card\n";
    if (view.saves.empty())
        t += "  no saves\n";
    for (const cardview::save_view &s : view.saves) {
        const cardview::block_view &first = view.blocks[s.first];
        // The save header's own block count is preferred; without a header the length of the
        // save's chain stands in.
        std::size_t blocks = first.has_save_header ? first.header.blocks : s.chain.size();
        // A title is the card's text: no control character of it reaches the terminal.
        std::string title = terminal_text(save_title(first, utf8), utf8);
        char line[32];
        // Only the fixed part goes through the small buffer. The title, which escapes can make
        // four times as long, is appended to the string instead.
        std::snprintf(line, sizeof line, "  Block %2d: '", s.first);
        t += line + title + "', " + std::to_string(blocks) + " block" + (blocks == 1 ? "" : "s") +
             (s.deleted ? " (deleted)" : "") + "\n";
    }
    return t;
}

} // namespace

// Cuts the text at each newline and skips empty pieces, so "A", a blank line and "B" give "A B". A
// last line without a newline counts too.
std::string one_message(const std::string &lines)
{
    std::string out;
    std::size_t at = 0;
    while (at < lines.size()) {
        std::size_t end = lines.find('\n', at);
        if (end == std::string::npos)
            end = lines.size();
        std::string line = lines.substr(at, end - at);
        if (!line.empty())
            out += (out.empty() ? "" : " ") + line;
        at = end + 1;
    }
    return out;
}

// --- the dump ------------------------------------------------------------------------------

dump_outcome dump_card(frame_card &reader, const card_link &link, unsigned char *card, dump_events &events)
{
    dump_outcome out;
    int done = 0;
    for (int block = 0; block < card::CARD_BLOCKS; block++) {
        events.block_begins(block);
        unsigned char *data = card + static_cast<std::size_t>(block) * card::BLOCK_BYTES;
        for (int i = 0; i < card::BLOCK_FRAMES; i++) {
            // f counts over the whole card: frame 5 of block 2 is 2 * 64 + 5 = 133.
            const int f = block * card::BLOCK_FRAMES + i;
            if (!events.go_on()) {
                out.stopped = true;
                // A stop fills in the place as a failed read does, but leaves failure and hint
                // empty; stopped tells the two apart.
                out.failed_block = block;
                out.failed_frame = f;
                return out;
            }
            if (!reader.read_frame(f, data + static_cast<std::size_t>(i) * card::FRAME_BYTES)) {
                out.failed_block = block;
                out.failed_frame = f;
                out.failure = read_block_failure(reader, block);
                out.hint = stop_hint_text(link, f, f > 0);
                return out;
            }
            events.frame_read(++done);
        }
        events.block_read(block, data);
    }
    out.whole = true;
    return out;
}

// --- the restore -------------------------------------------------------------------------

card_restore::card_restore(std::string path, const uint8_t *image)
    : path_(std::move(path)), image_(image, image + card::CARD_BYTES), before_(card::CARD_BYTES, 0),
      look_(card::CARD_BYTES, 0), looked_(card::CARD_FRAMES, false)
{
}

const uint8_t *card_restore::image_frame(int frame) const
{
    return image_.data() + static_cast<std::size_t>(frame) * card::FRAME_BYTES;
}

// Compares the image with before_, the card as it was, and not with the card now. The answer has
// meaning only once restore has read the card; before_ then stays unchanged, so the writing and
// checking phases pick the same frames.
bool card_restore::differs(int frame) const
{
    return std::memcmp(image_frame(frame), before_.data() + static_cast<std::size_t>(frame) * card::FRAME_BYTES,
                       card::FRAME_BYTES) != 0;
}

int card_restore::differing_in(int block) const
{
    int n = 0;
    for (int f = block * card::BLOCK_FRAMES; f < (block + 1) * card::BLOCK_FRAMES; f++)
        n += differs(f) ? 1 : 0;
    return n;
}

std::string card_restore::nothing_written() const
{
    return "Nothing was written; the card and " + quoted(path_) + " are as they were.";
}

// An empty backup_ is taken to mean that no backup was wanted, so this text fits only after the
// backup step of restore.
std::string card_restore::kept() const
{
    std::string s = quoted(path_) + " was kept; ";
    if (backup_.empty())
        s += "no backup was made (--no-backup). Run kvload again to finish the restore.";
    else
        s += "the card as it was is in " + quoted(backup_) + ". Run kvload again to finish the restore, or 'kvload " +
             backup_ + "' to put the card back as it was.";
    return s;
}

// The frames before `frame` hold the image, the frame itself either, the
// later ones their earlier bytes (where those differ from the image at all).
std::string card_restore::after_failed_write(int frame) const
{
    // Frame 130 is frame 2 of block 2: the text says that blocks 0-1 and frames 0-1 of block 2
    // hold the image, that frame 130 may hold either, and that from frame 131 on the card is as
    // before.
    int block = frame / card::BLOCK_FRAMES, in_block = frame % card::BLOCK_FRAMES;
    std::string s = "The card now holds " + quoted(path_) + " in ";
    if (frame == 0)
        s += "no frame";
    else if (in_block == 0)
        s += blocks_text(0, block - 1);
    else
        s += (block > 0 ? blocks_text(0, block - 1) + " and " : std::string()) +
             (in_block == 1 ? std::string("frame 0") : "frames 0-" + std::to_string(in_block - 1)) + " of block " +
             std::to_string(block);
    s += "; frame " + std::to_string(frame) + " (frame " + std::to_string(in_block) + " of block " +
         std::to_string(block) + ") may hold either";
    // The card's last frame has nothing after it, so this part is then left out. The later blocks
    // are named only when the failed frame ends its block: after frame 127 comes frame 128, that
    // is blocks 2-15.
    if (frame + 1 < card::CARD_FRAMES) {
        s += ", and from frame " + std::to_string(frame + 1) + " on";
        s += block + 1 < card::CARD_BLOCKS && in_block == card::BLOCK_FRAMES - 1
                 ? " (" + blocks_text(block + 1, card::CARD_BLOCKS - 1) + ")"
                 : "";
        s += " it holds what it held before";
    }
    return s + ". " + kept();
}

// Knows only the block and not the frame, so it calls the block partly written. Unlike
// after_failed_write, the text ends in a newline.
std::string card_restore::stopped_in_block(int block) const
{
    std::string s = "Stopped while writing block " + std::to_string(block) + ": the card holds " + quoted(path_) +
                    " in " + (block == 0 ? std::string("no block before it") : blocks_text(0, block - 1)) +
                    ", block " + std::to_string(block) + " partly";
    if (block + 1 < card::CARD_BLOCKS)
        s += ", and what it held before in " + blocks_text(block + 1, card::CARD_BLOCKS - 1);
    return s + ". " + kept() + "\n";
}

bool card_restore::look(frame_card &reader, const card_link &link, std::string &failure_lines)
{
    int failed_frame = 0;
    // Notes for each frame whether it came, which lets restore skip reading it again. failed_frame
    // is the last one tried, and so the failed one when a read returns false.
    auto read = [&](int f) {
        looked_[static_cast<std::size_t>(f)] =
            static_cast<bool>(reader.read_frame(f, look_.data() + static_cast<std::size_t>(f) * card::FRAME_BYTES));
        failed_frame = f;
        return looked_[static_cast<std::size_t>(f)];
    };
    bool ok = true;
    // A quarter of a 64-frame block is the 16 directory frames. They must all be in look_ before
    // analyse can tell where the saves begin.
    for (int f = 0; ok && f < card::BLOCK_FRAMES / 4; f++)
        ok = read(f);
    if (ok) {
        cardview::card_view directory = cardview::analyse(look_.data());
        // The save header is in the first frame of a save's first block, so a save starting at
        // block 3 needs frame 192. Deleted saves in the list are read as well.
        for (const cardview::save_view &s : directory.saves)
            if (!(ok = read(s.first * card::BLOCK_FRAMES)))
                break;
    }
    if (ok)
        return true;
    failure_lines = "Failed! Error reading frame " + std::to_string(failed_frame) + " from Memory Card.\n" +
                    card_fault_text(reader) + stop_hint_text(link, failed_frame, failed_frame > 0) +
                    nothing_written() + "\n";
    return false;
}

std::string card_restore::look_text(bool utf8) const
{
    return "The card holds now:\n" + saves_text(cardview::analyse(look_.data()), utf8) + quoted(path_) + " holds:\n" +
           saves_text(cardview::analyse(image_.data()), utf8);
}

int card_restore::looked() const
{
    int n = 0;
    for (bool b : looked_)
        n += b ? 1 : 0;
    return n;
}

// Covers only the frames look has read, so 0 does not prove that the whole card equals the image.
int card_restore::looked_differing() const
{
    int n = 0;
    for (int f = 0; f < card::CARD_FRAMES; f++)
        if (looked_[static_cast<std::size_t>(f)] &&
            std::memcmp(image_frame(f), look_.data() + static_cast<std::size_t>(f) * card::FRAME_BYTES,
                        card::FRAME_BYTES) != 0)
            n++;
    return n;
}

bool card_restore::restore(frame_card &reader, const card_link &link, int backup_dir, const std::string &stamp,
                           restore_events &events, std::string &failure_lines)
{
    // The whole card as it is, before anything changes. The frames the look
    // read a moment ago (nothing was written since) are taken from it
    // rather than read again.
    int total = card::CARD_FRAMES, done = 0;
    events.reading_begins();
    for (int block = 0; block < card::CARD_BLOCKS; block++) {
        events.block_begins(restore_phase::reading, block);
        for (int f = block * card::BLOCK_FRAMES; f < (block + 1) * card::BLOCK_FRAMES; f++) {
            const std::size_t at = static_cast<std::size_t>(f) * card::FRAME_BYTES;
            if (!events.go_on()) {
                failure_lines = "Stopped before anything was written. " + nothing_written() + "\n";
                return false;
            }
            if (looked_[static_cast<std::size_t>(f)]) {
                std::memcpy(before_.data() + at, look_.data() + at, card::FRAME_BYTES);
            } else if (!reader.read_frame(f, before_.data() + at)) {
                failure_lines = read_block_failure(reader, block) + stop_hint_text(link, f, true) +
                                nothing_written() + "\n";
                return false;
            }
            // Frames taken from the look count as well, so done stands at 1024 when this phase
            // ends.
            events.frame_done(restore_phase::reading, ++done, total);
        }
        events.block_done(restore_phase::reading, block);
    }
    // The backup has to be made before the first write: from then on, before_ in memory would be
    // the only copy of what the card held.
    if (backup_dir != NO_BACKUP) {
        std::string error;
        if (!create_backup(before_.data(), before_.size(), stamp, backup_, error, backup_dir)) {
            // kept() and backup() treat an empty name as no backup, so whatever a failed attempt
            // left here is cleared.
            backup_.clear();
            failure_lines = "Failed! Could not write the backup of the card: " + error + ". " + nothing_written() +
                            " Run kvload where you may write files, or give --no-backup to restore without one.\n";
            return false;
        }
        events.backup_made(backup_);
    } else {
        events.no_backup();
    }

    // Only the frames that differ.
    to_write_ = 0;
    for (int block = 0; block < card::CARD_BLOCKS; block++)
        to_write_ += differing_in(block);
    // The card has been read in full and equals the image, so there is nothing to write or read
    // back.
    if (to_write_ == 0) {
        events.nothing_to_write();
        return true;
    }
    // Each differing frame is written once and read back once: with 10 of them total goes from
    // 1024 to 1044, and done keeps counting up from 1024.
    total += 2 * to_write_;
    for (int block = 0; block < card::CARD_BLOCKS; block++) {
        if (differing_in(block) == 0) {
            events.block_holds_it(block);
            continue;
        }
        events.block_begins(restore_phase::writing, block);
        // Frames are written in rising order, and after_failed_write relies on that when it says
        // which part of the card holds the image.
        for (int f = block * card::BLOCK_FRAMES; f < (block + 1) * card::BLOCK_FRAMES; f++) {
            if (!differs(f))
                continue;
            if (!events.go_on()) {
                // Between two frames: those before `f` are written, `f` and
                // the later ones hold what they held.
                failure_lines = "Stopped before writing frame " + std::to_string(f) + ". " +
                                after_failed_write(f) + "\n";
                return false;
            }
            if (!reader.write_frame(f, image_frame(f))) {
                failure_lines = "Failed! Error writing block " + std::to_string(block) + " to Memory Card (" + path_ +
                                ").\n" + card_fault_text(reader) + stop_hint_text(link, f, true) +
                                after_failed_write(f) + "\n";
                return false;
            }
            events.frame_done(restore_phase::writing, ++done, total);
        }
        events.block_done(restore_phase::writing, block);
    }

    events.checking_begins();
    std::string differing;
    for (int block = 0; block < card::CARD_BLOCKS; block++) {
        // before_ still has the old bytes, so this finds again just the blocks that were written.
        if (differing_in(block) == 0)
            continue;
        events.block_begins(restore_phase::checking, block);
        int first_wrong = -1;
        for (int f = block * card::BLOCK_FRAMES; f < (block + 1) * card::BLOCK_FRAMES; f++) {
            if (!differs(f))
                continue;
            unsigned char now[card::FRAME_BYTES];
            if (!reader.read_frame(f, now)) {
                failure_lines = read_block_failure(reader, block) + stop_hint_text(link, f, true) +
                                "Failed! The card could not be read back, so the restore is not proven: every frame "
                                "that differed was written. " + kept() + "\n";
                return false;
            }
            // Only the first wrong frame of a block is kept for the event, but reading goes on, so
            // that the final message names all the wrong blocks and done still reaches total.
            if (first_wrong < 0 && std::memcmp(now, image_frame(f), card::FRAME_BYTES) != 0)
                first_wrong = f;
            events.frame_done(restore_phase::checking, ++done, total);
        }
        if (first_wrong < 0) {
            events.block_done(restore_phase::checking, block);
            continue;
        }
        events.block_differs(block, first_wrong);
        differing += (differing.empty() ? "" : ", ") + std::to_string(block);
    }
    if (!differing.empty()) {
        // A comma in the list means more than one block: "2, 5" gives "blocks", "2" gives "block".
        failure_lines = "Failed! The card does not hold what " + quoted(path_) + " holds (block" +
                        (differing.find(',') == std::string::npos ? "" : "s") + " " + differing + "). " + kept() +
                        "\n";
        return false;
    }
    return true;
}
