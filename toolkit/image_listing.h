// What kvimage says about a card image: the listing as JSON for scripts
// (always UTF-8) and the title of a save as people read it.
#ifndef KORVANE_TOOLKIT_IMAGE_LISTING_H
#define KORVANE_TOOLKIT_IMAGE_LISTING_H

#include "card_view.h"
#include "containers.h"

#include <string>

// A save's title: UTF-8 decoded from its save header's Shift_JIS when
// `utf8`, else the library's plain conversion; empty without a save header.
std::string save_title(const cardview::block_view &first, bool utf8);

// The listing as kvimage prints it, one JSON object: format, free_blocks,
// saves, problems; and its parts, one save's object and the problems'
// array. Bytes that are no UTF-8 (product codes and file names are copied
// from the card as they are) become U+FFFD.
std::string listing_json_text(const cardview::card_view &view, container::kind kind);
std::string save_json_text(const cardview::card_view &view, const cardview::save_view &save);
std::string problems_json_text(const cardview::card_view &view);

#endif
