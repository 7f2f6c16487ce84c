// Bus signalling: the adapter's lines as bits of the parallel port registers,
// pauses counted in port writes, the byte exchange and whole transactions.
//
// Outputs are never read back: each line change sets or clears its bit in a
// shadow of the register and writes the whole shadow, one write per change.
#include "korvane.h"

namespace {

// Registers, as offsets from lpt_base.
constexpr int REG_DATA = 0;    /* data register: ATT 1..7, CMD, CLK of ports 1..7 */
constexpr int REG_STATUS = 1;  /* status register: DATA and ACK inputs */
constexpr int REG_CONTROL = 2; /* control register: port 8 outputs, port 2 ACK input */

// Data register outputs shared by controller ports 1..7.
constexpr unsigned char DATA_CMD = 0x01;     /* D0, CMD of ports 1..7 */
constexpr unsigned char DATA_CLK = 0x04;     /* D2, CLK of ports 1..7 */
constexpr unsigned char DATA_ATT_3_7 = 0xF8; /* D3..D7, ATT of ports 3..7 */

// ATT of ports 1..7, indexed by con_port - 1; ports 1 and 2 share D1.
constexpr unsigned char att_mask[7] = {
    0x02, /* D1, port 1 */
    0x02, /* D1, port 2 */
    0x08, /* D3, port 3 */
    0x10, /* D4, port 4 */
    0x20, /* D5, port 5 */
    0x40, /* D6, port 6 */
    0x80, /* D7, port 7 */
};

// Controller port 8 lives on the control register.
constexpr unsigned char CTRL_ATT_8 = 0x04; /* nInit, ATT of port 8 */

// Inputs.
constexpr unsigned char STATUS_DATA = 0x40;   /* nAck, DATA of ports 1, 3..8 */
constexpr unsigned char STATUS_DATA_2 = 0x10; /* Select, DATA of port 2 */
constexpr unsigned char STATUS_ACK = 0x20;    /* PaperOut, ACK of ports 1, 3..7 */
constexpr unsigned char STATUS_ACK_8 = 0x10;  /* Select, ACK of port 8 */
constexpr unsigned char CTRL_ACK_2 = 0x02;    /* nAutoFeed, ACK of port 2 */

constexpr int ACK_POLL_LIMIT = 10240; /* reads of ACK before the wait gives up */

unsigned char psx_parallel_out_0 = 0xFF; // data register shadow: all released
unsigned char psx_parallel_out_2 = 0x00; // control register shadow

unsigned short reg(int lpt_base, int offset)
{
    return static_cast<unsigned short>(lpt_base + offset);
}

void set_bit(unsigned char &shadow, unsigned char mask, int level)
{
    if (level)
        shadow |= mask;
    else
        shadow &= static_cast<unsigned char>(~mask);
}

void write_data(int lpt_base) { outportb(reg(lpt_base, REG_DATA), psx_parallel_out_0); }
void write_control(int lpt_base) { outportb(reg(lpt_base, REG_CONTROL), psx_parallel_out_2); }

// CMD or CLK: port 8 on the control register, the others on the data register.
void set_line(int lpt_base, int con_port, unsigned char data_mask, unsigned char ctrl_mask, int level)
{
    if (con_port == 8) {
        set_bit(psx_parallel_out_2, ctrl_mask, level);
        write_control(lpt_base);
    } else {
        set_bit(psx_parallel_out_0, data_mask, level);
        write_data(lpt_base);
    }
}

int sample(int lpt_base, int offset, unsigned char mask)
{
    return (inportb(reg(lpt_base, offset)) & mask) ? 1 : 0;
}

} // namespace

void psx_att(int lpt_base, int con_port, int level)
{
    if (con_port == 8) {
        set_bit(psx_parallel_out_2, CTRL_ATT_8, level);
        write_control(lpt_base);
        return;
    }
    // Selecting one of ports 3..7 releases the other four in the same write.
    psx_parallel_out_0 |= DATA_ATT_3_7;
    set_bit(psx_parallel_out_0, att_mask[con_port - 1], level);
    write_data(lpt_base);
}

void psx_cmd(int lpt_base, int con_port, int level)
{
    set_line(lpt_base, con_port, DATA_CMD, KORV_PORT8_CMD_BIT, level);
}

void psx_clk(int lpt_base, int con_port, int level)
{
    set_line(lpt_base, con_port, DATA_CLK, KORV_PORT8_CLK_BIT, level);
}

int psx_dat(int lpt_base, int con_port)
{
    return sample(lpt_base, REG_STATUS, con_port == 2 ? STATUS_DATA_2 : STATUS_DATA);
}

int psx_ack(int lpt_base, int con_port)
{
    if (con_port == 2)
        return sample(lpt_base, REG_CONTROL, CTRL_ACK_2);
    return sample(lpt_base, REG_STATUS, con_port == 8 ? STATUS_ACK_8 : STATUS_ACK);
}

void psx_delay(int lpt_base, int delay)
{
    for (int i = 0; i < delay; i++)
        write_data(lpt_base);
}

int psx_sendbyte(int lpt_base, int con_port, int delay, int byte, int wait)
{
    int received = 0;
    for (int i = 0; i < 8; i++) {
        psx_delay(lpt_base, delay);
        psx_cmd(lpt_base, con_port, byte & (1 << i));
        psx_clk(lpt_base, con_port, 0);
        psx_delay(lpt_base, delay);
        if (psx_dat(lpt_base, con_port))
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
    for (int i = 0; i < 5; i++)
        psx_delay(lpt_base, delay);
    psx_att(lpt_base, con_port, 0);
    for (int i = 0; i < 4; i++)
        psx_delay(lpt_base, delay);
}

void psx_sendclose(int lpt_base, int con_port, int delay)
{
    psx_delay(lpt_base, delay);
    psx_delay(lpt_base, delay);
    psx_att(lpt_base, con_port, 1);
    psx_cmd(lpt_base, con_port, 1);
    psx_clk(lpt_base, con_port, 1);
    psx_delay(lpt_base, delay);
}

void psx_sendstring(int lpt_base, int con_port, int delay, const int32_t *list)
{
    psx_sendinit(lpt_base, con_port, delay);
    for (int i = 0; list[i] != -1; i++) {
        psx_sendbyte(lpt_base, con_port, delay, list[i] & 0xFF, 0);
        if (list[i + 1] != -1)
            psx_delay(lpt_base, delay);
    }
    psx_sendclose(lpt_base, con_port, delay);
}
