// The simulated card reader: KORVANE_PORT=serial-sim:card=PATH,...
//
// The reader's firmware runs in a child process on one side of a
// pseudo-terminal pair and drives a simulated card (the simulated adapter's,
// with all its fault options) through the library, as a microcontroller
// drives a card's pins; the tool talks to the other side exactly as to a
// real reader, termios and all.
#ifndef KORVANE_SIM_SERIAL_SIM_H
#define KORVANE_SIM_SERIAL_SIM_H

#include "serial.h"

#include <memory>
#include <string>

// "card=PATH[,OPTION=VALUE...]": the card options of the simulated adapter
// (fail-read=FRAME, fail-write=FRAME, pull-after=BYTES, ...), the reader's
// own (boot=MS, version=N, id=TEXT, mute=1, reset-at=FRAME, lose-at=FRAME,
// flip-at=FRAME, once=1, model=1) and those of serial: (baud, timeout, ready).
// nullptr and a sentence in `error` when it is malformed or the reader
// cannot be opened.
std::unique_ptr<serial_reader> serial_sim_open(const std::string &argument, std::string &error);

#endif
