/*
 * Changes a memory card through a copy in memory: frames are read as they are needed, a change
 * becomes an ordered list of frames, and the known old bytes are saved before the first write.
 * open() comes first, because later reads depend on the remap list it loads; then come further
 * fetches, the caller's edit of the card_file, file_change() or frames_change(), and write(). All
 * steps share `frames_`, the bytes known from the card, against which a change is compared.
 * Failures come back as finished sentences for the caller to show.
 */
#include "card_place.h"

#include "card_view.h"
#include "image_actions.h"

#include <algorithm>
#include <cstring>

namespace {

std::string block_of(int frame) { return "block " + std::to_string(frame / card::BLOCK_FRAMES); }

} // namespace

// The lookup is a single step: the first entry naming the frame wins, and its replacement is not
// looked up in turn. With an entry 130 to 40, frame 130 gives 40 and frame 131 stays 131.
int physical_frame(const card_file &file, int frame)
{
    for (const cardview::remap &r : file.remaps)
        if (r.frame == frame)
            return r.replacement;
    return frame;
}

std::string frame_list(const std::vector<int> &frames)
{
    if (frames.empty())
        return "none";
    std::string t;
    for (std::size_t i = 0; i < frames.size(); i++) {
        // Runs of frames as FIRST-LAST.
        std::size_t j = i;
        // For {0, 1, 2, 3, 7}, j stops at index 3 and the text is "0-3"; i = j then lets the loop
        // step on to 7. The list is not sorted, so {3, 2} gives "3, 2".
        while (j + 1 < frames.size() && frames[j + 1] == frames[j] + 1)
            j++;
        t += (t.empty() ? "" : ", ") + std::to_string(frames[i]) + (j > i ? "-" + std::to_string(frames[j]) : "");
        i = j;
    }
    return t;
}

// Taken by value because the remaps are resolved in place, and the caller's bytes must stay raw
// frames.
std::string check_summary(std::vector<uint8_t> card_bytes)
{
    const cardview::remap_list remaps = cardview::remapped_frames(card_bytes.data());
    cardview::resolve_remaps(card_bytes.data(), remaps);
    const cardview::card_view view = cardview::analyse(card_bytes.data());
    if (view.problems.empty())
        return "no problems";
    std::string t = plural(view.problems.size(), "problem") + ": ";
    for (std::size_t i = 0; i < view.problems.size(); i++)
        t += (i ? "; " : "") + std::string("block ") + std::to_string(view.problems[i].block) + ": " +
             cardview::problem_text(view.problems[i]);
    return t;
}

card_place::card_place(frame_card &card, std::string where)
    : card_(card), where_(std::move(where)), frames_(card)
{
}

// The sentence says nothing was written, so it fits only reads made before write(). on_failure
// runs before the card is asked for its fault.
std::string card_place::read_failure(int frame)
{
    if (on_failure)
        on_failure();
    std::string fault = card_.fault();
    return "Could not read frame " + std::to_string(frame) + " (" + block_of(frame) + ") of " + where_ +
           (fault.empty() ? "" : ": " + fault) + ". Nothing was written; check that the card is seated and the "
           "cable, then try again";
}

bool card_place::fetch_frames(card_file &file, const std::vector<int> &frames, std::string &error)
{
    for (int f : frames) {
        const int p = physical_frame(file, f);
        if (!frames_.fetch(p)) {
            error = read_failure(p);
            return false;
        }
    }
    // The whole image is replaced by the cache, so fetch before editing `file`: an earlier edit of
    // the image would be lost. After a failed read this is not reached and `file` keeps its former
    // image.
    file.image.card = frames_.bytes();
    resolve(file);
    return true;
}

bool card_place::fetch_blocks(card_file &file, const std::vector<int> &blocks, std::string &error)
{
    std::vector<int> frames;
    for (int b : blocks)
        for (int f = 0; f < card::BLOCK_FRAMES; f++)
            frames.push_back(b * card::BLOCK_FRAMES + f);
    return fetch_frames(file, frames, error);
}

bool card_place::open(const std::string &path, card_file &file, std::string &error)
{
    file = card_file{};
    file.path = path;
    file.on_card = true;
    file.image.k = container::kind::raw;
    std::vector<int> head;
    // The remap list is still empty here, so these frames are read under their own numbers.
    // resolve() must see them before the second fetch can follow remaps.
    for (int f = 0; f < cardview::REMAP_LIST_FRAME + cardview::REMAP_ENTRIES; f++)
        head.push_back(f);
    if (!fetch_frames(file, head, error))
        return false;
    std::vector<int> save_headers;
    // Directory frame b describes block b, and its first byte tells whether a save starts there.
    // For block 3 that is byte 384, and the save header is frame 192.
    for (int b = 1; b <= card::SAVE_BLOCKS; b++)
        if (card::link_of(file.card()[static_cast<std::size_t>(b) * card::FRAME_BYTES]) == card::LINK_FIRST)
            save_headers.push_back(b * card::BLOCK_FRAMES);
    return fetch_frames(file, save_headers, error);
}

card_place::change card_place::frames_change(const std::vector<uint8_t> &after, const std::vector<int> &order) const
{
    change c;
    c.after = after;
    for (int f : order) {
        const std::size_t at = static_cast<std::size_t>(f) * card::FRAME_BYTES;
        // A frame that was never read cannot be compared, so it is always written and adds nothing
        // to `old`. If 192 is unread and 3 is known to be equal, order {192, 3} gives to_write
        // {192}.
        if (frames_.has(f)) {
            if (std::memcmp(frames_.bytes().data() + at, after.data() + at, card::FRAME_BYTES) == 0)
                continue;
            saved_frame s;
            s.frame = f;
            std::memcpy(s.bytes, frames_.bytes().data() + at, card::FRAME_BYTES);
            c.old.push_back(s);
        }
        c.to_write.push_back(f);
    }
    return c;
}

