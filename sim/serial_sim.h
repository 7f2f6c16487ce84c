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
// flip-at=FRAME, once=1, model=1, board-delay=MS, realtime=0, report=PATH) and those of
// serial: (baud, timeout, ready, pace). The firmware speaks at 115200 bps,
// or 38400 bps when its version is before 0.6.
//
// model=1 runs the firmware in its own board's time: 5 ms after each
// command byte (plus board-delay), the card's bus, the line time; its
// 63-byte receive buffer loses what comes while it is full, and a write
// waits at most 30 ms for its data, all in the board's time as the tool
// tells it (board_line.h), so the figures never depend on the machine's
// load; realtime=0: that time is not also waited out on the real clock.
// With report=PATH the firmware writes, when it ends, the buffer's
// high-water mark, what it lost and the board's time for the frames.
//
// pocketstation=1 puts a simulated PocketStation in the slot (the card file
// is its memory card; pocketstation_sim.h), which firmware 0.8 and newer
// (version=0x08) reaches through its commands 0xB0..0xB2; without it those
// commands meet a plain card, whose silence reads 0xFF. Its faults:
// pocket-short=1 (every answer cut short), pocket-mute-at=PART (the board
// falls silent halfway through that BIOS part); pocket-clock=PATH keeps its
// clock in that file between runs. log=PATH: one line per
// command byte the firmware takes ("0xB2").
// nullptr and a sentence in `error` when it is malformed or the reader
// cannot be opened.
std::unique_ptr<serial_reader> serial_sim_open(const std::string &argument, std::string &error);

#endif
