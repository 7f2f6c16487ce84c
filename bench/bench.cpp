// What a card read costs: wall time on the simulated adapter, the library's
// own cost per port access against a back end that only counts, and the
// exact number of port accesses of a frame read, a frame write and a card.
#include "adapter.h"
#include "card.h"
#include "card_image.h"
#include "korvane.h"
#include "pace.h"
#include "serial_sim.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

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

// The pause floor of the real back ends: the counting back end with the
// pace that ppdev and direct I/O put in front of their port accesses.
struct paced_counting_port : counting_port {
    port_pace pace;
    void out(unsigned short address, unsigned char value) override
    {
        pace.access();
        counting_port::out(address, value);
    }
    unsigned char in(unsigned short address) override
    {
        pace.access();
        return counting_port::in(address);
    }
};

// One pause and the DATA sample after it, as in every bit of a byte: bare
// writes against the writes held to 1 us each.
template <class Port> void pause_then_sample(benchmark::State &state)
{
    int delay = static_cast<int>(state.range(0));
    Port port;
    korv_port_install(&port);
    psx_clk(BASE, 1, 0);
    for (auto _ : state) {
        psx_delay(BASE, delay);
        benchmark::DoNotOptimize(psx_dat(BASE, 1));
    }
    korv_port_install(nullptr);
}
// A port whose every access takes 1 us already, as an ISA or LPC port does:
// what the floor costs where it has nothing to add.
template <class Base> struct one_us_port : Base {
    static void spend()
    {
        int64_t until = port_pace::monotonic_ns() + port_pace::NS_PER_ACCESS;
        while (port_pace::monotonic_ns() < until) {
        }
    }
    void out(unsigned short address, unsigned char value) override
    {
        Base::out(address, value);
        spend();
    }
    unsigned char in(unsigned short address) override
    {
        unsigned char v = Base::in(address);
        spend();
        return v;
    }
};
BENCHMARK_TEMPLATE(pause_then_sample, counting_port)->Arg(1)->Arg(3)->Arg(10);
BENCHMARK_TEMPLATE(pause_then_sample, paced_counting_port)->Arg(1)->Arg(3)->Arg(10);
BENCHMARK_TEMPLATE(pause_then_sample, one_us_port<counting_port>)->Arg(1)->Arg(3);
BENCHMARK_TEMPLATE(pause_then_sample, one_us_port<paced_counting_port>)->Arg(1)->Arg(3);

// A read frame's 140 byte exchanges with the floor: the least time a frame
// can take on a fast port (times 1024 for a card).
void frame_exchanges_paced(benchmark::State &state)
{
    int delay = static_cast<int>(state.range(0));
    paced_counting_port port;
    korv_port_install(&port);
    for (auto _ : state) {
        psx_sendinit(BASE, 1, delay);
        for (int i = 0; i < 140; i++)
            benchmark::DoNotOptimize(psx_sendbyte(BASE, 1, delay, i, i == 6));
        psx_sendclose(BASE, 1, delay);
    }
    korv_port_install(nullptr);
    state.counters["s_per_card"] = benchmark::Counter(static_cast<double>(state.iterations()) / 1024.0,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(frame_exchanges_paced)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond);

// Frames through the simulated card reader: its firmware in a child process
// on a pseudo-terminal. Arg 0: as fast as the pseudo-terminal goes, a whole
// card; arg 1: with the firmware's time modelled (model=1), one block.
void frames_on_simulated_reader(benchmark::State &state)
{
    const bool modelled = state.range(0) != 0;
    const int frames = modelled ? 64 : 1024;
    char path[] = "/tmp/korvane-bench-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0 || !cardimg::write_file(path, cardimg::demo())) {
        state.SkipWithError("no card image file");
        return;
    }
    close(fd);
    std::string error;
    auto reader = serial_sim_open(std::string("card=") + path + (modelled ? ",model=1" : ""), error);
    if (!reader) {
        std::remove(path);
        state.SkipWithError(error.c_str());
        return;
    }
    unsigned char data[128];
    for (auto _ : state)
        for (int f = 0; f < frames; f++)
            if (!reader->read_frame(f, data))
                state.SkipWithError("frame read failed");
    reader.reset();
    std::remove(path);
    state.counters["frames_per_second"] =
        benchmark::Counter(static_cast<double>(frames) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(frames_on_simulated_reader)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
