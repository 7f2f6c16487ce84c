// Controllers: type probe, poll of buttons and sticks, vibration set-up and
// motor command. The controller in multitap slot `tap` answers the address
// byte `tap`; the byte it returns while 0x42 goes out is its identity: type
// in the high nibble, 16-bit words of data in the low nibble.
//
// Every byte goes out without an acknowledge wait: the pauses alone give
// the controller its time.
#include "controller_protocol.h"
#include "korvane.h"
#include "pauses.h"

namespace {

using controller::CMD_CONFIG;
using controller::CMD_MOTORS;
using controller::CMD_POLL;
constexpr int LIST_END = -1;     /* ends a psx_sendstring list */

constexpr int MAX_DATA = 28;              /* identity low nibble 14 */
constexpr int BUF_BYTES = 2 + MAX_DATA;   /* type, length, data */

// Reply buffer of psx_controller_read: type, data length, data bytes.
unsigned char psx_con_buf[BUF_BYTES];

int id_type(int identity) { return (identity >> 4) & 0x0F; }
int id_length(int identity) { return (identity & 0x0F) * 2; }

// Length first, then type: types 0, 8 and 15 are no controller.
bool id_valid(int type, int length)
{
    if (length == 0 || length > 29)
        return false;
    if (type == 0 || type > 14 || type == 8)
        return false;
    return true;
}

// Opens the transaction and sends the address and 0x42; returns the
// identity. The transaction is left open.
int send_identity(int lpt_base, int con_port, int tap, int delay)
{
    psx_sendinit(lpt_base, con_port, delay);
    psx_sendbyte(lpt_base, con_port, delay, tap & 0xFF, 0);
    psx_pauses(lpt_base, delay, 4);
    int identity = psx_sendbyte(lpt_base, con_port, delay, CMD_POLL, 0);
    psx_delay(lpt_base, delay);
    return identity;
}

} // namespace

int psx_controller_detect(int lpt_base, int con_port, int tap, int delay)
{
    int identity = send_identity(lpt_base, con_port, tap, delay);
    psx_sendclose(lpt_base, con_port, delay);
    int type = id_type(identity);
    if (!id_valid(type, id_length(identity)))
        return -1;
    return type;
}

unsigned char *psx_controller_read(int lpt_base, int con_port, int tap, int delay)
{
    int identity = send_identity(lpt_base, con_port, tap, delay);
    int type = id_type(identity);
    int length = id_length(identity);
    psx_con_buf[0] = static_cast<unsigned char>(type);
    psx_con_buf[1] = static_cast<unsigned char>(length);
    if (!id_valid(type, length)) {
        psx_sendclose(lpt_base, con_port, delay);
        return nullptr;
    }
    psx_sendbyte(lpt_base, con_port, delay, 0x00, 0); // answered by controller::READY
    psx_delay(lpt_base, delay);
    for (int i = 0; i < length; i++) {
        psx_con_buf[2 + i] = static_cast<unsigned char>(psx_sendbyte(lpt_base, con_port, delay, 0x00, 0));
        psx_delay(lpt_base, delay);
    }
    psx_sendclose(lpt_base, con_port, delay);
    return psx_con_buf;
}

void psx_controller_vinit(int lpt_base, int con_port, int tap, int delay)
{
    const int32_t address = tap & 0xFF;
    // Configuration mode on; poll bytes 4 and 5 to the small and the large
    // motor; configuration mode off.
    const int32_t enter[] = {address, CMD_CONFIG, 0x00, 0x01, 0x00, 0x01, LIST_END};
    const int32_t motors[] = {address, CMD_MOTORS, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, LIST_END};
    const int32_t leave[] = {address, CMD_CONFIG, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, LIST_END};
    psx_pauses(lpt_base, delay, 3);
    psx_sendstring(lpt_base, con_port, delay, enter);
    psx_pauses(lpt_base, delay, 3);
    psx_sendstring(lpt_base, con_port, delay, motors);
    psx_pauses(lpt_base, delay, 3);
    psx_sendstring(lpt_base, con_port, delay, leave);
}

void psx_controller_vshock(int lpt_base, int con_port, int tap, int delay, int shock_1, int shock_2)
{
    psx_controller_vinit(lpt_base, con_port, tap, delay);
    psx_pauses(lpt_base, delay, 3);
    // Only the low 8 bits go into the list: a value of -1 would end it early.
    const int32_t poll[] = {tap & 0xFF, CMD_POLL, 0x00, shock_1 & 0xFF, shock_2 & 0xFF, 0x01, LIST_END};
    psx_sendstring(lpt_base, con_port, delay, poll);
}
