// The parallel port's registers as the adapter sees them: which register
// values leave every line of the bus released, and which control bits a PC
// port inverts on the way to its pins. Internal header beside korvane.h.
//
// Levels in the library are register bits. On every PC parallel port the
// pins of control bits 0x01 (nStrobe, pin 1), 0x02 (nAutoFeed, pin 14) and
// 0x08 (nSelectIn, pin 17) carry the inverse of the bit; the data register,
// nInit (0x04, pin 16) and the status bits the adapter uses carry the bit as
// it is. An adapter that puts one inverter on each of those three lines
// makes the register levels the line levels.
#ifndef KORVANE_BUS_PORT_LINES_H
#define KORVANE_BUS_PORT_LINES_H

#include "korvane.h"

namespace port_lines {
constexpr unsigned char CONTROL_ATT_8 = 0x04;   /* nInit, pin 16: ATT of controller port 8 */
constexpr unsigned char CONTROL_ACK_2 = 0x02;   /* nAutoFeed, pin 14: ACK input of controller port 2 */
constexpr unsigned char CONTROL_INVERTED = 0x0B; /* nStrobe, nAutoFeed, nSelectIn: pin = NOT bit */
constexpr unsigned char CONTROL_ADAPTER = 0x0F;  /* bits 0..3 are the adapter's; 0x10 (interrupt) and 0x20 (direction) the port's */

// The bus at rest: ATT, CMD and CLK of ports 1..7 at 1 on the data
// register; port 8's ATT, CMD and CLK at 1 on the control register, and
// nAutoFeed at 0 so that pin 14 is left to port 2's ACK.
constexpr unsigned char DATA_RELEASED = 0xFF;
constexpr unsigned char CONTROL_RELEASED = CONTROL_ATT_8 | KORV_PORT8_CMD_BIT | KORV_PORT8_CLK_BIT; /* 0x0D */

// The control register value that releases the bus and keeps the port's
// own bits (interrupt enable, data direction) as they were in `found`.
constexpr unsigned char control_released(unsigned char found)
{
    return static_cast<unsigned char>((found & ~CONTROL_ADAPTER) | CONTROL_RELEASED);
}
} // namespace port_lines

#endif
