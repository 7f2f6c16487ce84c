// The card lister's job after start-up: the key wait, the scan of the
// fifteen save blocks with the chains of their saves, and the paging
// through every block's information.
#ifndef KORVANE_TOOLS_LISTER_H
#define KORVANE_TOOLS_LISTER_H

#include "bus_settings.h"
#include "korvane.h"

#include <cstdio>
#include <functional>

constexpr int LISTER_BLOCKS = 15; // save blocks 1..15

// Prints one block information record to standard output.
void psx_mcb_print_info(mcb_info info);
// The same to any stream.
void print_block_info(std::FILE *out, const mcb_info &info);

// The scan: lists every save with its chain into `out`, filling `table`
// (entry i for block i + 1). false when a read error ended it; its line has
// been printed then.
bool lister_scan(std::FILE *out, const bus_settings &bus, mcb_info (&table)[LISTER_BLOCKS]);

// The whole job after the settings echo: first prompt, scan, paging, with
// keys from `key` (27 is Escape). Returns the exit status: 0 after the
// paging or Escape, 1 after a read error.
int lister_run(std::FILE *out, const bus_settings &bus, const std::function<int()> &key);

#endif
