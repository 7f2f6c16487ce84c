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

// An option's value as a whole number in [low, high]: decimal, or
// hexadecimal behind 0x (a leading 0 is not octal).
bool sim_number(const std::string &text, long low, long high, long &value);

#endif
