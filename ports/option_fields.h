// The NAME=VALUE fields of a back end's KORVANE_PORT argument, split at its
// commas: one way for every reader and simulator to read its options.
#ifndef KORVANE_PORTS_OPTION_FIELDS_H
#define KORVANE_PORTS_OPTION_FIELDS_H

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

struct option_field {
    std::string name, value, text; // text: the whole NAME=VALUE
};

// The fields of `text` from `start` on; false and the field that is not
// NAME=VALUE in `bad`.
inline bool split_option_fields(const std::string &text, std::size_t start, std::vector<option_field> &fields,
                                std::string &bad)
{
    for (;;) {
        std::size_t comma = text.find(',', start);
        std::string field = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        std::size_t eq = field.find('=');
        if (eq == std::string::npos || eq == 0) {
            bad = field;
            return false;
        }
        fields.push_back({field.substr(0, eq), field.substr(eq + 1), field});
        if (comma == std::string::npos)
            return true;
        start = comma + 1;
    }
}

// A reader's options after its "DEVICE,": each given to `option` (which
// sets `known`, and returns false with `error` for a value it does not
// take). `what` names them in the messages ("card reader"), `names` lists
// the known ones.
inline bool device_options(
    const std::string &argument, std::size_t start, const char *what, const char *names,
    const std::function<bool(const std::string &, const std::string &, bool &, std::string &)> &option,
    std::string &error)
{
    std::vector<option_field> fields;
    std::string bad;
    if (!split_option_fields(argument, start, fields, bad)) {
        error = std::string("Malformed ") + what + " option '" + bad + "' in KORVANE_PORT (expected NAME=VALUE).";
        return false;
    }
    for (const option_field &f : fields) {
        bool known = false;
        if (!option(f.name, f.value, known, error))
            return false;
        if (!known) {
            error = std::string("Unknown ") + what + " option '" + f.name + "' in KORVANE_PORT (known: " + names +
                    ").";
            return false;
        }
    }
    return true;
}

#endif
