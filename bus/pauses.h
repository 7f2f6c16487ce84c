// Pauses for the device layers: `count` pauses of `delay` timing units each
// (a timing unit is one write of the unchanged data register). Internal
// header beside korvane.h.
#ifndef KORVANE_BUS_PAUSES_H
#define KORVANE_BUS_PAUSES_H

void psx_pauses(int lpt_base, int delay, int count);

#endif
