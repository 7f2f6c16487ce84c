// The options of a simulated reader: card=PATH, the simulated reader's own,
// those of the back end it simulates, and the rest for its simulated card
// (checked by the simulated adapter).
#ifndef KORVANE_SIM_READER_SIM_OPTIONS_H
#define KORVANE_SIM_READER_SIM_OPTIONS_H

#include "option_fields.h"

#include <functional>
#include <string>

// `own` takes a field of the simulated reader's (true; `error` set for a
// value it does not take), `host` one of the back end's (sets `known`;
// false with `error` for a bad value). `what` names the simulator in the
// messages ("simulated reader"), `form` its back end ("serial-sim").
// false and a sentence in `error` on a malformed or refused option, or
// when no card is named.
inline bool reader_sim_options(const std::string &argument, const char *what, const char *form,
                               const std::function<bool(const option_field &, std::string &)> &own,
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
        if (f.name == "card" && card_path.empty()) {
            card_path = f.value;
        } else if (own(f, error)) {
            if (!error.empty())
                return false;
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
