// What kvimage says about a card image: the listing as JSON for scripts
// (always UTF-8) and the title of a save as people read it.
#ifndef KORVANE_TOOLS_IMAGE_LISTING_H
#define KORVANE_TOOLS_IMAGE_LISTING_H

#include "card_view.h"
#include "containers.h"

#include <nlohmann/json.hpp>
#include <string>

// A save's title: UTF-8 decoded from its save header's Shift_JIS when
// `utf8`, else the library's plain conversion; empty without a save header.
std::string save_title(const cardview::block_view &first, bool utf8);

// The listing as one JSON object: format, free_blocks, saves, problems;
// and its parts, one save and the problems.
nlohmann::json listing_json(const cardview::card_view &view, container::kind kind);
nlohmann::json save_json(const cardview::card_view &view, const cardview::save_view &save);
nlohmann::json problems_json(const cardview::card_view &view);

// JSON as kvimage prints it; bytes that are no UTF-8 (product codes and
// file names are copied from the card as they are) become U+FFFD.
std::string json_text(const nlohmann::json &json);
inline std::string listing_json_text(const cardview::card_view &view, container::kind kind)
{
    return json_text(listing_json(view, kind));
}

#endif
