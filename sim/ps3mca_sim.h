// The simulated PS3 Memory Card Adaptor: KORVANE_PORT=ps3mca-sim:card=PATH,...
//
// It stands behind the same USB transport as the real adaptor and passes
// the bus bytes of each AA 42 request through the library, byte by byte,
// to a simulated card (the simulated adapter's, with all its fault
// options), as the adaptor passes them to the card in its slot.
#ifndef KORVANE_SIM_PS3MCA_SIM_H
#define KORVANE_SIM_PS3MCA_SIM_H

#include "ps3mca.h"

#include <memory>
#include <string>

// "card=PATH[,OPTION=VALUE...]": the card options of the simulated adapter,
// the adaptor's own (type=N: what AA 40 answers, 0x02 as a third-party
// adaptor does for every card; refuse-at=FRAME: 0xAF; short-at=FRAME: an
// answer cut short; timeout-at=FRAME: no answer; unplug-at=FRAME: gone from
// then on; once=1: refuse-at, short-at and timeout-at only the first time)
// and timeout=MS as for ps3mca:. nullptr and a sentence in `error` when it
// is malformed, or the adaptor refuses at the start.
std::unique_ptr<ps3mca_card> ps3mca_sim_open(const std::string &argument, std::string &error);

#endif
