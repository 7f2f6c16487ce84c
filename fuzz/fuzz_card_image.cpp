// Card images of any content through the simulated card: the block
// information of blocks 1..15 and the whole card lister. Never a crash, a
// hang or an access out of bounds, and every string of a block information
// record ends inside its field.
//
// Only 31 frames of a card are ever read here: the card header (frame 0),
// the directory frames 1..15 and the save header frames 64, 128, ..., 960.
// So the input is not a whole image but a change to a generated one:
//   byte 0      the base card (formatted, demo, lister demo, bad checksum,
//               untidy cards from four seeds, random bytes)
//   byte 1      bit 0: reseal the directory frames 1..15 after the change,
//               bit 1: reseal the card header, bit 2: card in slot B
//   bytes 2..9  the lister's first eight keys (27 is Escape); the keys
//               not given, and all after the eighth, are spaces
//   bytes 10..  XORed over those 31 frames in the order above
// An empty or short input is the base card itself, so the fuzzer starts
// from well-formed cards and works its way into the odd ones.
#include "card.h"
#include "card_image.h"
#include "adapter.h"
#include "korvane.h"
#include "lister.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int BASES = 9;
constexpr size_t KEYS_AT = 2, KEYS = 8, OVERLAY_AT = KEYS_AT + KEYS;
constexpr int READ_FRAMES = 31;

int read_frame_number(int i) { return i < 16 ? i : (i - 15) * 64; }

const cardimg::image &base(int which)
{
    static const cardimg::image bases[BASES] = {
        cardimg::formatted(), cardimg::demo(),       cardimg::lister_demo(), cardimg::bad_checksum(),
        cardimg::untidy(1),   cardimg::untidy(2),    cardimg::untidy(3),     cardimg::untidy(4),
        cardimg::random(5),
    };
    return bases[which % BASES];
}

void check_terminated(const char *field, size_t size)
{
    if (!std::memchr(field, 0, size))
        std::abort();
}

void check_record(const mcb_info &info)
{
    if (info.valid > 1)
        std::abort();
    check_terminated(info.title, sizeof info.title);
    check_terminated(info.file_name, sizeof info.file_name);
    check_terminated(info.product_code, sizeof info.product_code);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // FUZZ_CARD_SHOW=1 shows the lister's output, to look at one input.
    static FILE *devnull = std::getenv("FUZZ_CARD_SHOW") ? stdout : std::fopen("/dev/null", "w");
    if (!devnull)
        std::abort();

    cardimg::image img = base(size > 0 ? data[0] : 1);
    uint8_t flags = size > 1 ? data[1] : 0;
    for (size_t i = OVERLAY_AT; i < size && i - OVERLAY_AT < READ_FRAMES * cardimg::FRAME_BYTES; i++) {
        size_t k = i - OVERLAY_AT;
        int frame = read_frame_number(static_cast<int>(k / cardimg::FRAME_BYTES));
        img[static_cast<size_t>(frame) * cardimg::FRAME_BYTES + k % cardimg::FRAME_BYTES] ^= data[i];
    }
    if (flags & 1)
        for (int f = 1; f <= 15; f++)
            cardimg::seal(img, f);
    if (flags & 2)
        cardimg::seal(img, 0);
    int tap = flags & 4 ? 2 : 1;

    sim_adapter adapter{0x378};
    sim_card &card = adapter.emplace<sim_card>(1, tap, std::move(img));
    card.fetch_delay = 20; // a quick card: the pace is not what is tested here
    card.ack_delay = 2;
    korv_port_install(&adapter);

    int valid = 0;
    for (int block = 1; block <= 15; block++) {
        const mcb_info &info = *psx_mcb_read_info(0x378, 1, tap, 1, block);
        check_record(info);
        valid += info.valid;
    }
    if (devnull == stdout)
        std::printf("%d of 15 records valid, %llu port accesses\n", valid, static_cast<unsigned long long>(adapter.now()));

    size_t keys_taken = 0; // the lister asks for at most 16 keys
    auto key = [&]() -> int {
        size_t at = KEYS_AT + keys_taken++;
        return keys_taken <= KEYS && at < size ? data[at] : ' ';
    };
    bus_card on_bus(0x378, 1, tap, 1);
    int status = lister_run(devnull, on_bus, key);
    if (status != 0 && status != 1)
        std::abort();

    korv_port_install(nullptr);
    return 0;
}
