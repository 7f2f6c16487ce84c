// A controller's side of the bus: the commands the library sends a pad and
// the reply every command gets. Internal header beside korvane.h (the public
// header stays as it is); the library and the simulated pad both speak
// from it.
#ifndef KORVANE_BUS_CONTROLLER_PROTOCOL_H
#define KORVANE_BUS_CONTROLLER_PROTOCOL_H

namespace controller {

constexpr int CMD_POLL = 0x42;   /* read buttons and sticks; drives the motors */
constexpr int CMD_CONFIG = 0x43; /* enter (01) or leave (00) configuration mode */
constexpr int CMD_MOTORS = 0x4D; /* map poll bytes to the vibration motors */
constexpr int READY = 0x5A;      /* the controller's second reply to every command */

} // namespace controller

#endif
