// Choosing the port back end for a tool: the value of KORVANE_PORT names it.
#ifndef KORVANE_PORTS_BACKEND_H
#define KORVANE_PORTS_BACKEND_H

#include "korvane.h"

#include <memory>
#include <string>

// Opens the back end that `spec` names (the value of KORVANE_PORT; empty
// when the variable is unset) for the parallel port at `lpt_base`.
// On failure returns nullptr and puts into `error` one sentence that says what
// failed and what to do; the caller prints it behind "Error! ".
std::unique_ptr<korv_port> korv_open_backend(const std::string &spec, int lpt_base, std::string &error);

#endif
