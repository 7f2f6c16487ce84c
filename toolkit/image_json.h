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
};

std::string json_listing(const char *format, std::size_t free_blocks, const std::vector<save_entry> &saves,
                         const std::vector<problem_entry> &problems);
std::string json_save(const save_entry &save);
std::string json_problems(const std::vector<problem_entry> &problems);

#endif
