#include "shared_lines.h"

#include "card_protocol.h"
#include "korvane.h"
#include "pauses.h"
#include "port_lines.h"

int port_sharing_lines(int con_port)
{
    return con_port >= 1 && con_port <= KORV_MAX_CON_PORT ? port_lines::port_sharing_outputs(con_port) : 0;
}

bool second_device_answers(const bus_settings &bus)
{
    int other = port_sharing_lines(bus.con_port);
    if (other == 0)
        return false;
    // The first bytes of a frame 0 read (address, command, the two bytes the
    // card answers with its identification, the frame address): a card
    // answers them with its flag, 0x5A, 0x5D and the address bytes, all of
    // them with bits at 0.
    const int bytes[] = {(card::ADDRESS + bus.tap) & 0xFF, card::CMD_READ, 0x00, 0x00, 0x00, 0x00};
    constexpr int BYTE_PAUSES = 2; // after each byte, as the frame read has them before its frame address
    bool answered = false;
    psx_sendinit(bus.lpt_base, bus.con_port, bus.delay);
    for (int byte : bytes) {
        if (psx_sendbyte_heard_on(bus.lpt_base, bus.con_port, other, bus.delay, byte, 0) != 0xFF)
            answered = true;
        psx_pauses(bus.lpt_base, bus.delay, BYTE_PAUSES);
    }
    psx_sendclose(bus.lpt_base, bus.con_port, bus.delay);
    return answered;
}
