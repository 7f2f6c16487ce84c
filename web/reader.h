// The card in the adapter or reader, for kvweb: the settings chosen at the
// start (KORVANE_PORT, korvane.cfg), the link opened for each job only and
// let go after it, one job at a time.
#ifndef KORVANE_WEB_READER_H
#define KORVANE_WEB_READER_H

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
// its business), 409 when no reader is configured or a job is running, 503
// when the link could not be opened; `message` then says why.
int with_reader_card(server_state &s, const std::function<void(card_link &, frame_card &)> &step,
                     std::string &message);

// At the end of kvweb (s.stopping set): waits for a running job, which stops
// at its next safe point, and prints its sentence on standard error.
void end_reader_jobs(server_state &s);

#endif
