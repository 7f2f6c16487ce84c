// The card in the adapter or reader, for kvweb: the settings chosen at the
// start (KORVANE_PORT, korvane.cfg), the link opened for each job only and
// let go after it, one job at a time.
#ifndef KORVANE_WEB_READER_H
#define KORVANE_WEB_READER_H

#include "card_place.h"
#include "image_files.h"
#include "server.h"
#include "startup.h"

#include <functional>
#include <string>

// Called once at the start, with what choose_card() and read_card_settings()
// gave (before the server runs).
void set_reader_settings(const card_settings &card);

// The card for one step of another part (a per-save action on card:): runs
// `step` with the link's card (its reads tried again as the tools do) while
// no other job uses the reader, the link opened before and let go after.
// The HTTP status to answer with: 200 when `step` ran (its own result is
// its business), 409 when no reader is configured or a job is running, 423
// when kvsave, kvload or kvimage on a card holds DIR's lock, 503
// when the link could not be opened; `message` then says why.
int with_reader_card(const server_state &s, const std::function<void(card_link &, frame_card &)> &step,
                     std::string &message);

// What names the card in the reader where a card file's name goes.
extern const char *const READER_CARD;

// The card in the reader as a card file for one action of another part
// (import, delete, undelete, export on "card:"): the link opened, the card
// read as every action reads it (card_place::open: the directory, the
// broken-sector list, each save's header frame), then `step` runs with the
// place and the file. The step fetches what else it needs
// (place.fetch_blocks) and writes its change with place.file_change and
// place.write(change, s.dir_fd) (the frames it replaces kept in a frames
// file in DIR). Status as with_reader_card; 503 too when the card's first
// frames could not be read (`message` then has the sentence).
int with_reader_place(const server_state &s, const std::function<void(card_place &, card_file &)> &step,
                      std::string &message);

// The card in the reader as read last (its directory, save headers and
// icon frames), for the listing, icons and blocks of "card:"; read now when
// `fresh` or never read before. Status as with_reader_place.
int reader_card_file(const server_state &s, bool fresh, any_file &file, std::string &message);

// The card a GET names: "card:" the card in the reader as read last, else a
// card file of DIR. 200, or the status to refuse with and `message`.
int card_named(const server_state &s, const std::string &name, any_file &file, std::string &message);

// At the end of kvweb (s.stopping set): waits for a running job, which stops
// at its next safe point, and prints its sentence on standard error.
void end_reader_jobs(server_state &s);

#endif
