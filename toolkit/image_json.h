// The JSON writing of kvimage's listing, over values already taken from the
// card: the card's bytes are read only in image_listing.cpp.
#ifndef KORVANE_TOOLKIT_IMAGE_JSON_H
#define KORVANE_TOOLKIT_IMAGE_JSON_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct save_entry {
    int block;
    std::vector<int> chain;
    bool deleted;
    std::string title, product_code, file_name, territory;
    uint32_t size;
    int icon_frames;
};

struct problem_entry {
    int block;
    std::string text;
    std::vector<int> shared; // a block in two chains: the first blocks of both saves
};

// The keys about the file; the empty ones are left out.
struct json_head {
    std::string file, format, signature, note;
};

std::string json_listing(const json_head &head, std::size_t free_blocks, const std::vector<save_entry> &saves,
                         const std::vector<problem_entry> &problems);
std::string json_single_save(const json_head &head, const save_entry &save, const std::vector<problem_entry> &problems);
std::string json_save(const save_entry &save);
std::string json_problems(const std::vector<problem_entry> &problems);

#endif
