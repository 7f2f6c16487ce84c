// The parallel port's registers as the adapter sees them: the wiring of
// the eight controller ports to register bits, which register values leave
// every line of the bus released, and which control bits a PC port inverts
// on the way to its pins. Internal header beside korvane.h: the library's
// line operations and the simulated adapter both work from this table.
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

// Registers, as offsets from the port's base address.
constexpr int REG_DATA = 0;    /* data register: outputs */
constexpr int REG_STATUS = 1;  /* status register: inputs */
constexpr int REG_CONTROL = 2; /* control register: port 8 outputs, port 2 ACK input */

// One line of the adapter: the register bit it is, and the pin of the
// parallel port's 25-pin connector that carries it.
struct line {
    int reg;           /* REG_DATA, REG_STATUS or REG_CONTROL */
    unsigned char bit; /* the line's bit in that register */
    int pin;           /* connector pin */
};
constexpr bool same_line(const line &a, const line &b) { return a.reg == b.reg && a.bit == b.bit; }

struct port_wiring {
    line att, cmd, clk, dat, ack; /* ATT, CMD, CLK out; DATA, ACK in */
};

constexpr line data(unsigned char bit, int pin) { return {REG_DATA, bit, pin}; }
constexpr line status(unsigned char bit, int pin) { return {REG_STATUS, bit, pin}; }
constexpr line control(unsigned char bit, int pin) { return {REG_CONTROL, bit, pin}; }

// The adapter's wiring, indexed by con_port - 1. Ports 1..7 share CMD (D0,
// pin 2) and CLK (D2, pin 4); ports 1 and 2 share ATT (D1, pin 3). DATA of
// ports 1 and 3..8 is nAck; port 2's DATA and port 8's ACK are both Select.
// Port 8's outputs are control bits.
inline constexpr port_wiring wiring[KORV_MAX_CON_PORT] = {
    //       ATT            CMD            CLK            DATA              ACK
    /* 1 */ {data(0x02, 3), data(0x01, 2), data(0x04, 4), status(0x40, 10), status(0x20, 12)},
    /* 2 */ {data(0x02, 3), data(0x01, 2), data(0x04, 4), status(0x10, 13), control(CONTROL_ACK_2, 14)},
    /* 3 */ {data(0x08, 5), data(0x01, 2), data(0x04, 4), status(0x40, 10), status(0x20, 12)},
    /* 4 */ {data(0x10, 6), data(0x01, 2), data(0x04, 4), status(0x40, 10), status(0x20, 12)},
    /* 5 */ {data(0x20, 7), data(0x01, 2), data(0x04, 4), status(0x40, 10), status(0x20, 12)},
    /* 6 */ {data(0x40, 8), data(0x01, 2), data(0x04, 4), status(0x40, 10), status(0x20, 12)},
    /* 7 */ {data(0x80, 9), data(0x01, 2), data(0x04, 4), status(0x40, 10), status(0x20, 12)},
    /* 8 */ {control(CONTROL_ATT_8, 16), control(KORV_PORT8_CMD_BIT, 1), control(KORV_PORT8_CLK_BIT, 17),
             status(0x40, 10), status(0x10, 13)},
};

// The wiring of controller port 1..8.
constexpr const port_wiring &wiring_of(int con_port) { return wiring[con_port - 1]; }

// The control register's bits that are inputs of the bus (port 2's ACK):
// the port leaves their pins to the adapter while the bit is 0.
constexpr unsigned char control_inputs()
{
    unsigned char bits = 0;
    for (const port_wiring &w : wiring)
        bits = static_cast<unsigned char>(bits | (w.dat.reg == REG_CONTROL ? w.dat.bit : 0) |
                                          (w.ack.reg == REG_CONTROL ? w.ack.bit : 0));
    return bits;
}
constexpr unsigned char CONTROL_INPUTS = control_inputs();
static_assert(CONTROL_INPUTS == CONTROL_ACK_2, "nAutoFeed alone");

// The controller port that shares ATT, CMD and CLK with `con_port` (a
// device there takes every command meant for `con_port`), or 0 when none does.
constexpr int port_sharing_outputs(int con_port)
{
    const port_wiring &own = wiring_of(con_port);
    for (int other = 1; other <= KORV_MAX_CON_PORT; other++) {
        const port_wiring &w = wiring_of(other);
        if (other != con_port && same_line(w.att, own.att) && same_line(w.cmd, own.cmd) && same_line(w.clk, own.clk))
            return other;
    }
    return 0;
}
static_assert(port_sharing_outputs(1) == 2 && port_sharing_outputs(2) == 1 && port_sharing_outputs(3) == 0,
              "ports 1 and 2 share their outputs");

// The bus at rest: ATT, CMD and CLK of ports 1..7 at 1 on the data
// register; port 8's ATT, CMD and CLK at 1 on the control register, and
// nAutoFeed at 0 so that pin 14 is left to port 2's ACK.
constexpr unsigned char DATA_RELEASED = 0xFF;
constexpr unsigned char CONTROL_RELEASED =
    wiring_of(8).att.bit | wiring_of(8).cmd.bit | wiring_of(8).clk.bit; /* 0x0D */
static_assert(CONTROL_RELEASED == 0x0D, "nInit, nSelectIn and nStrobe");

// The control register value that releases the bus and keeps the port's
// own bits (interrupt enable, data direction) as they were in `found`.
constexpr unsigned char control_released(unsigned char found)
{
    return static_cast<unsigned char>((found & ~CONTROL_ADAPTER) | CONTROL_RELEASED);
}
// The control register a port reached without a kernel driver gets at the
// open and at exit: the bus released (nAutoFeed too, so port 2's ACK reads
// from the start), the data lines driven forward (the direction bit 0x20
// clear), and of what was read only the interrupt enable (0x10): the other
// high bits of a control read are not to be trusted.
constexpr unsigned char CONTROL_IRQ_ENABLE = 0x10;
constexpr unsigned char control_forward_released(unsigned char found)
{
    return static_cast<unsigned char>((found & CONTROL_IRQ_ENABLE) | CONTROL_RELEASED);
}

} // namespace port_lines

#endif
