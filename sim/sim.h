// The simulated adapter as a back end, built from a device list such as
// "card@1A=PATH,fail-read=450;pad@2A=0x41" (the text behind "sim:").
#ifndef KORVANE_SIM_SIM_H
#define KORVANE_SIM_SIM_H

#include "korvane.h"

#include <memory>
#include <string>

// nullptr and a sentence in `error` when the list is malformed or an image
// cannot be used; nothing is created or changed then.
std::unique_ptr<korv_port> sim_open(const std::string &devices, int lpt_base, std::string &error);

#endif
