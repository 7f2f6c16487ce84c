// The port back ends a user can choose with KORVANE_PORT, one row each.
// Adding a back end is its own file (in ports/, or sim/ for a simulated one)
// and one row in the table of backends.cpp.
#ifndef KORVANE_TOOLS_BACKENDS_H
#define KORVANE_TOOLS_BACKENDS_H

#include "frame_card.h"
#include "korvane.h"

#include <memory>
#include <string>

struct backend {
    // KORVANE_PORT=name, or name:ARGUMENT when `argument` is set; an unset or
    // empty KORVANE_PORT chooses the first row.
    const char *name;
    // How the help shows the argument ("/dev/parportN"); nullptr: none taken.
    const char *argument;
    bool empty_argument_ok;
    const char *help; // what the back end is, for --help

    // Runs before the settings are read, while a set-uid, set-gid or sudo
    // run still holds its rights (they are given up right after it): gains
    // what the back end cannot get later, and nothing else. nullptr: nothing.
    void (*before_settings)(const std::string &argument);

    // A register back end: opens it for the parallel port at lpt_base, for
    // the library to drive. nullptr and a sentence in `error` (what failed,
    // what to do) on failure. nullptr here: a frame back end (open_card).
    std::unique_ptr<korv_port> (*open_port)(const std::string &argument, int lpt_base, std::string &error);

    // A controller port the back end cannot serve: a sentence why; "" for
    // one it can. nullptr: it serves all eight.
    std::string (*refuse_con_port)(int con_port);

    // A frame back end: a card reader that moves whole frames itself. It
    // needs no parallel port, controller port, tap or delay, and reaches no
    // controller. nullptr and a sentence in `error` on failure.
    std::unique_ptr<frame_card> (*open_card)(const std::string &argument, std::string &error);
};

// What a value of KORVANE_PORT chooses, without opening anything.
struct backend_choice {
    const backend *row; // nullptr: the value names no back end
    std::string argument;
};

// `error` gets a sentence naming the value and the accepted forms when the
// value names no back end.
backend_choice choose_backend(const std::string &setting, std::string &error);

// The rows, in the order the help lists them.
const backend *backends_begin();
const backend *backends_end();

#endif
