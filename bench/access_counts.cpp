// Prints the exact number of port accesses of one frame read, one frame
// write and a whole card read and write at each scan delay, on a simulated
// card that paces its ACKs as a genuine one, and what they come to at 1 us
// per access (ISA/LPC parallel port timing).
#include "adapter.h"
#include "card.h"
#include "card_image.h"
#include "korvane.h"

#include <cstdint>
#include <cstdio>

namespace {

constexpr int BASE = 0x378;

// Sorts every access: writes, DATA samples (reads while CLK is low) and ACK
// polls (reads while CLK is high).
struct sorting_port : korv_port {
    sim_adapter &adapter;
    uint64_t writes = 0, data_reads = 0, ack_polls = 0;
    explicit sorting_port(sim_adapter &a) : adapter(a) {}
    void out(unsigned short address, unsigned char value) override
    {
        writes++;
        adapter.out(address, value);
    }
    unsigned char in(unsigned short address) override
    {
        bool clk_low = (adapter.data_register() & 0x04) == 0; /* D2, CLK of ports 1..7 */
        (clk_low ? data_reads : ack_polls)++;
        return adapter.in(address);
    }
    uint64_t total() const { return writes + data_reads + ack_polls; }
    void reset() { writes = data_reads = ack_polls = 0; }
};

} // namespace

int main()
{
    const cardimg::image image = cardimg::demo();
    std::printf("| delay | frame read: writes / DATA reads / ACK polls | frame write: writes / DATA reads / ACK polls "
                "| card read: accesses | card write: accesses | card read at 1 us | card write at 1 us |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    for (int delay = 1; delay <= KORV_MAX_DELAY; delay++) {
        sim_adapter adapter{BASE};
        adapter.emplace<sim_card>(1, 1, image);
        sorting_port port{adapter};
        korv_port_install(&port);
        unsigned char frame[128] = {};

        port.reset();
        bool ok = psx_memcard_read_frame(BASE, 1, 1, delay, 100) != nullptr;
        sorting_port fr = port;
        port.reset();
        ok = ok && psx_memcard_write_frame(BASE, 1, 1, delay, 100, frame) != -1;
        sorting_port fw = port;
        port.reset();
        for (int block = 0; block < 16; block++)
            ok = ok && psx_memcard_read_block(BASE, 1, 1, delay, block) != nullptr;
        uint64_t card_read = port.total();
        port.reset();
        for (int block = 0; block < 16; block++)
            ok = ok && psx_memcard_write_block(BASE, 1, 1, delay, block, image.data() + block * 8192) == 1;
        uint64_t card_write = port.total();
        korv_port_install(nullptr);
        if (!ok) {
            std::printf("the simulated card failed at delay %d\n", delay);
            return 1;
        }
        std::printf("| %d | %llu / %llu / %llu | %llu / %llu / %llu | %llu | %llu | %.1f s | %.1f s |\n", delay,
                    (unsigned long long)fr.writes, (unsigned long long)fr.data_reads, (unsigned long long)fr.ack_polls,
                    (unsigned long long)fw.writes, (unsigned long long)fw.data_reads, (unsigned long long)fw.ack_polls,
                    (unsigned long long)card_read, (unsigned long long)card_write, card_read / 1e6, card_write / 1e6);
    }
    return 0;
}
