#include "image_listing.h"

#include "title_text.h"

std::string save_title(const cardview::block_view &first, bool utf8)
{
    if (!first.has_save_header)
        return "";
    if (utf8)
        return title_utf8(first.data + card::SAVE_TITLE, card::SAVE_TITLE_BYTES);
    return first.header.title;
}

nlohmann::json listing_json(const cardview::card_view &view, container::kind kind)
{
    nlohmann::json saves = nlohmann::json::array();
    for (const cardview::save_view &s : view.saves) {
        const cardview::block_view &first = view.blocks[s.first];
        saves.push_back({
            {"block", s.first},
            {"chain", s.chain},
            {"state", s.deleted ? "deleted" : "used"},
            {"title", save_title(first, true)},
            {"product_code", first.fields.product_code},
            {"file_name", first.fields.file_name},
            {"territory", std::string(1, first.fields.territory)},
            {"size", s.size},
            {"icon_frames", cardview::icon_frames(first)},
        });
    }
    nlohmann::json problems = nlohmann::json::array();
    for (const cardview::problem &p : view.problems)
        problems.push_back({{"block", p.block}, {"problem", p.text}});
    return {
        {"format", container::kind_name(kind)},
        {"free_blocks", view.free.size()},
        {"saves", saves},
        {"problems", problems},
    };
}

std::string listing_json_text(const cardview::card_view &view, container::kind kind)
{
    return listing_json(view, kind).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}
