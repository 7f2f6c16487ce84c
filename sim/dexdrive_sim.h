// The simulated DexDrive: KORVANE_PORT=dexdrive-sim:card=PATH,...
//
// The drive's firmware runs on a pseudo-terminal (sim/pty_board.h) and
// drives a simulated card (the simulated adapter's, with all its fault
// options) through the library; the tool talks to the other side exactly as
// to a real DexDrive.
#ifndef KORVANE_SIM_DEXDRIVE_SIM_H
#define KORVANE_SIM_DEXDRIVE_SIM_H

#include "dexdrive.h"

#include <memory>
#include <string>

// "card=PATH[,OPTION=VALUE...]": the card options of the simulated adapter,
// the drive's own (version=N, pout=N: POUT to the first N starts as well,
// lose-handshake=1, nocard-at=FRAME: no card from that frame on,
// bad-sum-at=FRAME: a wrong checksum for that frame, once=1: bad-sum-at only
// the first time, mute=1, model=1: the line time of 38400 bps) and those of
// dexdrive: (timeout, ready). nullptr and a sentence in `error` when it is
// malformed or the drive cannot be opened.
std::unique_ptr<dexdrive_reader> dexdrive_sim_open(const std::string &argument, std::string &error);

#endif
