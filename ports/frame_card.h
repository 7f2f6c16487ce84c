// A memory card as the tools see it: one 128-byte frame read or written at
// a time, each ending with the card's end status.
//
// Two kinds of back end serve it. A register back end (ppdev, direct I/O,
// the simulated adapter) is driven by the library, which bit-bangs every
// frame: bus_card below. A frame back end (a reader that moves whole frames
// itself, such as a microcontroller on USB serial) implements it directly.
#ifndef KORVANE_PORTS_FRAME_CARD_H
#define KORVANE_PORTS_FRAME_CARD_H

#include "card_geometry.h"
#include "card_protocol.h"

#include <string>

constexpr int CARD_END_GOOD = card::END_GOOD; /* the card's end status of a good frame */
constexpr int CARD_END_NONE = -1;   /* no end status came, or the back end cannot tell which */

// How one frame ended. Only `good` counts as success: the frame went
// through whole, its checksum matched and the card ended it with 'G'.
struct frame_end {
    bool good;
    int status; // the card's end status byte, or CARD_END_NONE

    explicit operator bool() const { return good; }
};

class frame_card {
public:
    virtual ~frame_card();

    // Reads card frame `frame` (0..1023) into `data` (card::FRAME_BYTES).
    // After a failure `data` holds nothing worth keeping.
    virtual frame_end read_frame(int frame, unsigned char *data) = 0;
    // Writes card::FRAME_BYTES from `data` to card frame `frame`. After a
    // failure the card's copy of that frame is uncertain.
    virtual frame_end write_frame(int frame, const unsigned char *data) = 0;

    // After a failed frame: one sentence about the device itself (what it
    // answered, what to check), or "" when there is nothing to add. It
    // speaks of the last frame only: a good frame clears it.
    virtual std::string fault() const { return ""; }
};

// The card behind the installed register back end, read and written with
// psx_memcard_read_frame and psx_memcard_write_frame and the four bus
// settings of the run.
class bus_card final : public frame_card {
public:
    bus_card(int lpt_base, int con_port, int tap, int delay)
        : lpt_base_(lpt_base), con_port_(con_port), tap_(tap), delay_(delay)
    {
    }

    frame_end read_frame(int frame, unsigned char *data) override;
    frame_end write_frame(int frame, const unsigned char *data) override;

private:
    int lpt_base_, con_port_, tap_, delay_;
};

// Any card with its reads tried again: a passive adapter on a long cable
// sees the odd bit error, which the frame checksum catches, and one bad bit
// should not end a whole dump. A frame read that fails is read again up to
// READ_RETRIES times before the failure is passed on. Writes go through
// once: writing a frame again is the restore's own business.
class retrying_card final : public frame_card {
public:
    static constexpr int READ_RETRIES = 3;

    // `card` must outlive this one.
    explicit retrying_card(frame_card &card) : card_(card) {}

    frame_end read_frame(int frame, unsigned char *data) override;
    frame_end write_frame(int frame, const unsigned char *data) override { return card_.write_frame(frame, data); }
    std::string fault() const override { return card_.fault(); }

    // Frames that failed at first and then came whole on a later try.
    int frames_retried() const { return frames_retried_; }

private:
    frame_card &card_;
    int frames_retried_ = 0;
};

#endif
