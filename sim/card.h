// A simulated PlayStation memory card: answers the frame read (0x52) and
// write (0x57) commands byte for byte as a genuine card does, with ACK
// after every byte but the last and a long ACK delay while it fetches a
// frame. Its contents are a 131072-byte image, in memory and optionally in
// an image file (raw, DexDrive or VgsM) that every stored frame reaches at
// once.
#ifndef KORVANE_SIM_CARD_H
#define KORVANE_SIM_CARD_H

#include "adapter.h"
#include "card_geometry.h"
#include "card_protocol.h"
#include "containers.h"

#include <cstdint>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

class sim_card : public sim_serial_device {
public:
    // A card in multitap slot 1..4 (A..D) holding `image` (131072 bytes).
    sim_card(int slot, std::vector<uint8_t> image);
    ~sim_card() override;
    sim_card(const sim_card &) = delete;
    sim_card &operator=(const sim_card &) = delete;

    // A card backed by an image file (a raw card, a DexDrive .gme or a VgsM
    // file; the card bytes are read and written at their offset): false and
    // a sentence in `error` when the file is missing, unreadable or none of
    // these, or another program (kvimage editing it) holds its lock. The
    // card holds a shared flock on the file while it runs; once the file's
    // name leads to another file (replaced under the card), every frame
    // fails, since the card would go on into a file nobody sees.
    bool open_file(const std::string &path, std::string &error);

    // True once the image file was found replaced under the card.
    bool file_replaced() const { return file_replaced_; }

    const std::vector<uint8_t> &image() const { return image_; }

    // Frames this card answers wrongly: a read with a wrong checksum, a
    // write with end status 'N' and nothing stored.
    std::set<int> fail_read;
    std::set<int> fail_write;
    // Frames whose first read only is answered with a wrong checksum (a bit
    // error on the cable); later reads of them are good.
    std::set<int> fail_read_once;
    // Frames whose reads fail from their first write on: a frame the card
    // cannot keep (kvload's read-back meets it after a good first read).
    std::set<int> fail_read_written;
    // Frames the card stores with every byte inverted while it answers the
    // write with the good end status: worn flash that drops bits.
    std::set<int> bad_store;
    // Random frames answered so, per million frames (from the fault seed).
    uint32_t fail_read_ppm = 0;
    uint32_t fail_write_ppm = 0;

    // Once the program the card serves has asked for this many frames (reads
    // and writes, each try counted), or once this many frames are stored,
    // it is stopped (SIGSTOP) as it asks for the next one, everything before
    // done; whoever started it (a test changing its files at that point)
    // continues it. It is stopped once. 0: never.
    unsigned long stop_after = 0;
    unsigned long stop_after_writes = 0;

    // When set: one line per frame the program asks for, appended to this
    // file as it asks ("read 17", "write 64"; every try), to count what a
    // command reads and writes.
    std::string frames_log;

    // Pace, in port accesses.
    int ack_delay = 10;       // after an ordinary byte
    int fetch_delay = 900;    // before the ACK of a read's 7th byte

    // What the card has done, for tests.
    unsigned long reads_served = 0;   // frames sent whole with status 'G'
    unsigned long writes_stored = 0;  // frames stored
    uint8_t flag() const { return flag_; }

protected:
    reply on_byte(int index, uint8_t received) override;
    void on_release() override { command_ = 0; }

private:
    reply read_step(int index, uint8_t received);
    reply write_step(int index, uint8_t received);
    reply ack(uint8_t next) const { return {next, ack_delay, true}; }
    uint8_t store_frame();
    bool store_in_file(int frame, std::size_t offset);
    bool file_still_there();
    void log_frame(const char *what, int frame) const;

    int slot_;
    std::vector<uint8_t> image_;
    std::set<int> written_; // of fail_read_written, those written so far
    int fd_ = -1;
    std::string path_;
    bool file_replaced_ = false;
    container::kind kind_ = container::kind::raw;
    std::vector<uint8_t> source_; // the file as opened: the header parts a whole rewrite keeps
    bool in_place_ = true;        // frames are stored where they lie in the file
    bool writable_ = true;
    uint8_t flag_ = card::FLAG_FRESH; // set after power-up, cleared by a good write
    uint8_t command_ = 0;
    uint8_t address_hi_ = 0;
    uint8_t address_lo_ = 0;
    uint8_t checksum_ = 0; // the card's own running sum, kept apart from card::frame_sum so tests can tell a wrong one
    uint8_t buffer_[card::FRAME_BYTES] = {};
    uint8_t status_ = card::END_GOOD;
    bool spoil_read_ = false;
    unsigned long frames_asked_ = 0;
    bool stopped_ = false;
    pid_t program_;  // the process the card was made in: a card reader's firmware runs in a child
};

#endif
