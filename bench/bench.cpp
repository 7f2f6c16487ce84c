// What a card read costs: wall time on the simulated adapter, the library's
// own cost per port access against a back end that only counts, and the
// exact number of port accesses of a frame read, a frame write and a card.
#include "adapter.h"
#include "card.h"
#include "card_image.h"
#include "korvane.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

namespace {

constexpr int BASE = 0x378;

// A back end that does nothing but count; every input reads as a card that
// has just pulled ACK low, so no wait runs long.
struct counting_port : korv_port {
    uint64_t writes = 0, reads = 0;
    void out(unsigned short, unsigned char) override { writes++; }
    unsigned char in(unsigned short) override
    {
        reads++;
        return 0x00;
    }
};

bool read_card(int delay)
{
    for (int block = 0; block < 16; block++)
        if (!psx_memcard_read_block(BASE, 1, 1, delay, block))
            return false;
    return true;
}

// A full card read through the library on the simulated card.
void card_read_on_simulator(benchmark::State &state)
{
    int delay = static_cast<int>(state.range(0));
    sim_adapter adapter{BASE};
    adapter.emplace<sim_card>(1, 1, cardimg::demo());
    korv_port_install(&adapter);
    uint64_t accesses = 0;
    for (auto _ : state) {
        uint64_t before = adapter.now();
        if (!read_card(delay))
            state.SkipWithError("card read failed");
        accesses += adapter.now() - before;
    }
    korv_port_install(nullptr);
    state.counters["accesses_per_card"] = benchmark::Counter(static_cast<double>(accesses) / static_cast<double>(state.iterations()));
    state.counters["s_per_access"] = benchmark::Counter(static_cast<double>(accesses),
                                                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(card_read_on_simulator)->Arg(1)->Arg(3)->Arg(10)->Unit(benchmark::kMillisecond);

// The library's cost per port access: a card read against a back end that
// only counts ...
void library_per_access(benchmark::State &state)
{
    counting_port port;
    korv_port_install(&port);
    for (auto _ : state) {
        // Every reply reads 0x00, so the first compared reply fails the frame;
        // whole bytes through the exchange show the cost without that.
        psx_sendinit(BASE, 1, 3);
        for (int i = 0; i < 140; i++)
            benchmark::DoNotOptimize(psx_sendbyte(BASE, 1, 3, i, i == 6));
        psx_sendclose(BASE, 1, 3);
    }
    korv_port_install(nullptr);
    double accesses = static_cast<double>(port.writes + port.reads);
    state.counters["accesses"] = benchmark::Counter(accesses / static_cast<double>(state.iterations()));
    state.counters["s_per_access"] = benchmark::Counter(accesses, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(library_per_access);

// ... beside the same number of port calls made straight to the back end.
void bare_port_calls(benchmark::State &state)
{
    counting_port port;
    korv_port *p = &port;
    benchmark::DoNotOptimize(p);
    // One frame's worth of accesses at delay 3: 140 bytes of 8 bits, each bit
    // 2 pauses of 3 writes + 3 line writes + 1 read, and the frame around.
    const int per_frame = 140 * 8 * (2 * 3 + 3 + 1);
    for (auto _ : state) {
        for (int i = 0; i < per_frame; i++) {
            if ((i & 7) == 7)
                benchmark::DoNotOptimize(p->in(BASE + 1));
            else
                p->out(BASE, static_cast<unsigned char>(i));
        }
    }
    double accesses = static_cast<double>(port.writes + port.reads);
    state.counters["s_per_access"] = benchmark::Counter(accesses, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(bare_port_calls);

} // namespace
