// The table of port back ends behind KORVANE_PORT.
#include "backends.h"

#include "direct.h"
#include "ppdev.h"
#include "serial.h"
#include "serial_sim.h"
#include "sim.h"

#include <cstdio>
#include <iterator>

namespace {

std::unique_ptr<korv_port> open_ppdev_for_base(const std::string &, int lpt_base, std::string &error)
{
    std::string device = ppdev_device_for_base(lpt_base, error);
    if (device.empty())
        return nullptr;
    return ppdev_open(device, lpt_base, error);
}

std::unique_ptr<frame_card> open_serial(const std::string &argument, std::string &error)
{
    serial_settings settings;
    if (!serial_parse(argument, settings, error))
        return nullptr;
    return serial_open(settings, error);
}

const backend table[] = {
    {"ppdev", nullptr, false, "the /dev/parportN that serves the -lpt port (the same as leaving it unset)",
     [](const std::string &) { ppdev_prepare(); }, open_ppdev_for_base, ppdev_refuse_con_port, nullptr},
    {"ppdev", "/dev/parportN", false, "that ppdev device", nullptr,
     [](const std::string &device, int lpt_base, std::string &error) -> std::unique_ptr<korv_port> {
         return ppdev_open(device, lpt_base, error);
     },
     ppdev_refuse_con_port, nullptr},
    {"direct", nullptr, false, "x86 port instructions after ioperm (needs root; its rights are given up at once)",
     [](const std::string &) { direct_prepare(); },
     [](const std::string &, int lpt_base, std::string &error) -> std::unique_ptr<korv_port> {
         return direct_open(lpt_base, error);
     },
     nullptr, nullptr},
    {"sim", "DEVICES", true, "the simulated adapter, e.g. sim:card@1A=card.mcr;pad@2A=0x41 (see README.md)",
     nullptr, sim_open, nullptr, nullptr},
    {"serial", "DEVICE", false,
     "a card reader on USB serial, e.g. serial:/dev/ttyACM0[,baud=38400]; no -lpt, -con, -tap, -del",
     nullptr, nullptr, nullptr, open_serial},
    {"serial-sim", "card=PATH", false, "the simulated card reader on a pseudo-terminal (see README.md)", nullptr,
     nullptr, nullptr,
     [](const std::string &argument, std::string &error) -> std::unique_ptr<frame_card> {
         return serial_sim_open(argument, error);
     }},
};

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
    for (const backend *row = backends_begin(); row != backends_end(); row++) {
        if (row != backends_begin())
            text += row + 1 == backends_end() ? ", or " : ", ";
        text += form(*row);
        if (row == backends_begin())
            text += " (the same as leaving it unset)";
    }
    return text + ".";
}

// The value as it can be shown on a terminal: control bytes and bytes above
// 0x7E as \xNN, and no more than 80 characters of it.
std::string printable(const std::string &value)
{
    std::string shown;
    for (std::size_t i = 0; i < value.size() && i < 80; i++) {
        unsigned char c = static_cast<unsigned char>(value[i]);
        if (c >= 0x20 && c < 0x7F) {
            shown += static_cast<char>(c);
        } else {
            char code[5];
            std::snprintf(code, sizeof code, "\\x%02X", c);
            shown += code;
        }
    }
    if (value.size() > 80)
        shown += "...";
    return shown;
}

} // namespace

const backend *backends_begin() { return std::begin(table); }
const backend *backends_end() { return std::end(table); }

backend_choice choose_backend(const std::string &setting, std::string &error)
{
    if (setting.empty())
        return {backends_begin(), ""};
    for (const backend *row = backends_begin(); row != backends_end(); row++) {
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
