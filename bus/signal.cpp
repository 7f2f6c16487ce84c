// Bus signalling: the adapter's lines as bits of the parallel port registers,
// pauses counted in port writes, the byte exchange and whole transactions.
//
// Outputs are never read back: each line change sets or clears its bit in a
// shadow of the register and writes the whole shadow, one write per change.
#include "korvane.h"
#include "pauses.h"
#include "port_lines.h"

namespace {

using port_lines::line;
using port_lines::REG_CONTROL;
using port_lines::REG_DATA;
using port_lines::wiring;

// The ATT lines of ports 3..7 (D3..D7, 0xF8): selecting any port on the data
// register releases them all in the same write.
constexpr unsigned char data_att_3_7()
{
    unsigned char mask = 0;
    for (int port = 3; port <= 7; port++)
        mask |= wiring[port - 1].att.bit;
    return mask;
}
static_assert(data_att_3_7() == 0xF8, "D3..D7");

// Pauses, each `delay` writes of the unchanged data register.
constexpr int BIT_PAUSES = 1;          /* pauses before each CMD change and before each DATA sample */
constexpr int OPEN_IDLE_PAUSES = 5;    /* pauses with the bus released before ATT falls */
constexpr int OPEN_SELECT_PAUSES = 4;  /* pauses after ATT falls, before the first byte */
constexpr int CLOSE_PAUSES = 2;        /* pauses after the last byte, before ATT rises */
constexpr int CLOSE_IDLE_PAUSES = 1;   /* pauses after the bus is released */
constexpr int LIST_BYTE_PAUSES = 1;    /* pauses between two bytes of a list */

constexpr int ACK_POLL_LIMIT = 10240; /* reads of ACK before the wait gives up */

// What the library last wrote to each output register: every line change
// rewrites the whole register from here.
unsigned char data_shadow = 0xFF;   // all released
unsigned char control_shadow = 0x00;

unsigned short reg(int lpt_base, int offset)
{
    return static_cast<unsigned short>(lpt_base + offset);
}

unsigned char &shadow_of(int reg_offset)
{
    return reg_offset == REG_CONTROL ? control_shadow : data_shadow;
}

void write_data(int lpt_base) { outportb(reg(lpt_base, REG_DATA), data_shadow); }

// Sets or clears an output's bit in its register's shadow and writes the
// whole shadow: one write per line change.
void set_output(int lpt_base, const line &out, int level)
{
    unsigned char &shadow = shadow_of(out.reg);
    if (level)
        shadow |= out.bit;
    else
        shadow &= static_cast<unsigned char>(~out.bit);
    outportb(reg(lpt_base, out.reg), shadow);
}

int sample(int lpt_base, const line &in)
{
    return (inportb(reg(lpt_base, in.reg)) & in.bit) ? 1 : 0;
}

} // namespace

void psx_att(int lpt_base, int con_port, int level)
{
    const line &att = wiring[con_port - 1].att;
    if (att.reg == REG_DATA)
        data_shadow |= data_att_3_7();
    set_output(lpt_base, att, level);
}

void psx_cmd(int lpt_base, int con_port, int level) { set_output(lpt_base, wiring[con_port - 1].cmd, level); }

void psx_clk(int lpt_base, int con_port, int level) { set_output(lpt_base, wiring[con_port - 1].clk, level); }

int psx_dat(int lpt_base, int con_port) { return sample(lpt_base, wiring[con_port - 1].dat); }

int psx_ack(int lpt_base, int con_port) { return sample(lpt_base, wiring[con_port - 1].ack); }

void psx_delay(int lpt_base, int delay)
{
    for (int i = 0; i < delay; i++)
        write_data(lpt_base);
}

void psx_pauses(int lpt_base, int delay, int count)
{
    for (int i = 0; i < count; i++)
        psx_delay(lpt_base, delay);
}

int psx_sendbyte(int lpt_base, int con_port, int delay, int byte, int wait)
{
    return psx_sendbyte_heard_on(lpt_base, con_port, con_port, delay, byte, wait);
}

int psx_sendbyte_heard_on(int lpt_base, int con_port, int data_port, int delay, int byte, int wait)
{
    int received = 0;
    for (int i = 0; i < 8; i++) {
        psx_pauses(lpt_base, delay, BIT_PAUSES);
        psx_cmd(lpt_base, con_port, byte & (1 << i));
        psx_clk(lpt_base, con_port, 0);
        psx_pauses(lpt_base, delay, BIT_PAUSES);
        if (psx_dat(lpt_base, data_port))
            received |= 1 << i;
        psx_clk(lpt_base, con_port, 1);
    }
    if (wait) {
        for (int n = 0; n < ACK_POLL_LIMIT; n++)
            if (!psx_ack(lpt_base, con_port))
                break;
    }
    return received;
}

void psx_sendinit(int lpt_base, int con_port, int delay)
{
    psx_att(lpt_base, con_port, 1);
    psx_clk(lpt_base, con_port, 1);
    psx_cmd(lpt_base, con_port, 1);
    psx_pauses(lpt_base, delay, OPEN_IDLE_PAUSES);
    psx_att(lpt_base, con_port, 0);
    psx_pauses(lpt_base, delay, OPEN_SELECT_PAUSES);
}

void psx_sendclose(int lpt_base, int con_port, int delay)
{
    psx_pauses(lpt_base, delay, CLOSE_PAUSES);
    psx_att(lpt_base, con_port, 1);
    psx_cmd(lpt_base, con_port, 1);
    psx_clk(lpt_base, con_port, 1);
    psx_pauses(lpt_base, delay, CLOSE_IDLE_PAUSES);
}

void psx_sendstring(int lpt_base, int con_port, int delay, const int32_t *list)
{
    psx_sendinit(lpt_base, con_port, delay);
    for (int i = 0; list[i] != -1; i++) {
        psx_sendbyte(lpt_base, con_port, delay, list[i] & 0xFF, 0);
        if (list[i + 1] != -1)
            psx_pauses(lpt_base, delay, LIST_BYTE_PAUSES);
    }
    psx_sendclose(lpt_base, con_port, delay);
}
