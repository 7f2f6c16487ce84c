/*
 * Builds the listing's JSON from plain structs and returns it as text. The public functions
 * combine the same few pieces, a save's object, the problems' array and the keys about the file,
 * so a save or a problem has the same form alone as inside a listing.
 */
#include "image_json.h"

#include <nlohmann/json.hpp>

namespace {

// Keys in the order of the listing's schema, not sorted.
using json_t = nlohmann::ordered_json;

// Members are set one by one: an initializer list would copy every value once more.
json_t save_object(const save_entry &save)
{
    json_t j = json_t::object();
    j["block"] = save.block;
    // ordered_json keeps its members in a vector, so adding a key to `j` may move them and leave
    // this reference dangling. The chain is therefore filled before the next key is set.
    json_t &chain = j["chain"] = json_t::array();
    for (int b : save.chain)
        chain.push_back(b);
    j["state"] = save.deleted ? "deleted" : "used";
    j["title"] = save.title;
    j["product_code"] = save.product_code;
    j["file_name"] = save.file_name;
    j["territory"] = save.territory;
    j["size"] = save.size;
    j["icon_frames"] = save.icon_frames;
    return j;
}

json_t problems_array(const std::vector<problem_entry> &problems)
{
    json_t array = json_t::array();
    for (const problem_entry &p : problems) {
        json_t &one = array.emplace_back(json_t::object());
        one["block"] = p.block;
        one["problem"] = p.text;
        // The key appears only for a problem that involves two saves: {2, 5} gives "shared": [2,
        // 5].
        if (!p.shared.empty()) {
            json_t &saves = one["shared"] = json_t::array();
            for (int b : p.shared)
                saves.push_back(b);
        }
    }
    return array;
}

json_t head_object(const json_head &head)
{
    json_t j = json_t::object();
    if (!head.file.empty())
        j["file"] = head.file;
    j["format"] = head.format;
    if (!head.signature.empty())
        j["signature"] = head.signature;
    if (!head.note.empty())
        j["note"] = head.note;
    return j;
}

std::string text(const json_t &json)
{
    // Indents by two and leaves UTF-8 unescaped. The replace handler matters because dump would
    // otherwise throw on bytes that are no UTF-8, and one odd file name would cost the whole
    // listing.
    return json.dump(2, ' ', false, json_t::error_handler_t::replace);
}

} // namespace

std::string json_listing(const json_head &head, std::size_t free_blocks, const std::vector<save_entry> &saves,
                         const std::vector<problem_entry> &problems)
{
    json_t j = head_object(head);
    j["free_blocks"] = free_blocks;
    // The reference is used only until "problems" is added to `j`, which may move the members.
    json_t &array = j["saves"] = json_t::array();
    for (const save_entry &s : saves)
        array.push_back(save_object(s));
    j["problems"] = problems_array(problems);
    return text(j);
}

std::string json_save(const save_entry &save) { return text(save_object(save)); }

std::string json_problems(const std::vector<problem_entry> &problems) { return text(problems_array(problems)); }

std::string json_single_save(const json_head &head, const save_entry &save, const std::vector<problem_entry> &problems)
{
    json_t j = head_object(head);
    j["save"] = save_object(save);
    j["problems"] = problems_array(problems);
    return text(j);
}
