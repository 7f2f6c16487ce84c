// kvweb's listing of the directory and the saves' icons: the JSON kvimage
// list --json prints, and the PNG kvimage icons writes, read by the same code.
#include "reader.h"
#include "routes.h"

#include "card_view.h"
#include "icon_png.h"
#include "whole_number.h"

#include <algorithm>

namespace {

// The listing of every card and single save in the directory, as kvimage
// list --json gives it of a directory (the file key is the bare name).
std::string cards_json(int dir_fd)
{
    std::string text = "[";
    bool first = true;
    for (const std::string &name : names_in(dir_fd)) {
        any_file file;
        if (!read_file_in_dir(dir_fd, name, true, file))
            continue;
        text += (first ? "\n" : ",\n") + file_listing_json(file, name);
        first = false;
    }
    return text + "\n]\n";
}

// The icon's validator: a hash of the PNG's bytes.
std::string etag_of(const std::vector<uint8_t> &png)
{
    uint64_t h = 14695981039346656037ULL;
    for (uint8_t b : png)
        h = (h ^ b) * 1099511628211ULL;
    uint8_t bytes[8];
    for (int i = 0; i < 8; i++)
        bytes[i] = static_cast<uint8_t>(h >> (8 * i));
    return "\"" + hex_text(bytes, sizeof bytes) + "\"";
}

void serve_icon(const server_state &s, const httplib::Request &req, httplib::Response &res)
{
    const std::string name = req.get_param_value("file");
    long long block = 0;
    if (!whole_number(req.get_param_value("block"), 1, card::SAVE_BLOCKS, block))
        return refuse(res, 400, "Refused: give file=NAME (a file in the directory) and block=1..15.");
    any_file file;
    std::string message;
    if (int status = card_named(s, name, file, message); status != 200)
        return refuse(res, status, message);
    const int first = static_cast<int>(block);
    cardview::card_view view = cardview::analyse(file.card.card());
    const bool starts_save = std::any_of(view.saves.begin(), view.saves.end(),
                                         [first](const cardview::save_view &v) { return v.first == first; });
    const int frames = starts_save ? cardview::icon_frames(view.blocks[first]) : 0;
    if (frames < 1)
        return refuse(res, 404, "Block " + std::to_string(first) + " of '" + name + "' begins no save with an icon.");
    long long frame = 1;
    if (req.has_param("frame") && !whole_number(req.get_param_value("frame"), 1, frames, frame))
        return refuse(res, 404, "The icon of block " + std::to_string(first) + " of '" + name + "' has frames 1.." +
                                    std::to_string(frames) + ".");
    uint8_t rgba[cardview::ICON_FRAME_PIXELS * 4];
    cardview::icon_rgba(file.card.card(), first, static_cast<int>(frame), rgba);
    std::vector<uint8_t> png;
    if (!icon_png(rgba, png))
        return refuse(res, 500, "The icon could not be made.");
    const std::string etag = etag_of(png);
    res.set_header("ETag", etag);
    res.set_header("Cache-Control", "private, no-cache");
    if (req.get_header_value("If-None-Match") == etag) {
        res.status = 304;
        return;
    }
    res.set_content(std::string(png.begin(), png.end()), "image/png");
}

} // namespace

void add_card_routes(httplib::Server &server, server_state &s)
{
    server.Get("/api/cards", [&s](const httplib::Request &, httplib::Response &res) {
        res.set_header("Cache-Control", "no-store");
        res.set_content(cards_json(s.dir_fd), "application/json");
    });
    server.Get("/api/icon", [&s](const httplib::Request &req, httplib::Response &res) { serve_icon(s, req, res); });
}
