/*
 * Turns a KORVANE_PORT value into an open port. korv_parse_backend sorts the text into a kind and
 * an argument without touching a device, and korv_open_backend acts on that choice. The fault and
 * release calls work on any korv_port and find out by dynamic_cast whether real hardware is behind
 * it.
 */
#include "backend.h"

#include "direct.h"
#include "hw_port.h"
#include "ppdev.h"
#include "sim.h"

#include <cstdio>

namespace {

const std::string ppdev_prefix = "ppdev:";
const std::string sim_prefix = "sim:";

bool starts_with(const std::string &text, const std::string &prefix)
{
    // A text shorter than the prefix compares as different, so no length test is needed.
    return text.compare(0, prefix.size(), prefix) == 0;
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
            // Room for the backslash, the x, two digits and the final zero; `c` is unsigned, so
            // the number never needs more than two digits.
            char code[5];
            std::snprintf(code, sizeof code, "\\x%02X", c);
            shown += code;
        }
    }
    if (value.size() > 80)
        shown += "...";
    return shown;
}

const char *const accepted_forms =
    "Use ppdev (the same as leaving it unset), ppdev:/dev/parportN, direct, or sim:DEVICES.";

} // namespace

korv_backend_choice korv_parse_backend(const std::string &setting, std::string &error)
{
    if (setting.empty() || setting == "ppdev")
        return {korv_backend_kind::ppdev_auto, ""};
    if (starts_with(setting, ppdev_prefix)) {
        std::string path = setting.substr(ppdev_prefix.size());
        // A zero byte would cut the path short once it is passed on as a C string, and a different
        // device could be opened.
        if (path.empty() || path.find('\0') != std::string::npos) {
            error = "KORVANE_PORT='" + printable(setting) + "' names no device. " + accepted_forms;
            return {korv_backend_kind::invalid, ""};
        }
        return {korv_backend_kind::ppdev_device, path};
    }
    if (setting == "direct")
        return {korv_backend_kind::direct, ""};
    // An empty device list passes here as an empty argument; it is left to sim_open.
    if (starts_with(setting, sim_prefix))
        return {korv_backend_kind::sim, setting.substr(sim_prefix.size())};
    error = "KORVANE_PORT='" + printable(setting) + "' names no port back end. " + accepted_forms;
    return {korv_backend_kind::invalid, ""};
}

std::unique_ptr<korv_port> korv_open_backend(const std::string &setting, int lpt_base, std::string &error)
{
    korv_backend_choice choice = korv_parse_backend(setting, error);
    switch (choice.kind) {
    case korv_backend_kind::ppdev_auto: {
        std::string device = ppdev_device_for_base(lpt_base, error);
        if (device.empty())
            return nullptr;
        return ppdev_open(device, lpt_base, error);
    }
    case korv_backend_kind::ppdev_device:
        return ppdev_open(choice.argument, lpt_base, error);
    case korv_backend_kind::direct:
        return direct_open(lpt_base, error);
    case korv_backend_kind::sim:
        return sim_open(choice.argument, lpt_base, error);
    // korv_parse_backend has already put its sentence into `error`.
    case korv_backend_kind::invalid:
        break;
    }
    return nullptr;
}

bool korv_backend_prepare(const std::string &setting, std::string &error)
{
    return direct_prepare(setting, error);
}

std::string korv_backend_fault(const korv_port *port)
{
    // The cast gives null for a null pointer as well as for a back end without hardware, and both
    // report no fault.
    auto hw = dynamic_cast<const korv_hw_port *>(port);
    return hw ? hw->fault() : "";
}

std::string korv_backend_release(korv_port *port)
{
    auto hw = dynamic_cast<korv_hw_port *>(port);
    if (!hw)
        return "";
    // This must come before release_fault is asked, since it is the step that puts the port back.
    // The port object stays alive and still belongs to the caller.
    korv_exit_release(hw);
    return hw->release_fault();
}