bool card_place::file_change(card_file &file, const std::vector<int> &whole_blocks,
                             const std::vector<int> &unread_blocks, int first_block, change &out, std::string &error)
{
    std::vector<int> to_read;
    for (int b : whole_blocks)
        if (std::find(unread_blocks.begin(), unread_blocks.end(), b) == unread_blocks.end())
            for (int f = 0; f < card::BLOCK_FRAMES; f++)
                to_read.push_back(physical_frame(file, b * card::BLOCK_FRAMES + f));
    // Reading these first gives frames_change() the old bytes to keep, and lets it drop frames
    // that already match.
    for (int f : to_read)
        if (!frames_.fetch(f)) {
            error = read_failure(f);
            return false;
        }
    std::vector<uint8_t> after = file.image.card;
    // Turns the resolved view back into raw frames, so that a remapped frame's data lands in its
    // replacement.
    cardview::store_resolved(after.data(), file.resolved.data(), file.remaps);
    std::vector<int> order;
    // A frame keeps the place where it was first added, so whole blocks stay in front even when
    // changed() finds their frames again.
    std::vector<bool> listed(card::CARD_FRAMES, false);
    auto add = [&](int f) {
        if (!listed[static_cast<std::size_t>(f)]) {
            listed[static_cast<std::size_t>(f)] = true;
            order.push_back(f);
        }
    };
    for (int b : whole_blocks)
        for (int f = 0; f < card::BLOCK_FRAMES; f++)
            add(physical_frame(file, b * card::BLOCK_FRAMES + f));
    // A `first_block` of 0 means there is none; -1 then matches no frame.
    const int last = first_block ? physical_frame(file, first_block) : -1;
    auto changed = [&](int f) {
        const std::size_t at = static_cast<std::size_t>(f) * card::FRAME_BYTES;
        return std::memcmp(after.data() + at, frames_.bytes().data() + at, card::FRAME_BYTES) != 0;
    };
    // Data frames, then block 0's, the first block's directory frame last.
    for (int f = card::BLOCK_FRAMES; f < card::CARD_FRAMES; f++)
        if (changed(f))
            add(f);
    for (int f = 0; f < card::BLOCK_FRAMES; f++)
        if (f != last && changed(f))
            add(f);
    // Coming last, this entry stays as it was if the write stops earlier. For block 3 as whole and
    // first block, the order is 192-255, other changed data frames, changed frames of block 0,
    // then 3.
    if (last >= 0)
        add(last);
    out = frames_change(after, order);
    return true;
}

card_place::written card_place::write(const change &c, int backup_dir,
                                      const std::function<void(const std::string &)> &writing)
{
    written w;
    if (c.to_write.empty()) {
        w.ok = true;
        return w;
    }
    std::string error;
    // The backup must exist before the first write; if it fails, the card is untouched and the
    // name is cleared so that no backup is reported.
    if (!create_frames_backup(c.old, w.backup, error, backup_dir)) {
        w.backup.clear();
        w.message = "Nothing written: the frames about to be overwritten could not be kept: " + error +
                    ". Run kvimage where you may write files.";
        return w;
    }
    if (writing)
        writing(w.backup);
    std::vector<int> done;
    bool mismatch = false;
    if (frames_.write(c.to_write, c.after.data(), done, mismatch)) {
        w.ok = true;
        return w;
    }
    const int bad = frames_.failed_frame();
    if (on_failure)
        on_failure();
    std::string fault = card_.fault();
    // The card as it now is, as far as is known: the frames written, the
    // failed one as it was.
    std::vector<uint8_t> now = frames_.bytes();
    const std::size_t at = static_cast<std::size_t>(bad) * card::FRAME_BYTES;
    // What the failed frame now holds is unknown, so the summary assumes its old bytes where they
    // were kept.
    for (const saved_frame &s : c.old)
        if (s.frame == bad)
            std::memcpy(now.data() + at, s.bytes, card::FRAME_BYTES);
    w.message = std::string(mismatch ? "Frame " + std::to_string(bad) + " (" + block_of(bad) +
                                           ") read back different from what was written"
                                     : "Could not write frame " + std::to_string(bad) + " (" + block_of(bad) +
                                           ") to " + where_) +
                (fault.empty() ? "" : ": " + fault) + ". Written and read back before it: frames " + frame_list(done) +
                " (" + std::to_string(done.size()) + " of " + std::to_string(c.to_write.size()) + "); frame " +
                std::to_string(bad) + " may hold anything. 'kvimage check card:' shows " + check_summary(now) +
                (bad >= 0 ? " (if frame " + std::to_string(bad) + " kept its old bytes)" : "") +
                ". The frames as they were are in '" + w.backup + "': 'kvimage restore-frames card: " + w.backup +
                "' puts them back.";
    return w;
}

// The count leaves out frames that frames_change() dropped as unchanged.
std::string card_place::written_note(const change &c, const std::string &backup) const
{
    return "Wrote " + plural(c.to_write.size(), "frame") + " to " + where_ +
           ", each read back; the frames they replaced are in '" + backup + "' ('kvimage restore-frames card: " +
           backup + "' puts them back).";
}
