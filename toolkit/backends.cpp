// The table of port back ends behind KORVANE_PORT.
#include "backends.h"

#include <cstdio>
#include <iterator>

// Every back end's row, defined beside its code. One line a back end, in the
// order the help lists them; the first is what an unset KORVANE_PORT chooses.
#define KORVANE_BACKENDS(row)                          \
    row(backend_ppdev)        /* ports/ppdev.cpp */    \
    row(backend_ppdev_device) /* ports/ppdev.cpp */    \
    row(backend_direct)       /* ports/direct.cpp */   \
    row(backend_sim)          /* sim/sim.cpp */        \
    row(backend_serial)       /* ports/serial.cpp */   \
    row(backend_serial_sim)   /* sim/serial_sim.cpp */ \
    row(backend_ps3mca)       /* ports/ps3mca.cpp */   \
    row(backend_ps3mca_place) /* ports/ps3mca.cpp */   \
    row(backend_ps3mca_sim)   /* sim/ps3mca_sim.cpp */ \
    row(backend_dexdrive)     /* ports/dexdrive.cpp */ \
    row(backend_dexdrive_sim) /* sim/dexdrive_sim.cpp */ \
    /* the end of the list */

#define KORVANE_DECLARE_ROW(row) extern const backend row;
KORVANE_BACKENDS(KORVANE_DECLARE_ROW)

namespace {

#define KORVANE_LIST_ROW(row) &row,
const backend *const table[] = {KORVANE_BACKENDS(KORVANE_LIST_ROW)};

std::string form(const backend &row)
{
    std::string text = row.name;
    if (row.argument)
        text += std::string(":") + row.argument;
    return text;
}

// "Use ppdev (the same as leaving it unset), ppdev:/dev/parportN, direct, or sim:DEVICES."
std::string accepted_forms()
{
    std::string text = "Use ";
    for (std::size_t i = 0; i < backend_count(); i++) {
        if (i > 0)
            text += i + 1 == backend_count() ? ", or " : ", ";
        text += form(backend_row(i));
        if (i == 0)
            text += " (the same as leaving it unset)";
    }
    return text + ".";
}

} // namespace

std::string printable(const std::string &value, std::size_t longest)
{
    std::string shown;
    for (std::size_t i = 0; i < value.size() && i < longest; i++) {
        unsigned char c = static_cast<unsigned char>(value[i]);
        if (c >= 0x20 && c < 0x7F) {
            shown += static_cast<char>(c);
        } else {
            char code[5];
            std::snprintf(code, sizeof code, "\\x%02X", c);
            shown += code;
        }
    }
    if (value.size() > longest)
        shown += "...";
    return shown;
}

std::size_t backend_count() { return std::size(table); }
const backend &backend_row(std::size_t i) { return *table[i]; }

backend_choice choose_backend(const std::string &setting, std::string &error)
{
    if (setting.empty())
        return {&backend_row(0), ""};
    for (const backend *row : table) {
        std::string name = row->name;
        if (!row->argument) {
            if (setting == name)
                return {row, ""};
            continue;
        }
        if (setting.compare(0, name.size() + 1, name + ":") != 0)
            continue;
        std::string argument = setting.substr(name.size() + 1);
        if ((argument.empty() && !row->empty_argument_ok) || argument.find('\0') != std::string::npos) {
            error = "KORVANE_PORT='" + printable(setting) + "' names no device. " + accepted_forms();
            return {nullptr, ""};
        }
        return {row, argument};
    }
    error = "KORVANE_PORT='" + printable(setting) + "' names no port back end. " + accepted_forms();
    return {nullptr, ""};
}
