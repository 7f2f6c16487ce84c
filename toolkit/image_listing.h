// What kvimage says about a card image: the listing as JSON for scripts
// (always UTF-8); the title of a save as people read it is in title_text.h.
#ifndef KORVANE_TOOLKIT_IMAGE_LISTING_H
#define KORVANE_TOOLKIT_IMAGE_LISTING_H

#include "card_view.h"
#include "title_text.h"
#include "containers.h"

#include <string>

// What the listing says about the file itself.
struct listing_head {
    std::string file;                 // the file's name, in a listing of a directory; else empty
    std::string format;               // the container's name (container::kind_name, save_kind_name)
    const char *signature = nullptr;  // for signed containers: "good", "wrong"
    std::string note;                 // what was odd about the file and forgiven
};

// The listing as kvimage prints it, one JSON object: file (in a directory's
// listing), format, signature (signed containers), note (when there is
// one), free_blocks, saves, problems; a single save's: file, format,
// signature, note, save, problems. And its parts, one save's object and the
// problems' array. Bytes that are no UTF-8 (product codes and file names
// are copied from the card as they are) become U+FFFD.
std::string listing_json_text(const cardview::card_view &view, container::kind kind);
std::string listing_json_text(const cardview::card_view &view, const listing_head &head);
std::string single_save_json_text(const cardview::card_view &view, const cardview::save_view &save,
                                  const listing_head &head);
std::string save_json_text(const cardview::card_view &view, const cardview::save_view &save);
std::string problems_json_text(const cardview::card_view &view);

#endif
