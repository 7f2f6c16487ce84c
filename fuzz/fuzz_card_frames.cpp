// The cards of fuzz_card_image (the same input, card_input.h), a frame at a
// time from memory instead of bit by bit through the simulated bus: the
// block reader of blocks 1..15 that the lister and the image analysis share,
// each block's record merged as the library merges it, and the whole card
// lister. The bus adds nothing to what these read from the frames; without
// it an input costs microseconds instead of milliseconds. Never a crash, a
// hang or an access out of bounds, and every string of a record ends inside
// its field.
#include "block_reader.h"
#include "card_input.h"
#include "frame_card.h"
#include "korvane.h"
#include "lister.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// A card in memory whose every frame comes whole.
class memory_card final : public frame_card {
public:
    explicit memory_card(const uint8_t *card) : card_(card) {}
    frame_end read_frame(int frame, unsigned char *data) override
    {
        if (frame < 0 || frame >= card::CARD_FRAMES)
            return {false, CARD_END_NONE};
        std::memcpy(data, card_ + static_cast<std::size_t>(frame) * card::FRAME_BYTES, card::FRAME_BYTES);
        return {true, CARD_END_GOOD};
    }
    frame_end write_frame(int, const unsigned char *) override { return {false, CARD_END_NONE}; }

private:
    const uint8_t *card_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // FUZZ_CARD_SHOW=1 shows the lister's output, to look at one input.
    static FILE *devnull = std::getenv("FUZZ_CARD_SHOW") ? stdout : std::fopen("/dev/null", "w");
    if (!devnull)
        std::abort();

    const fuzz_card::card_input in = fuzz_card::apply(data, size);
    card::memory_frames frames(in.image.data());
    int valid = 0;
    for (int block = 1; block <= 15; block++) {
        card::block_frames read;
        if (!card::read_block(frames, block, read))
            std::abort(); // every frame of a card in memory is there
        fuzz_card::check_terminated(read.dir.file_name, sizeof read.dir.file_name);
        fuzz_card::check_terminated(read.dir.product_code, sizeof read.dir.product_code);
        fuzz_card::check_terminated(read.save.title, sizeof read.save.title);
        mcb_info info{};
        fuzz_card::check_record(*psx_mcb_info_merge(read.dir, read.save, &info));
        valid += info.valid;
    }
    if (devnull == stdout)
        std::printf("%d of 15 records valid\n", valid);

    memory_card card(in.image.data());
    int status = lister_run(devnull, card, fuzz_card::keys{data, size});
    if (status != 0 && status != 1)
        std::abort();
    return 0;
}
