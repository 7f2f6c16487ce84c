// The back ends a user can choose with KORVANE_PORT. Each defines its row
// (link.h) beside its own code; backends.cpp lists them.
#ifndef KORVANE_TOOLKIT_BACKENDS_H
#define KORVANE_TOOLKIT_BACKENDS_H

#include "link.h"

#include <cstddef>
#include <string>

// What a value of KORVANE_PORT chooses, without opening anything.
struct backend_choice {
    const backend *row; // nullptr: the value names no back end
    std::string argument;
};

// `error` gets a sentence naming the value and the accepted forms when the
// value names no back end.
backend_choice choose_backend(const std::string &setting, std::string &error);

// A value from outside (KORVANE_PORT, or a sentence that holds part of it)
// as it can be shown on a terminal: control bytes and bytes above 0x7E as
// \xNN, and no more than `longest` characters of it ("..." after).
std::string printable(const std::string &value, std::size_t longest = 80);

// The rows, in the order the help lists them: backend_row(0) ..
// backend_row(backend_count() - 1).
std::size_t backend_count();
const backend &backend_row(std::size_t i);

#endif
