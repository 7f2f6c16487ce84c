// Prints the exact number of port accesses of one frame read, one frame
// write and a whole card read and write at each scan delay, on a simulated
// card that paces its ACKs as a genuine one, and what they come to at 1 us
// per access (ISA/LPC parallel port timing). Then the same for kvload's
// restore as it goes: the look (the directory and the save headers), the
// whole card read for the backup, the frames that differ written and only
// those read back; for an image equal to the card, one differing in one
// one-block save, and one differing everywhere. Last, kvimage's commands on
// card: against a dump and a restore.
#include "adapter.h"
#include "card.h"
#include "card_image.h"
#include "korvane.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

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

// The frames of `card` and `image` that differ.
std::vector<int> differing(const cardimg::image &card, const cardimg::image &image)
{
    std::vector<int> frames;
    for (int f = 0; f < 1024; f++)
        if (std::memcmp(card.data() + f * 128, image.data() + f * 128, 128) != 0)
            frames.push_back(f);
    return frames;
}

// The port accesses of a restore of `image` onto a card holding `card`, in
// kvload's order; 0 when a frame failed.
uint64_t restore_accesses(const cardimg::image &card, const cardimg::image &image, int delay)
{
    sim_adapter adapter{BASE};
    adapter.emplace<sim_card>(1, 1, card);
    sorting_port port{adapter};
    korv_port_install(&port);
    bool ok = true;
    bool looked[1024] = {};
    for (int f = 0; f < 16; f++) // the look: the directory,
        looked[f] = true;
    for (int b = 1; b < 16; b++) // and the save header of each first block
        if ((card[static_cast<std::size_t>(b) * 128] & 0x0F) == 0x01)
            looked[b * 64] = true;
    for (int f = 0; f < 1024; f++) // the whole card, for the backup: the rest of it
        if (looked[f])
            ok = ok && psx_memcard_read_frame(BASE, 1, 1, delay, f) != nullptr;
    for (int f = 0; f < 1024; f++)
        if (!looked[f])
            ok = ok && psx_memcard_read_frame(BASE, 1, 1, delay, f) != nullptr;
    std::vector<int> frames = differing(card, image);
    for (int f : frames)
        ok = ok && psx_memcard_write_frame(BASE, 1, 1, delay, f, image.data() + f * 128) != -1;
    for (int f : frames)
        ok = ok && psx_memcard_read_frame(BASE, 1, 1, delay, f) != nullptr;
    korv_port_install(nullptr);
    return ok ? port.total() : 0;
}

// kvimage on card: as it goes, on the demo card: the frames every command
// reads (frame 0, the directory, the broken-sector list, the save header of
// each first block), then the frames a change writes, each read back.
uint64_t on_card_accesses(const cardimg::image &card, const std::vector<int> &writes, int delay)
{
    sim_adapter adapter{BASE};
    adapter.emplace<sim_card>(1, 1, card);
    sorting_port port{adapter};
    korv_port_install(&port);
    bool ok = true;
    for (int f = 0; f < 36; f++)
        ok = ok && psx_memcard_read_frame(BASE, 1, 1, delay, f) != nullptr;
    for (int b = 1; b < 16; b++)
        if ((card[static_cast<std::size_t>(b) * 128] & 0x0F) == 0x01)
            ok = ok && psx_memcard_read_frame(BASE, 1, 1, delay, b * 64) != nullptr;
    for (int f : writes) {
        ok = ok && psx_memcard_write_frame(BASE, 1, 1, delay, f, card.data() + f * 128) != -1;
        ok = ok && psx_memcard_read_frame(BASE, 1, 1, delay, f) != nullptr;
    }
    korv_port_install(nullptr);
    return ok ? port.total() : 0;
}

// `card` with every byte of block `block` changed.
cardimg::image with_block_changed(const cardimg::image &card, int block)
{
    cardimg::image changed = card;
    for (std::size_t i = static_cast<std::size_t>(block) * 8192; i < static_cast<std::size_t>(block + 1) * 8192; i++)
        changed[i] = static_cast<uint8_t>(changed[i] ^ 0x5A);
    return changed;
}

