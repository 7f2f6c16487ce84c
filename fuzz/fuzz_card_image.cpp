// Card images of any content through the simulated card, bit by bit on the
// simulated bus: the library's block information of blocks 1..15 and the
// whole card lister over the bus. Never a crash, a hang or an access out of
// bounds, and every string of a block information record ends inside its
// field. The input is described in card_input.h. Each input costs some
// ninety frames through the bit-level simulator; fuzz_card_frames fuzzes
// the same cards a frame at a time, many times faster.
#include "adapter.h"
#include "card.h"
#include "card_input.h"
#include "frame_card.h"
#include "korvane.h"
#include "lister.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // FUZZ_CARD_SHOW=1 shows the lister's output, to look at one input.
    static FILE *devnull = std::getenv("FUZZ_CARD_SHOW") ? stdout : std::fopen("/dev/null", "w");
    if (!devnull)
        std::abort();

    fuzz_card::card_input in = fuzz_card::apply(data, size);
    sim_adapter adapter{0x378};
    sim_card &card = adapter.emplace<sim_card>(1, in.tap, std::move(in.image));
    card.fetch_delay = 20; // a quick card: the pace is not what is tested here
    card.ack_delay = 2;
    korv_port_install(&adapter);

    int valid = 0;
    for (int block = 1; block <= 15; block++) {
        const mcb_info &info = *psx_mcb_read_info(0x378, 1, in.tap, 1, block);
        fuzz_card::check_record(info);
        valid += info.valid;
    }
    if (devnull == stdout)
        std::printf("%d of 15 records valid, %llu port accesses\n", valid, static_cast<unsigned long long>(adapter.now()));

    bus_card on_bus(0x378, 1, in.tap, 1);
    int status = lister_run(devnull, on_bus, fuzz_card::keys{data, size});
    if (status != 0 && status != 1)
        std::abort();

    korv_port_install(nullptr);
    return 0;
}
