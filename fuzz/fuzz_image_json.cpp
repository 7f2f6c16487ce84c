// `kvimage list --json` on card image files of any content. Never a crash,
// a hang or an access out of bounds, and always JSON text, whatever bytes
// the card's titles, product codes and file names hold. A target of its
// own: the JSON library's allocations and its serializer, a character at a
// time, cost more than all the rest of the image fuzzing together.
//
// The input is laid over generated files as in fuzz_image (image_input.h).
// Byte 3 picks what is written each run: one save's object, or the
// problems, as kvimage writes them into the listing; a 0 writes the whole
// listing.
#include "card_view.h"
#include "containers.h"
#include "image_input.h"
#include "image_listing.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > fuzz_image::SAVE_AT)
        return -1; // the single save plays no part here
    fuzz_image::applied a = fuzz_image::apply(data, size);
    container::kind kind;
    std::string error;
    if (container::recognise_card(a.file->data(), a.file->size(), kind, error)) {
        const cardview::card_view view = cardview::analyse(a.card);
        std::string text;
        std::size_t pick = a.block % (view.saves.size() + 1);
        if (a.block == 0)
            text = listing_json_text(view, kind);
        else if (pick < view.saves.size() && a.block % 2)
            text = save_json_text(view, view.saves[pick]);
        else if (pick < view.saves.size()) // as a single save's listing, with the keys about its file
            text = single_save_json_text(view, view.saves[pick], listing_head{"x.PSV", "psv", "wrong", "a note"});
        else
            text = problems_json_text(view);
        if (text.empty() || (text.front() != '{' && text.front() != '['))
            std::abort();
    }
    fuzz_image::restore(a);
    return 0;
}
