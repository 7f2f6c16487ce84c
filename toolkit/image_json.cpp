#include "image_json.h"

#include <nlohmann/json.hpp>

namespace {

// Members are set one by one: an initializer list would copy every value once more.
nlohmann::json save_object(const save_entry &save)
{
    nlohmann::json j = nlohmann::json::object();
    j["block"] = save.block;
    nlohmann::json &chain = j["chain"] = nlohmann::json::array();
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

nlohmann::json problems_array(const std::vector<problem_entry> &problems)
{
    nlohmann::json array = nlohmann::json::array();
    for (const problem_entry &p : problems) {
        nlohmann::json &one = array.emplace_back(nlohmann::json::object());
        one["block"] = p.block;
        one["problem"] = p.text;
    }
    return array;
}

std::string text(const nlohmann::json &json)
{
    return json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace

std::string json_listing(const char *format, std::size_t free_blocks, const std::vector<save_entry> &saves,
                         const std::vector<problem_entry> &problems)
{
    nlohmann::json j = nlohmann::json::object();
    j["format"] = format;
    j["free_blocks"] = free_blocks;
    nlohmann::json &array = j["saves"] = nlohmann::json::array();
    for (const save_entry &s : saves)
        array.push_back(save_object(s));
    j["problems"] = problems_array(problems);
    return text(j);
}

std::string json_save(const save_entry &save) { return text(save_object(save)); }

std::string json_problems(const std::vector<problem_entry> &problems) { return text(problems_array(problems)); }
