// The card in the adapter or reader as the card FILE of kvimage's actions
// (`card:`; kvweb's "card:"): a card_file whose frames are read from the
// card as an action needs them, and whose change is written back as the
// frames that differ, each read back, the frames they replace kept first in
// a frames file. Nothing here prints or asks: kvimage asks on a terminal
// and prints the sentences, kvweb answers with them.
#ifndef KORVANE_TOOLKIT_CARD_PLACE_H
#define KORVANE_TOOLKIT_CARD_PLACE_H

#include "card_frames_cache.h"
#include "frame_card.h"
#include "image_files.h"

#include <fcntl.h>
#include <functional>
#include <string>
#include <vector>

class card_place {
public:
    // `card` the link's card (its reads tried again), `where` how the
    // sentences name it ("the card in controller port 1, tap A").
    card_place(frame_card &card, std::string where);

    const std::string &where() const { return where_; }
    card_frames &frames() { return frames_; }
    frame_card &card() const { return card_; }

    // Called before a sentence about a failure is made (kvimage: the run's
    // line about a lost link, once).
    std::function<void()> on_failure;

    // What every action reads of the card: the card header frame, the
    // directory, the broken-sector list (so that a remapped frame is read
    // from its replacement, as in a dump), and the save header frame of
    // each first block; `file` is then the card as far as it was read.
    bool open(const std::string &path, card_file &file, std::string &error);

    // Reads `frames` (as the card's own frames number them, before
    // remapping) unless they came before, and puts them in `file`.
    bool fetch_frames(card_file &file, const std::vector<int> &frames, std::string &error);
    bool fetch_blocks(card_file &file, const std::vector<int> &blocks, std::string &error);

    // The sentence about a frame that could not be read.
    std::string read_failure(int frame);

    // A change to write: the card as it should be, the frames to write in
    // order, and the known bytes of those they replace.
    struct change {
        std::vector<uint8_t> after;
        std::vector<int> to_write;
        std::vector<saved_frame> old;
    };
    // `after` (card::CARD_BYTES, raw frames): the frames named in `order`,
    // in that order, less those known to hold the same already.
    change frames_change(const std::vector<uint8_t> &after, const std::vector<int> &order) const;
    // The change made in `file` (the card in memory): the blocks in
    // `whole_blocks` (a new save's, in chain order) first, every frame of
    // them; those not in `unread_blocks` are read first, to be kept in the
    // backup (blocks never used since formatting are not). Then the
    // directory frames that changed, the directory frame of `first_block`
    // last. false and the sentence when a read failed.
    bool file_change(card_file &file, const std::vector<int> &whole_blocks, const std::vector<int> &unread_blocks,
                     int first_block, change &out, std::string &error);

    struct written {
        bool ok = false;
        std::string message; // on failure: the sentence (behind "Failed! " in a tool)
        std::string backup;  // the frames file, "" when none was made
    };
    // Keeps the frames about to be replaced in a frames file in `backup_dir`
    // (a descriptor; AT_FDCWD the working directory), then writes each frame
    // of `c`, reading it back. `writing` is called between the backup and
    // the first write (kvimage: the line for a signal). Nothing is written
    // when `c.to_write` is empty (ok, no backup).
    written write(const change &c, int backup_dir = AT_FDCWD,
                  const std::function<void(const std::string &backup)> &writing = nullptr);

    // The line kvimage prints on standard error after a change was written.
    std::string written_note(const change &c, const std::string &backup) const;

private:
    frame_card &card_;
    std::string where_;
    card_frames frames_;
};

// The card frame that holds the data of card frame `frame` (its replacement
// when the broken-sector list names it).
int physical_frame(const card_file &file, int frame);

// Frame numbers as runs "0-3, 7, 9-10"; "none" when there are none.
std::string frame_list(const std::vector<int> &frames);

// What 'kvimage check' shows of a card in memory (raw frames), in a few words.
std::string check_summary(std::vector<uint8_t> card_bytes);

#endif
