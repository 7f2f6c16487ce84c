// korvane: PlayStation memory cards and controllers on a PC parallel port.
//
// The whole interface of the library. The PC is the bus master: every line
// change is one write of a shadow register to the port through the installed
// back end (korv_port), and every pause is a count of such writes.
//
// Results of the read functions live in static buffers owned by the library;
// their contents last until the next call of the same function.
#ifndef KORVANE_H
#define KORVANE_H

#include <cstdint>

constexpr int KORV_MAX_CON_PORT = 8;
constexpr int KORV_MAX_TAP = 4;
constexpr int KORV_MAX_DELAY = 10;
constexpr int KORV_UNSET = -1;
constexpr int KORV_PORT8_CMD_BIT = 0x01; /* control register: nStrobe, CMD of controller port 8 */
constexpr int KORV_PORT8_CLK_BIT = 0x08; /* control register: nSelectIn, CLK of controller port 8 */

struct korv_port {                       // where every port access of the library goes
    virtual ~korv_port() = default;
    virtual void out(unsigned short address, unsigned char value) = 0;
    virtual unsigned char in(unsigned short address) = 0;
};
void korv_port_install(korv_port *port); // nullptr: none installed
void outportb(unsigned short address, unsigned char value);
unsigned char inportb(unsigned short address);

// Line operations, pauses, byte exchange and transactions.
void psx_att(int lpt_base, int con_port, int level);
void psx_cmd(int lpt_base, int con_port, int level);
void psx_clk(int lpt_base, int con_port, int level);
int psx_dat(int lpt_base, int con_port);
int psx_ack(int lpt_base, int con_port);
void psx_delay(int lpt_base, int delay);
int psx_sendbyte(int lpt_base, int con_port, int delay, int byte, int wait);
void psx_sendinit(int lpt_base, int con_port, int delay);
void psx_sendclose(int lpt_base, int con_port, int delay);
void psx_sendstring(int lpt_base, int con_port, int delay, const int32_t *list);

// Memory card frames (128 bytes) and blocks (64 frames).
unsigned char *psx_memcard_read_frame(int lpt_base, int con_port, int tap, int delay, int frame);
int psx_memcard_write_frame(int lpt_base, int con_port, int tap, int delay, int frame, const unsigned char *buf);
unsigned char *psx_memcard_read_block(int lpt_base, int con_port, int tap, int delay, int block);
int psx_memcard_write_block(int lpt_base, int con_port, int tap, int delay, int block, const unsigned char *buf);

// Block information: directory frame, save header frame, and the two merged.
struct mcb_info_dir {
    unsigned char valid; char file_name[9]; char product_code[11]; char territory;
    int32_t size; unsigned char state; unsigned char link; unsigned char next_block;
};
struct mcb_info_dat {
    unsigned char valid; char title[92]; unsigned char blocks; unsigned char icon_flag; unsigned char icon_frames;
};
struct mcb_info {
    unsigned char seen; unsigned char valid; char title[92]; char file_name[9]; char product_code[11];
    char territory; unsigned char state; unsigned char blocks; int32_t size; unsigned char link;
    unsigned char next_block; unsigned char icon_flag; unsigned char icon_frames;
};
mcb_info_dir *psx_mcb_read_dir(int lpt_base, int con_port, int tap, int delay, int block);
mcb_info_dat *psx_mcb_read_dat(int lpt_base, int con_port, int tap, int delay, int block);
mcb_info *psx_mcb_info_merge(mcb_info_dir dir, mcb_info_dat dat, mcb_info *info);
mcb_info *psx_mcb_read_info(int lpt_base, int con_port, int tap, int delay, int block);

// Controllers: type probe, poll, vibration.
int psx_controller_detect(int lpt_base, int con_port, int tap, int delay);
unsigned char *psx_controller_read(int lpt_base, int con_port, int tap, int delay);
void psx_controller_vinit(int lpt_base, int con_port, int tap, int delay);
void psx_controller_vshock(int lpt_base, int con_port, int tap, int delay, int shock_1, int shock_2);

// Settings: korvane.cfg, then the command line.
void korv_cfg(int *lpt_base, int *con_port, int *tap, int *delay);
void korv_cmd(int *lpt_base, int *con_port, int *tap, int *delay, int argc, char **argv);

#endif
