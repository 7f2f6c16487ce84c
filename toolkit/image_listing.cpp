/*
 * Copies what a listing needs out of an analysed card into plain structs and hands them to the
 * JSON writer, so that the writer never touches card data. The public functions differ only in
 * which parts they gather: the whole card, one save with its file's keys, or a single part.
 */
#include "image_listing.h"

#include "image_json.h"
#include "title_text.h"

namespace {

// A save's title, codes and icon count come from its first block alone, so `save.first` must be a
// valid index into view.blocks.
save_entry entry(const cardview::card_view &view, const cardview::save_view &save)
{
    const cardview::block_view &first = view.blocks[save.first];
    // The values are matched to save_entry's members by position. Swapping two of the strings in
    // either place would still compile and put them under the wrong keys.
    return save_entry{save.first,
                      save.chain.to_vector(),
                      save.deleted,
                      save_title(first, true),
                      first.fields.product_code,
                      first.fields.file_name,
                      std::string(1, first.fields.territory),
                      save.size,
                      cardview::icon_frames(first)};
}

std::vector<problem_entry> problems(const cardview::card_view &view)
{
    std::vector<problem_entry> all;
    all.reserve(view.problems.size());
    for (const cardview::problem &p : view.problems) {
        all.push_back(problem_entry{p.block, cardview::problem_text(p), {}});
        // Only for a shared block do `detail` and `extra` hold the first blocks of the two saves;
        // for other problems `shared` stays empty and its key is left out.
        if (p.what == cardview::issue::shared_block)
            all.back().shared = {p.detail, p.extra};
    }
    return all;
}

} // namespace

// Sets nothing but the format, so the file, signature and note keys do not appear.
std::string listing_json_text(const cardview::card_view &view, container::kind kind)
{
    listing_head head;
    head.format = container::kind_name(kind);
    return listing_json_text(view, head);
}

std::string listing_json_text(const cardview::card_view &view, const listing_head &head)
{
    std::vector<save_entry> saves;
    saves.reserve(view.saves.size());
    for (const cardview::save_view &s : view.saves)
        saves.push_back(entry(view, s));
    // `signature` is null for an unsigned container, and a std::string must not be built from a
    // null pointer; the empty string makes the writer drop the key.
    return json_listing(json_head{head.file, head.format, head.signature ? head.signature : "", head.note},
                        view.free.size(), saves, problems(view));
}

std::string single_save_json_text(const cardview::card_view &view, const cardview::save_view &save,
                                  const listing_head &head)
{
    return json_single_save(json_head{head.file, head.format, head.signature ? head.signature : "", head.note},
                            entry(view, save), problems(view));
}

std::string save_json_text(const cardview::card_view &view, const cardview::save_view &save)
{
    return json_save(entry(view, save));
}

std::string problems_json_text(const cardview::card_view &view) { return json_problems(problems(view)); }
