// The simulated adapter fed arbitrary port accesses: raw register writes and
// reads mixed with whole bytes clocked through the byte exchange, so that
// the devices are driven deep into their commands. Never a crash, never an
// access outside a card image.
//
// Byte 0 chooses the faults of the card in 1A (flipped DATA bits, missing
// ACKs, random failed frames, pulled out after some bytes); the rest is
// pairs of an operation and its argument.
#include "adapter.h"
#include "card.h"
#include "card_image.h"
#include "korvane.h"
#include "pad.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const cardimg::image image = cardimg::demo();
    sim_adapter adapter{0x378};
    sim_card &faulty = adapter.emplace<sim_card>(1, 1, image);
    adapter.emplace<sim_card>(2, 2, image);
    adapter.emplace<sim_card>(8, 1, image);
    adapter.emplace<sim_pad>(3, 1, 0x73);
    adapter.emplace<sim_pad>(1, 2, 0x41);
    if (size > 0 && data[0] != 0) {
        sim_faults faults;
        faults.seed = data[0];
        faults.flip_ppm = data[0] & 1 ? 20000 : 0;
        faults.drop_ack_ppm = data[0] & 2 ? 50000 : 0;
        faults.pull_after = data[0] & 4 ? data[0] : 0;
        faulty.fail_read_ppm = data[0] & 8 ? 300000 : 0;
        faulty.fail_write_ppm = data[0] & 8 ? 300000 : 0;
        faulty.set_faults(faults);
    }
    korv_port_install(&adapter);
    for (size_t i = 1; i + 1 < size; i += 2) {
        uint8_t op = data[i], arg = data[i + 1];
        int con_port = 1 + (op >> 2) % 8;
        switch (op & 3) {
        case 0: outportb(static_cast<unsigned short>(0x378 + (op >> 2) % 3), arg); break;
        case 1: inportb(static_cast<unsigned short>(0x378 + (op >> 2) % 3)); break;
        case 2: psx_sendbyte(0x378, con_port, 1, arg, arg & 1); break;
        case 3:
            if (arg & 1)
                psx_sendinit(0x378, con_port, 1);
            else
                psx_sendclose(0x378, con_port, 1);
            break;
        }
    }
    korv_port_install(nullptr);
    return 0;
}
