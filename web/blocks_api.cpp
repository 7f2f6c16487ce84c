// The state of each of a card's 15 blocks, for the page's grid: the listing
// names the saves and the problems, not which of the other blocks are free,
// never formatted, damaged or left over from a broken chain.
#include "reader.h"
#include "routes.h"

#include "card_view.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace {

// Builds one entry per save block in block order, joining the block's own frame check with the
// chains, free list and problems of the same view. A block no test claims stays "orphan".
nlohmann::ordered_json block_states(const cardview::card_view &view)
{
    nlohmann::ordered_json all = nlohmann::ordered_json::array();
    // Block numbers index view.blocks directly, so counting starts at 1 and entry 0 is passed
    // over.
    for (int b = 1; b <= card::SAVE_BLOCKS; b++) {
        const cardview::block_view &block = view.blocks[b];
        nlohmann::ordered_json one = nlohmann::ordered_json::object();
        one["block"] = b;
        // Zero means no save's chain holds the block; the page receives it as it is.
        int first = 0;
        bool deleted = false;
        // The first save whose chain holds the block wins. With first 3 and chain 3, 4, 7, not
        // deleted, block 4 becomes "used" with first 3.
        for (const cardview::save_view &s : view.saves)
            if (std::find(s.chain.begin(), s.chain.end(), b) != s.chain.end()) {
                first = s.first;
                deleted = s.deleted;
                break;
            }
        const bool free = std::find(view.free.begin(), view.free.end(), b) != view.free.end();
        // The order of tests matters: a bad frame outranks chain membership, so a damaged block
        // inside a save reads "damaged" yet still reports that save's first.
        const char *state = "orphan";
        if (block.unformatted)
            state = "unformatted";
        else if (block.damage != card::frame_problem::none)
            state = "damaged";
        else if (first != 0)
            state = deleted ? "deleted" : "used";
        else if (free)
            state = "free";
        else if (std::any_of(view.problems.begin(), view.problems.end(), [b](const cardview::problem &p) {
                     return p.block == b && p.what == cardview::issue::unknown_state;
                 }))
            state = "damaged";
        one["state"] = state;
        one["first"] = first;
        // A block called damaged only for its unknown state gets no "problem" key.
        if (block.damage != card::frame_problem::none)
            one["problem"] = card::frame_problem_text(block.damage);
        all.push_back(one);
    }
    return all;
}

} // namespace

void add_block_routes(httplib::Server &server, server_state &s)
{
    // The handler keeps a reference to s, which must outlive the server's requests.
    server.Get("/api/blocks", [&s](const httplib::Request &req, httplib::Response &res) {
        const std::string name = req.get_param_value("file");
        any_file file;
        std::string message;
        if (int status = card_named(s, name, file, message); status != 200)
            return refuse(res, status, message);
        res.set_header("Cache-Control", "no-store");
        res.set_content(block_states(cardview::analyse(file.card.card())).dump(1), "application/json");
    });
}
