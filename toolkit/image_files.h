// A card image or single-save file read into memory, as kvimage reads it
// (and kvweb, through the same code): the container recognised by its
// content, the card's frames resolved through the broken-sector list, a
// single save laid on a card of its own for its analysis.
#ifndef KORVANE_TOOLKIT_IMAGE_FILES_H
#define KORVANE_TOOLKIT_IMAGE_FILES_H

#include "card_view.h"
#include "containers.h"
#include "replace_file.h"

#include <cstdint>
#include <string>
#include <vector>

// A card image file in memory: the file read, its card; and the card as
// its frames are read (each remapped frame from its replacement), which
// every command but convert works on.
struct card_file {
    std::string path;
    container::card_image image;
    cardview::remap_list remaps;
    std::vector<uint8_t> resolved;
    uint8_t *card() { return resolved.data(); }
    file_identity identity; // the file read, never to be written over by an output
    bool on_card = false;   // `path` is the card (card:), its frames read as needed
};

// A file of any kind kvimage reads: a card, or a single save.
struct any_file {
    std::vector<uint8_t> bytes;
    bool is_save = false;
    card_file card;
    container::save_file save;
};

void resolve(card_file &file);

// Reads `path` as a card or, when `saves_too`, a single save. The error
// says what was expected.
bool open_file_any(const std::string &path, any_file &file, bool saves_too, std::string &error);

// The same, of bytes already read (`path` names the file in messages and
// picks a single save's kind by its name).
bool read_any(const std::string &path, any_file &file, bool saves_too, std::string &error);

// A single save on a card of its own, in blocks 1..n, for its analysis.
struct save_on_card {
    std::vector<uint8_t> card;
    cardview::card_view view;
    bool whole_frame_checksum = true; // the file's own directory frame's (only a .mcs has one)
};

bool put_on_card(const container::save_file &save, save_on_card &out);

bool signed_save(container::save_kind k);

// kvimage list --json of one file read: the card's listing or the single
// save's; `shown_name` is the "file" key (empty: left out).
std::string file_listing_json(any_file &file, const std::string &shown_name);

#endif
