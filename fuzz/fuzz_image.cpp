// Card image files of any content: the container reader, the parser of
// the card's frames, everything `kvimage check` finds, and the changes
// `export`, `import`, `delete` and `undelete` make, in memory. Never a
// crash, a hang or an access out of bounds; every change leaves a card
// that reads back as it should (a save imported is whole where it was
// put; a save deleted comes back byte for byte).
//
// The input is laid over generated files (image_input.h); byte 2 bits
// 1..3 choose the change: 0 export, 1 import, 2 delete, 3 undelete,
// else the single save's reader alone.
#include "card_view.h"
#include "containers.h"
#include "image_input.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

FUZZ_HARNESS void check_view(const cardview::card_view &view, int pick)
{
    for (const cardview::save_view &s : view.saves) {
        bool seen[card::CARD_BLOCKS] = {};
        if (s.chain.empty() || s.chain.size() > static_cast<std::size_t>(card::SAVE_BLOCKS) || s.chain[0] != s.first)
            std::abort();
        for (int b : s.chain) {
            if (b < 1 || b > card::SAVE_BLOCKS || seen[b])
                std::abort();
            seen[b] = true;
        }
    }
    int last = 0;
    for (int b : view.free) {
        if (b <= last || b > card::SAVE_BLOCKS)
            std::abort();
        last = b;
    }
    for (const cardview::problem &p : view.problems)
        if (p.block < 0 || p.block > card::SAVE_BLOCKS || p.what == cardview::issue::none)
            std::abort();
    // One problem's words a run, the one the input picks: check prints them all.
    if (!view.problems.empty() && cardview::problem_text(view.problems[static_cast<std::size_t>(pick) % view.problems.size()]).empty())
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > fuzz_image::MAX_INPUT)
        return -1; // nothing beyond is read
    fuzz_image::applied a = fuzz_image::apply(data, size);
    std::vector<int> touched;
    container::kind kind;
    std::string error;
    if (container::recognise_card(a.file->data(), a.file->size(), kind, error)) {
        if (kind != a.kind)
            std::abort();
        cardview::card_view view = cardview::analyse(a.card);
        check_view(view, a.block);
        const int block = a.block % (card::CARD_BLOCKS + 1); // 0..16: the ends too
        uint8_t directory[card::CARD_BLOCKS * card::FRAME_BYTES];
        std::memcpy(directory, a.card, sizeof directory);
        switch ((a.flags >> 1) & 7) {
        case 0: {
            std::vector<const uint8_t *> blocks;
            if (cardview::save_blocks(view, block, blocks, error)) {
                const cardview::save_view *s = cardview::save_at(view, block);
                if (!s || !s->whole() || blocks.size() != s->chain.size())
                    std::abort();
            }
            break;
        }
        case 1: {
            std::vector<int> placed;
            if (cardview::import_save(a.card, view, fuzz_image::all().save, a.save_size, placed, error)) {
                touched = placed;
                cardview::card_view after = cardview::analyse(a.card);
                const cardview::save_view *s = cardview::save_at(after, placed.at(0));
                if (!s || !s->whole() || s->chain.to_vector() != placed || s->deleted)
                    std::abort();
            } else if (std::memcmp(directory, a.card, sizeof directory) != 0) {
                std::abort(); // a refusal changes nothing
            }
            break;
        }
        case 2:
        case 3: {
            bool del = ((a.flags >> 1) & 7) == 2;
            if ((del ? cardview::delete_save : cardview::undelete_save)(a.card, view, block, error)) {
                const cardview::card_view changed = cardview::analyse(a.card);
                uint8_t after[sizeof directory];
                std::memcpy(after, a.card, sizeof after);
                if ((del ? cardview::undelete_save : cardview::delete_save)(a.card, changed, block, error)) {
                    if (std::memcmp(directory, a.card, sizeof directory) != 0)
                        std::abort(); // and back again, byte for byte
                } else if (!del || error.find("a console keeps one save of a name") == std::string::npos ||
                           std::memcmp(after, a.card, sizeof after) != 0) {
                    // Only an undelete may refuse the way back: on a card that
                    // already held two saves of one name in use, one of them
                    // deleted stays deleted, and the refusal changes nothing.
                    std::abort();
                }
            } else if (std::memcmp(directory, a.card, sizeof directory) != 0) {
                std::abort();
            }
            break;
        }
        default: {
            container::save_file save{};
            if (container::read_save_file(fuzz_image::all().save, a.save_size, "", save, error) &&
                container::SAVE_FILE_HEADER + static_cast<std::size_t>(save.blocks) * card::BLOCK_BYTES != a.save_size)
                std::abort();
            break;
        }
        }
    }
    fuzz_image::restore(a, touched);
    return 0;
}
