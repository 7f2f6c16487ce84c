// What a tool reaches a memory card through: a link, opened by one row of
// the back-end table. The tools ask the link what it can do (is there a bus
// behind it?), never which back end it is.
//
// A back end defines its row beside its own code and is listed once in the
// table (toolkit/backends.cpp).
#ifndef KORVANE_PORTS_LINK_H
#define KORVANE_PORTS_LINK_H

#include "bus_settings.h"
#include "frame_card.h"
#include "korvane.h"

#include <memory>
#include <string>

class pocketstation_port; // pocketstation.h

class card_link {
public:
    virtual ~card_link();

    // The memory card, a frame at a time. After a failed frame its fault()
    // is the device's own sentence about it.
    virtual frame_card &card() = 0;

    // What the start-up echoes once the link is open ("Card reader: ...");
    // "" when the echo of the bus settings has said it all.
    virtual std::string echo() const { return ""; }

    // After block 0, a run's first card access, failed: the line that says
    // what to check when no card answers at all; "" when the card's fault
    // said it already.
    virtual std::string no_card_hint() const { return ""; }

    // "" while the link has held; otherwise the line about how it was lost
    // during the run (a real port can be lost mid-run; the bus then reads
    // every input high).
    virtual std::string lost() const { return ""; }

    // Lets go of the device, a bus left released first: "" when everything
    // was put back, else the warning. The destructor does it otherwise.
    virtual std::string release() { return ""; }

    // The bus behind the link: its register back end is the library's
    // installed port while the link is open, and every line, byte exchange
    // and controller call takes these settings. nullptr when there is none
    // (a card reader moves whole frames itself and reaches no controller).
    virtual const bus_settings *bus() const { return nullptr; }

    // The commands of a PocketStation in the slot, when the link can give
    // them (the serial card reader); nullptr when it cannot. It lives as
    // long as the link.
    virtual pocketstation_port *pocketstation() { return nullptr; }
};

// A register back end, driven by the library through the port seam.
struct register_port : korv_port {
    ~register_port() override;
    // "" while every access succeeded; otherwise one sentence about the
    // first that failed (out() cannot report it when it happens).
    virtual std::string fault() const { return ""; }
    // Leaves the bus released and lets go of the port: "" when that worked,
    // otherwise one sentence about what did not.
    virtual std::string release() { return ""; }
};

// A link over a register back end: `port` is installed for the link's life
// and the card is reached at the settings' controller port and tap.
// nullptr when `port` is (its open failed).
std::unique_ptr<card_link> bus_link(std::unique_ptr<register_port> port, const bus_settings &settings);

// A link to a card reader, which moves whole frames itself; `description`
// follows "Card reader: " in the echo. `pocket`: the reader's PocketStation
// commands (it belongs to `reader`), nullptr for none.
std::unique_ptr<card_link> reader_link(std::unique_ptr<frame_card> reader, const std::string &description,
                                       pocketstation_port *pocket = nullptr);

// One row of the back-end table: what KORVANE_PORT names, and how it opens.
struct backend {
    // KORVANE_PORT=name, or name:ARGUMENT when `argument` is set; an unset or
    // empty KORVANE_PORT chooses the table's first row.
    const char *name;
    // How the help shows the argument ("/dev/parportN"); nullptr: none taken.
    const char *argument;
    bool empty_argument_ok;
    const char *help; // what the back end is, for --help

    // The link is a bus: the run needs -lpt and -con, and the start-up
    // echoes the four bus settings. false: -lpt, -con, -tap, -del do not apply.
    bool on_the_bus;

    // Runs before the settings are read, while a set-uid, set-gid or sudo
    // run still holds its rights (they are given up right after it): gains
    // what the back end cannot get later, and nothing else. nullptr: nothing.
    void (*before_settings)(const std::string &argument);

    // A controller port the back end cannot serve: a sentence why; "" for
    // one it can. nullptr: it serves all eight.
    std::string (*refuse_con_port)(int con_port);

    // Opens the link. nullptr and a sentence in `error` (what failed, what
    // to do) on failure.
    std::unique_ptr<card_link> (*open)(const std::string &argument, const bus_settings &bus, std::string &error);

    // Its links give a PocketStation's commands (card_link::pocketstation()),
    // so a tool that needs them can refuse every other back end before it
    // opens anything.
    bool reaches_pocketstation = false;
};

#endif
