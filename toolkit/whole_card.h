// The whole card at once: the dump (kvsave, kvweb's "read the card") and the
// restore of a card image onto the card (kvload, kvweb's "write this card to
// the reader"). Nothing here prints: each step tells its caller through the
// events (a tool prints its lines from them, kvweb turns them into progress),
// and a failure comes back as the very lines kvsave or kvload print, ready
// to be printed as they are or joined into one message.
#ifndef KORVANE_TOOLKIT_WHOLE_CARD_H
#define KORVANE_TOOLKIT_WHOLE_CARD_H

#include "card_geometry.h"
#include "card_io.h"
#include "frame_card.h"
#include "link.h"

#include <cstdint>
#include <string>
#include <vector>

// Lines that end in newlines as one message: blank lines dropped, the lines
// joined by spaces.
std::string one_message(const std::string &lines);

// --- the dump ------------------------------------------------------------------------------

struct dump_events {
    virtual ~dump_events();
    virtual void block_begins(int /*block*/) {}
    // A frame came: `done` of card::CARD_FRAMES.
    virtual void frame_read(int /*done*/) {}
    // The block is whole in the card buffer.
    virtual void block_read(int /*block*/, const unsigned char * /*data*/) {}
    // Asked before each frame: false stops the dump there (kvweb's end).
    virtual bool go_on() { return true; }
};

struct dump_outcome {
    bool whole = false;
    bool stopped = false;  // go_on() said no
    int failed_block = -1; // where a read failed
    int failed_frame = -1;
    std::string failure;   // "Failed! Error reading block B from Memory Card.\n\n" and the card's line
    std::string hint;      // stop_hint_text for the failed frame
};

// Reads every frame of the card in order into `card` (card::CARD_BYTES)
// through `reader` (the tools' retrying card), block by block.
dump_outcome dump_card(frame_card &reader, const card_link &link, unsigned char *card, dump_events &events);

// --- the restore -------------------------------------------------------------------------

// The phases of a restore, for the events.
enum class restore_phase { reading, writing, checking };

struct restore_events {
    virtual ~restore_events();
    virtual void reading_begins() {}                          // "Reading the card before the restore..."
    virtual void block_begins(restore_phase, int /*block*/) {} // the first frame of the block is next
    virtual void block_done(restore_phase, int /*block*/) {}
    virtual void block_holds_it(int /*block*/) {}              // writing: no frame of the block differs
    // One frame read, written or read back: `done` so far of `total`, the
    // whole restore's frames as far as they are known (the read's 1024,
    // then the frames to write and to read back added).
    virtual void frame_done(restore_phase, int /*done*/, int /*total*/) {}
    virtual void backup_made(const std::string & /*name*/) {}
    virtual void no_backup() {}
    virtual void nothing_to_write() {}
    virtual void checking_begins() {}
    virtual void block_differs(int /*block*/, int /*first_wrong_frame*/) {}
    // Asked before each frame is read or written: false stops the restore
    // there (between two frames, the sentence then saying what the card
    // holds).
    virtual bool go_on() { return true; }
};

// What the card holds, what the image holds, the card as it was before, and
// where the restore stands: one restore of one image.
class card_restore {
public:
    // `path` the image's name as the messages show it; `image` its card
    // (card::CARD_BYTES).
    card_restore(std::string path, const uint8_t *image);

    const std::string &path() const { return path_; }

    // The look: the directory (frames 0-15), then the save header frame of
    // each first block, as kvlist reads them. false, with the failed frame
    // in `failure_lines` (kvload's lines, the sentence last), when the card
    // stops answering.
    bool look(frame_card &reader, const card_link &link, std::string &failure_lines);
    // "The card holds now:\n  Block  1: ...\n'FILE' holds:\n  ...\n".
    std::string look_text(bool utf8) const;
    // How many of the frames the look read differ from the image's.
    int looked_differing() const;
    int looked() const;

    // The rest of the restore, after the question: the whole card read
    // (the look's frames reused), the backup made in `backup_dir` (a
    // directory's descriptor; -1: none is kept), the frames that differ
    // written, and those read back. true when the card is proven to hold
    // the image; otherwise `failure_lines` has kvload's lines, its
    // sentence last. `stamp` names the backup (backup_stamp()).
    static constexpr int NO_BACKUP = -1;
    bool restore(frame_card &reader, const card_link &link, int backup_dir, const std::string &stamp,
                 restore_events &events, std::string &failure_lines);

    // The backup's name ("" before it is made, or with none).
    const std::string &backup() const { return backup_; }
    // Frames written (each read back) by the restore.
    int frames_to_write() const { return to_write_; }

    // "Nothing was written; the card and 'FILE' are as they were."
    std::string nothing_written() const;
    // "'FILE' was kept; the card as it was is in 'BACKUP'. Run kvload again ..."
    std::string kept() const;
    // After a write that failed (or stopped) at card frame `frame`.
    std::string after_failed_write(int frame) const;
    // Stopped (a signal) while block `block` was being written.
    std::string stopped_in_block(int block) const;

private:
    bool differs(int frame) const;
    int differing_in(int block) const;
    const uint8_t *image_frame(int frame) const;

    std::string path_;
    std::vector<uint8_t> image_, before_, look_;
    std::vector<bool> looked_;
    std::string backup_;
    int to_write_ = 0;
};

#endif
