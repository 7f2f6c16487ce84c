/*
 * Turns an analysed card view into a JSON tree and then into text. listing_json builds the top
 * object, calling save_json for each save and problems_json for the problems; save_json gets its
 * title from save_title, which also serves callers that want the plain conversion. The functions
 * only read the view and share no state, so they can be called in any order.
 */
#include "image_listing.h"

#include "title_text.h"

std::string save_title(const cardview::block_view &first, bool utf8)
{
    if (!first.has_save_header)
        return "";
    if (utf8)
        return title_utf8(first.data + card::SAVE_TITLE, card::SAVE_TITLE_BYTES);
    mcb_info_dat header{};
    card::save_header_fields(first.data, header);
    return header.title;
}

// Members are set one by one: an initializer list would copy every value once more.
nlohmann::json save_json(const cardview::card_view &view, const cardview::save_view &save)
{
    const cardview::block_view &first = view.blocks[save.first];
    nlohmann::json j = nlohmann::json::object();
    j["block"] = save.first;
    nlohmann::json &chain = j["chain"] = nlohmann::json::array();
    for (int b : save.chain)
        chain.push_back(b);
    j["state"] = save.deleted ? "deleted" : "used";
    j["title"] = save_title(first, true);
    j["product_code"] = first.fields.product_code;
    j["file_name"] = first.fields.file_name;
    // Wrapped in a one-character string because the JSON library would store a bare char as a
    // number.
    j["territory"] = std::string(1, first.fields.territory);
    j["size"] = save.size;
    j["icon_frames"] = cardview::icon_frames(first);
    return j;
}

nlohmann::json problems_json(const cardview::card_view &view)
{
    nlohmann::json problems = nlohmann::json::array();
    for (const cardview::problem &p : view.problems) {
        nlohmann::json &one = problems.emplace_back(nlohmann::json::object());
        one["block"] = p.block;
        one["problem"] = cardview::problem_text(p);
    }
    return problems;
}

nlohmann::json listing_json(const cardview::card_view &view, container::kind kind)
{
    nlohmann::json j = nlohmann::json::object();
    j["format"] = container::kind_name(kind);
    j["free_blocks"] = view.free.size();
    // `saves` refers to the array inside `j`, so the loop fills it in place.
    nlohmann::json &saves = j["saves"] = nlohmann::json::array();
    for (const cardview::save_view &s : view.saves)
        saves.push_back(save_json(view, s));
    j["problems"] = problems_json(view);
    return j;
}

std::string json_text(const nlohmann::json &json)
{
    // The library's default error handler throws on invalid UTF-8; `replace` lets the dump finish.
    // The `false` leaves non-ASCII characters unescaped.
    return json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}
