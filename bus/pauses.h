// What the signalling layer gives the layers above it beyond korvane.h.
// Internal header beside korvane.h.
#ifndef KORVANE_BUS_PAUSES_H
#define KORVANE_BUS_PAUSES_H

// `count` pauses of `delay` timing units each (a timing unit is one write
// of the unchanged data register).
void psx_pauses(int lpt_base, int delay, int count);

// psx_sendbyte on `con_port`'s lines, with DATA sampled on `data_port`
// instead: what a device on another port that shares the lines sends back
// (0xFF when none pulls its DATA low). The same register accesses as
// psx_sendbyte; ACK, when waited for, is `con_port`'s.
int psx_sendbyte_heard_on(int lpt_base, int con_port, int data_port, int delay, int byte, int wait);

#endif
