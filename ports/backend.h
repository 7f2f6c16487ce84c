// Choosing the port back end for a tool: the value of KORVANE_PORT names it.
#ifndef KORVANE_PORTS_BACKEND_H
#define KORVANE_PORTS_BACKEND_H

#include "korvane.h"

#include <memory>
#include <string>

// Opens the back end that `setting` names (the value of KORVANE_PORT; empty
// when the variable is unset) for the parallel port at `lpt_base`.
// On failure returns nullptr and puts into `error` one sentence that says what
// failed and what to do; the caller prints it behind "Error! ".
//   "" or "ppdev"   the /dev/parportN that serves lpt_base
//   "ppdev:PATH"    that device
//   "direct"        x86 port instructions after ioperm (root)
//   "sim:DEVICES"   the simulated adapter
std::unique_ptr<korv_port> korv_open_backend(const std::string &setting, int lpt_base, std::string &error);

// What a value of KORVANE_PORT asks for, without opening anything.
enum class korv_backend_kind { ppdev_auto, ppdev_device, direct, sim, invalid };
struct korv_backend_choice {
    korv_backend_kind kind;
    std::string argument; // the device path of ppdev:PATH, the device list of sim:
};
// `error` gets a sentence (naming the value and the accepted forms) for invalid.
korv_backend_choice korv_parse_backend(const std::string &setting, std::string &error);

// To be called before the settings file or the arguments are read: for
// "direct" it gains port access for the three parallel port bases and then
// gives up the rights of a set-uid or sudo process. false and a sentence in
// `error` when the rights could not be given up (the tool must stop).
bool korv_backend_prepare(const std::string &setting, std::string &error);

// "" while the back end has worked; otherwise a sentence about the first
// register access that failed during the run (a real port can be lost
// mid-run; the bus then reads every input high).
std::string korv_backend_fault(const korv_port *port);

// Puts a real port back as it was at the open and lets go of it (the port is
// no use for the bus afterwards; destroy it next). "" when that worked, or
// for a back end that has nothing to put back; otherwise a sentence about
// the step that failed.
std::string korv_backend_release(korv_port *port);

#endif