// The restores and kvimage's commands on card: at scan delays 1 and 3, as
// two tables, each row beside a whole card read (and write) at that delay.
void print_restores_and_on_card()
{
    const cardimg::image card = cardimg::demo();
    const cardimg::image one_save = with_block_changed(card, 8); // block 8 holds a one-block save
    const cardimg::image everywhere = cardimg::random_card(1);
    int free_block = 1; // the lowest never-used block, where an import goes
    while (free_block < 15 && card[static_cast<std::size_t>(free_block) * 128] != 0xA0)
        free_block++;
    std::vector<int> import_frames;
    for (int f = 0; f < 64; f++)
        import_frames.push_back(free_block * 64 + f);
    import_frames.push_back(free_block); // its directory frame last

    struct row {
        int delay;
        double read, write, equal, one, all, list, import, remove;
    };
    std::vector<row> rows;
    for (int delay : {1, 3}) {
        row r{};
        r.delay = delay;
        sim_adapter adapter{BASE};
        adapter.emplace<sim_card>(1, 1, card);
        sorting_port port{adapter};
        korv_port_install(&port);
        for (int block = 0; block < 16; block++)
            psx_memcard_read_block(BASE, 1, 1, delay, block);
        r.read = static_cast<double>(port.total()) / 1e6;
        port.reset();
        for (int block = 0; block < 16; block++)
            psx_memcard_write_block(BASE, 1, 1, delay, block, everywhere.data() + block * 8192);
        r.write = static_cast<double>(port.total()) / 1e6;
        korv_port_install(nullptr);
        r.equal = static_cast<double>(restore_accesses(card, card, delay)) / 1e6;
        r.one = static_cast<double>(restore_accesses(card, one_save, delay)) / 1e6;
        r.all = static_cast<double>(restore_accesses(card, everywhere, delay)) / 1e6;
        r.list = static_cast<double>(on_card_accesses(card, {}, delay)) / 1e6;
        r.import = static_cast<double>(on_card_accesses(card, import_frames, delay)) / 1e6;
        r.remove = static_cast<double>(on_card_accesses(card, {8}, delay)) / 1e6;
        rows.push_back(r);
    }
    std::printf("\n| delay | card read | card write | restore, equal | restore, one save differs | restore, differing "
                "everywhere |\n|---|---|---|---|---|---|\n");
    for (const row &r : rows)
        std::printf("| %d | %.2f s | %.2f s | %.2f s (%.3f x a read) | %.2f s (a read + %.2f s) | %.2f s (a read + a "
                    "write + %.2f s) |\n",
                    r.delay, r.read, r.write, r.equal, r.equal / r.read, r.one, r.one - r.read, r.all,
                    r.all - r.read - r.write);
    // Today without kvimage on card: a dump, then a restore of the one changed save.
    std::printf("\n| delay | kvimage list card: | import card: (one block) | delete card: (one block) | a dump, then a "
                "restore of one changed save |\n|---|---|---|---|---|\n");
    for (const row &r : rows)
        std::printf("| %d | %.2f s | %.2f s | %.2f s | %.2f s |\n", r.delay, r.list, r.import, r.remove,
                    r.read + r.one);
}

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
                    static_cast<unsigned long long>(fr.writes), static_cast<unsigned long long>(fr.data_reads),
                    static_cast<unsigned long long>(fr.ack_polls), static_cast<unsigned long long>(fw.writes),
                    static_cast<unsigned long long>(fw.data_reads), static_cast<unsigned long long>(fw.ack_polls),
                    static_cast<unsigned long long>(card_read), static_cast<unsigned long long>(card_write),
                    static_cast<double>(card_read) / 1e6, static_cast<double>(card_write) / 1e6);
    }
    print_restores_and_on_card();
    return 0;
}
