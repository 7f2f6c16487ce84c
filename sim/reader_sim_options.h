// The options of a simulated reader: card=PATH, the simulated reader's own,
// those of the back end it simulates, and the rest for its simulated card
// (checked by the simulated adapter).
#ifndef KORVANE_SIM_READER_SIM_OPTIONS_H
#define KORVANE_SIM_READER_SIM_OPTIONS_H

#include "card_geometry.h"
#include "option_fields.h"
#include "whole_number.h"

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// One of a simulated reader's own options, by its name: a whole number in a
// range, a flag (0 or 1) or any text, into a member of the reader's options.
template <class Options>
struct own_option {
    own_option(const char *n, int Options::*m, long long lo, long long hi, const char *w)
        : name(n), number(m), low(lo), high(hi), takes(w)
    {
    }
    own_option(const char *n, bool Options::*m) : name(n), flag(m), high(1), takes("0 or 1") {}
    own_option(const char *n, std::string Options::*m) : name(n), text(m) {}
    // A frame of the card: 0..1023.
    static own_option frame(const char *n, int Options::*m)
    {
        return own_option(n, m, 0, card::CARD_FRAMES - 1, "a frame number, 0..1023");
    }

    const char *name;
    int Options::*number = nullptr;
    bool Options::*flag = nullptr;
    std::string Options::*text = nullptr;
    long long low = 0, high = 0;
    const char *takes = nullptr; // the words for what it takes
};

// `own` lists the simulated reader's own options (into `options`), `host`
// takes one of the back end's (sets `known`; false with `error` for a bad
// value). `what` names the simulator in the messages ("simulated reader"),
// `form` its back end ("serial-sim"). false and a sentence in `error` on a
// malformed or refused option, or when no card is named.
template <class Options, std::size_t N>
bool reader_sim_options(const std::string &argument, const char *what, const char *form,
                        const own_option<Options> (&own)[N], Options &options,
                        const std::function<bool(const option_field &, bool &, std::string &)> &host,
                        std::string &card_path, std::string &card_options, std::string &error)
{
    std::vector<option_field> fields;
    std::string bad;
    if (!split_option_fields(argument, 0, fields, bad)) {
        error = "Malformed option '" + bad + "' of the " + what + " in KORVANE_PORT (expected NAME=VALUE, e.g. " +
                form + ":card=card.mcr).";
        return false;
    }
    for (const option_field &f : fields) {
        bool known = false;
        const own_option<Options> *mine = nullptr;
        for (const own_option<Options> &o : own)
            mine = f.name == o.name ? &o : mine;
        if (f.name == "card" && card_path.empty()) {
            card_path = f.value;
        } else if (mine && mine->text) {
            options.*(mine->text) = f.value;
        } else if (mine) {
            long long n = 0;
            if (!whole_number(f.value, mine->low, mine->high, n, number_form::decimal_or_hex)) {
                error = std::string("The ") + what + "'s option '" + f.text + "' takes " + mine->takes + ".";
                return false;
            }
            if (mine->flag)
                options.*(mine->flag) = n == 1;
            else
                options.*(mine->number) = static_cast<int>(n);
        } else if (!host(f, known, error)) {
            return false;
        } else if (!known) {
            card_options += "," + f.text;
        }
    }
    if (card_path.empty()) {
        error = std::string("The ") + what + " in KORVANE_PORT needs its card: " + form + ":card=PATH.";
        return false;
    }
    return true;
}

#endif
