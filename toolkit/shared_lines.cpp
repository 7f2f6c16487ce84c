#include "shared_lines.h"

#include "korvane.h"

int port_sharing_lines(int con_port)
{
    return con_port == 1 ? 2 : con_port == 2 ? 1 : 0;
}

bool second_device_answers(const bus_settings &bus)
{
    int other = port_sharing_lines(bus.con_port);
    if (other == 0)
        return false;
    // The first bytes of a frame 0 read: a card answers them with its FLAG,
    // 0x5A, 0x5D and the address bytes, all of them with bits at 0.
    const int bytes[] = {0x80 + bus.tap, 0x52, 0x00, 0x00, 0x00, 0x00};
    bool answered = false;
    psx_sendinit(bus.lpt_base, bus.con_port, bus.delay);
    for (int byte : bytes) {
        // The byte exchange, bit 0 first, with the other port's DATA sampled
        // where the exchange samples its own: at the end of the low phase.
        for (int i = 0; i < 8; i++) {
            psx_delay(bus.lpt_base, bus.delay);
            psx_cmd(bus.lpt_base, bus.con_port, byte & (1 << i));
            psx_clk(bus.lpt_base, bus.con_port, 0);
            psx_delay(bus.lpt_base, bus.delay);
            if (!psx_dat(bus.lpt_base, other))
                answered = true;
            psx_clk(bus.lpt_base, bus.con_port, 1);
        }
        psx_delay(bus.lpt_base, bus.delay);
        psx_delay(bus.lpt_base, bus.delay);
    }
    psx_sendclose(bus.lpt_base, bus.con_port, bus.delay);
    return answered;
}
