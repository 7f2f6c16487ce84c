// The card lister's job after start-up: the key wait, the scan of the
// fifteen save blocks with the chains of their saves, and the paging
// through every block's information.
#ifndef KORVANE_TOOLKIT_LISTER_H
#define KORVANE_TOOLKIT_LISTER_H

#include "card_frames.h"
#include "card_geometry.h"
#include "frame_card.h"
#include "korvane.h"

#include <cstdio>
#include <functional>

constexpr int LISTER_BLOCKS = card::SAVE_BLOCKS; // save blocks 1..15

// Prints one block information record to standard output.
void psx_mcb_print_info(mcb_info info);
// The same to any stream. A block whose frames were read but failed their
// checks (`damage` not none) shows what could be read and why it is damaged.
void print_block_info(std::FILE *out, const mcb_info &info,
                      card::frame_problem damage = card::frame_problem::none);

// What the lister knows of each block, entry i for block i + 1.
struct lister_table {
    mcb_info info[LISTER_BLOCKS];
    // Why a block whose frames were read failed their checks (its record's
    // `valid` is 0 then, and holds what could be read); none otherwise.
    card::frame_problem damage[LISTER_BLOCKS];
    // The save header's own title bytes, for titles shown as UTF-8.
    unsigned char title_bytes[LISTER_BLOCKS][card::SAVE_TITLE_BYTES];
};

// The scan: lists every save with its chain into `out`, filling `table`.
// false when the card did not answer (a frame read failed); its line has
// been printed then. Blocks that were read but are damaged are listed as
// such and the scan goes on.
bool lister_scan(std::FILE *out, frame_card &card, lister_table &table);

// The whole job after the settings echo: first prompt, scan, paging, with
// keys from `key` (27 is Escape). Titles are shown as UTF-8 when the
// locale's character set is UTF-8, else as the library converts them.
// Returns the exit status: 0 after the paging or Escape, 1 after a read
// error.
int lister_run(std::FILE *out, frame_card &card, const std::function<int()> &key);

#endif
