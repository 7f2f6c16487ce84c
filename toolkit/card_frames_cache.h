// The card in the adapter or reader as a place kvimage works on, a frame
// at a time: `card:` (the card kvsave would dump) or `card:1B` (controller
// port 1, slot B) wherever a card FILE goes.
//
// Only the frames a command needs are read, each once: card_frames keeps
// what it has read in a card-sized buffer beside a note of which frames
// came. A change is written as a list of frames, each read back at once;
// the frames it overwrites are kept first in a frames file
// ("kvimage-backup-YYYYMMDD-HHMMSS.frames"), which puts them back.
#ifndef KORVANE_TOOLKIT_CARD_FRAMES_CACHE_H
#define KORVANE_TOOLKIT_CARD_FRAMES_CACHE_H

#include "block_reader.h"
#include "card_geometry.h"
#include "frame_card.h"

#include <bitset>
#include <fcntl.h>
#include <cstdint>
#include <string>
#include <vector>

// True when `operand` names the card rather than a file: "card:" and
// "card:" followed by anything (checked by card_operand).
bool names_card(const std::string &operand);

// "card:" gives 0 in both; "card:1B" controller port 1, tap 2 (B). false and
// a sentence in `error` for any other text behind "card:".
bool card_operand(const std::string &operand, int &con_port, int &tap, std::string &error);

// The frames of one card, read when first asked for and kept.
class card_frames final : public card::frame_source {
public:
    explicit card_frames(frame_card &card) : card_(card), bytes_(card::CARD_BYTES, 0) {}
    ~card_frames() override;

    // The frame, read now unless it came before; null when it could not be
    // read (failed_frame() says which).
    const unsigned char *frame(int frame) override;
    // Reads `frame` unless it came before: false when it could not be read.
    bool fetch(int frame) { return this->frame(frame) != nullptr; }
    bool has(int frame) const { return frame >= 0 && frame < card::CARD_FRAMES && have_[static_cast<std::size_t>(frame)]; }

    // The card's bytes in frame order: what was read, zeros elsewhere.
    const std::vector<uint8_t> &bytes() const { return bytes_; }

    // Frames read from the card so far (each once).
    int frames_read() const { return read_; }
    // The frame whose read or write failed last, -1 when none did.
    int failed_frame() const { return failed_; }

    // Writes `frames` in the order given, each from `card` (card::CARD_BYTES
    // in frame order), reading each back at once: true when every frame
    // was written and read back equal. false at the first that was not,
    // `written` then holds the frames written and read back before it, and
    // failed_frame() the one that failed (its copy on the card uncertain;
    // `mismatch` true when it was written but read back different).
    bool write(const std::vector<int> &frames, const uint8_t *card, std::vector<int> &written, bool &mismatch);

private:
    frame_card &card_;
    std::vector<uint8_t> bytes_;
    std::bitset<card::CARD_FRAMES> have_;
    int read_ = 0;
    int failed_ = -1;
};

// A frames file: "KVFRAMES", a 16-bit little-endian count, then per frame
// its number (16-bit little-endian) and its 128 bytes.
struct saved_frame {
    int frame;
    uint8_t bytes[card::FRAME_BYTES];
};
std::vector<uint8_t> frames_file_bytes(const std::vector<saved_frame> &frames);
// false and a sentence in `error` when `bytes` is no frames file.
bool read_frames_file(const std::vector<uint8_t> &bytes, std::vector<saved_frame> &frames, std::string &error);

// Makes a new backup file "kvimage-backup-STAMP.frames" (STAMP the local
// time, "-2", "-3", ... behind it while the name is taken; an existing file
// is never replaced) in the working directory holding `frames`, written
// whole and synced: its name in `name`. false and the reason otherwise
// (nothing is left behind then).
// `dir_fd`: the directory it is made in (AT_FDCWD the working directory).
bool create_frames_backup(const std::vector<saved_frame> &frames, std::string &name, std::string &error,
                          int dir_fd = AT_FDCWD);

#endif
