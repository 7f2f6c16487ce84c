// The I/O bases of the three parallel ports a PC may have: the settings 1, 2
// and 3 (-lpt, "lpt = "). Internal header beside korvane.h.
#ifndef KORVANE_BUS_LPT_BASES_H
#define KORVANE_BUS_LPT_BASES_H

constexpr int LPT_PORTS = 3;
constexpr int LPT_BASES[LPT_PORTS] = {0x378, 0x278, 0x3BC}; /* LPT1, LPT2, LPT3 */

#endif
