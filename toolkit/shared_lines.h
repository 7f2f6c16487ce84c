// Controller ports 1 and 2 share ATT, CMD and CLK: every transaction on one
// selects the device on the other as well, and a card there takes every
// command meant for the first, writes included. Each port has its own DATA
// input, so a read tells the two apart.
#ifndef KORVANE_TOOLKIT_SHARED_LINES_H
#define KORVANE_TOOLKIT_SHARED_LINES_H

#include "bus_settings.h"

// The controller port that shares every output line with `con_port` (2 for
// 1, 1 for 2), or 0 for a port that shares them with no other.
int port_sharing_lines(int con_port);

// Starts a read of frame 0 on the run's port and tap (address, command,
// identification and frame address bytes, then the bus released; nothing on
// a card changes) and samples the DATA input of the port that shares the
// lines at every bit: true when a device there pulls it low, that is, when
// a second device answers the same command. False for a port that shares
// its lines with none.
bool second_device_answers(const bus_settings &bus);

#endif
