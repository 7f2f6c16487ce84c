// The start-up sequence shared by kvsave, kvload, kvlist and kvtime.
#include "startup.h"

#include "backend.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

namespace {

constexpr int DEFAULT_TAP = 1;   /* slot A */
constexpr int DEFAULT_DELAY = 3; /* pause of three port writes */

// '@' stands just before 'A' in ASCII, so 2 gives B.
char tap_letter(int tap) { return static_cast<char>('@' + tap); } /* 1 is A */

} // namespace

bool tool_startup(const char *title, const char *usage_name, int argc, char **argv, int *lpt_base, int *con_port,
                  int *tap, int *delay)
{
    printf("%s v1.4 17/01/00 by the korvane developers\n", title);
    printf("Questions and bug reports: see README.md and the project's issue tracker\n\n");
    printf("Use: %s [-lpt (1..3)] [-con (1..%d)] [-tap (A..%c)] [-del (1..%d)]\n", usage_name, KORV_MAX_CON_PORT,
           tap_letter(KORV_MAX_TAP), KORV_MAX_DELAY);
    printf("Settings also held in 'korvane.cfg'\n\n");

    // Direct port access is gained here, and the rights of a set-uid or sudo
    // run given up, before korvane.cfg or any argument is read.
    const char *setting = getenv("KORVANE_PORT");
    std::string error;
    if (!korv_backend_prepare(setting ? setting : "", error)) {
        printf("Error! %s\n", error.c_str());
        fflush(stdout);
        return false;
    }

    *lpt_base = KORV_UNSET;
    *con_port = KORV_UNSET;
    *tap = DEFAULT_TAP;
    *delay = DEFAULT_DELAY;
    korv_cfg(lpt_base, con_port, tap, delay);
    korv_cmd(lpt_base, con_port, tap, delay, argc, argv);

    if (*lpt_base == KORV_UNSET) {
        printf("Error! You need to specify which parallel port to use!\n");
        fflush(stdout);
        return false;
    }
    if (*con_port == KORV_UNSET) {
        printf("Error! You need to specify which controller port to use!\n");
        fflush(stdout);
        return false;
    }

    printf("Parallel port: base 0x%x\n", static_cast<unsigned>(*lpt_base));
    printf("Controller port: %d\n", *con_port);
    printf("Controller port tap: %c\n", tap_letter(*tap));
    printf("Scan delay: %d\n\n", *delay);
    fflush(stdout);
    return true;
}

tool_port::tool_port(std::unique_ptr<korv_port> port) : port_(std::move(port))
{
    korv_port_install(port_.get());
}

tool_port::~tool_port()
{
    if (!port_)
        return;
    korv_port_install(nullptr);
    // The job is over either way; a port that could not be put back is worth
    // a word, not a different exit status.
    std::string fault = korv_backend_release(port_.get());
    if (!fault.empty()) {
        printf("Warning! %s\n", fault.c_str());
        fflush(stdout);
    }
}

tool_port::tool_port(tool_port &&other) noexcept : port_(std::move(other.port_)) {}

tool_port &tool_port::operator=(tool_port &&other) noexcept
{
    if (this != &other) {
        if (port_)
            korv_port_install(nullptr);
        port_ = std::move(other.port_);
        if (port_)
            korv_port_install(port_.get());
    }
    return *this;
}

tool_port tool_open_port(int lpt_base)
{
    const char *setting = getenv("KORVANE_PORT");
    std::string error;
    std::unique_ptr<korv_port> port = korv_open_backend(setting ? setting : "", lpt_base, error);
    if (!port) {
        printf("Error! %s\n", error.c_str());
        fflush(stdout);
        return tool_port();
    }
    return tool_port(std::move(port));
}
