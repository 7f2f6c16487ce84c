// kvtime: times a full read of the memory card and reports the seconds
// and the rate in KBytes per second. Writes nothing, changes nothing.
#include "card_io.h"
#include "clock.h"
#include "startup.h"

#include <cstdint>
#include <cstdio>

const tool_info kvtime_tool = {
    "Kvtime", "kvtime", "Times a full read of the memory card; writes nothing, changes nothing.", ""
};

int main(int argc, char **argv)
{
    tool_run run(kvtime_tool, argc, argv);
    if (!run)
        return run.status();
    frame_card &card = run.card();
    unsigned char data[BLOCK_BYTES];

    printf("Timing entire Memory Card read...\n\n");
    int64_t start = clock_ticks();
    for (int block = 0; block < CARD_BLOCKS; block++) {
        int failed_frame = 0;
        if (!read_card_block(stdout, card, block, data, &failed_frame)) {
            print_stop_hint(stdout, run.link(), failed_frame, failed_frame > 0);
            return 1;
        }
        printf("Done.\n\n");
    }
    int64_t end = clock_ticks();
    print_timing(stdout, end - start);
    if (!run.link().bus()) // a link without a bus moves whole frames: its figure is frames a second
        print_frame_rate(stdout, end - start);
    return run.done();
}
