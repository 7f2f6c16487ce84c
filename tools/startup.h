// What every tool does before it touches the bus: banner and usage, the four
// bus settings from the defaults, korvane.cfg and the command line, the two
// refusals, the echo; then the port back end that KORVANE_PORT names.
#ifndef KORVANE_TOOLS_STARTUP_H
#define KORVANE_TOOLS_STARTUP_H

#include "korvane.h"

#include <memory>

// Prints the banner (with `title`, e.g. "Kvsave") and the usage line (with
// `usage_name`, e.g. "kvsave"), resolves the settings and echoes them.
// false when the tool must stop: the refusal has been printed already.
bool tool_startup(const char *title, const char *usage_name, int argc, char **argv, int *lpt_base, int *con_port,
                  int *tap, int *delay);

// The back end a tool runs on, installed as the library's port for as long
// as this object lives (moving it keeps it installed; destroying it removes it).
class tool_port {
public:
    tool_port() = default;
    explicit tool_port(std::unique_ptr<korv_port> port);
    ~tool_port();
    tool_port(tool_port &&other) noexcept;
    tool_port &operator=(tool_port &&other) noexcept;
    tool_port(const tool_port &) = delete;
    tool_port &operator=(const tool_port &) = delete;

    explicit operator bool() const { return port_ != nullptr; }
    korv_port *get() const { return port_.get(); }

private:
    std::unique_ptr<korv_port> port_;
};

// Opens the back end named by the environment variable KORVANE_PORT (unset:
// the default back end) for the parallel port at `lpt_base` and installs it.
// On failure prints "Error! " and the reason, and returns an empty tool_port.
tool_port tool_open_port(int lpt_base);

#endif
