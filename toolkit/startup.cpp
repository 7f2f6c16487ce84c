// The start-up and the end of every tool's run.
#include "startup.h"

#include "hw_port.h"
#include "lpt_bases.h"
#include "rights.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int DEFAULT_TAP = 1;   /* slot A */
constexpr int DEFAULT_DELAY = 3; /* pause of three port writes */

char tap_letter(int tap) { return static_cast<char>('@' + tap); } /* 1 is A */

void print_banner(const tool_info &tool)
{
    printf("%s v1.4 17/01/00 by the korvane developers\n", tool.title);
    printf("Questions and bug reports: see README.md and the project's issue tracker\n\n");
    printf("%s\n", usage_line(tool).c_str());
    printf("Settings also held in 'korvane.cfg'\n\n");
}

void print_bus_help()
{
    printf("  -lpt N   the parallel port: 1 is 0x%X, 2 is 0x%X, 3 is 0x%X\n"
           "  -con N   the adapter's controller port, 1..%d\n"
           "  -tap X   the multitap slot, A..%c (A without a multitap)\n"
           "  -del N   the scan delay, 1..%d port writes a pause; larger is slower and surer\n",
           static_cast<unsigned>(LPT_BASES[0]), static_cast<unsigned>(LPT_BASES[1]), static_cast<unsigned>(LPT_BASES[2]),
           KORV_MAX_CON_PORT, tap_letter(KORV_MAX_TAP), KORV_MAX_DELAY);
}

void print_common_help()
{
    printf("  -h, --help  this help;  --version  the version\n");
}

void print_settings_help()
{
    printf("\nThe settings come from 'korvane.cfg' in the current directory (created with\n"
           "commented defaults when it is missing, never rewritten), and the options\n"
           "override it for one run.\n\n"
           "KORVANE_PORT chooses the port back end:\n");
    for (const backend *row = backends_begin(); row != backends_end(); row++) {
        std::string form = row->name;
        if (row->argument)
            form += std::string(":") + row->argument;
        printf("  %-20s %s\n", form.c_str(), row->help);
    }
}

void print_help(const tool_info &tool, bool on_the_bus)
{
    if (on_the_bus)
        print_banner(tool);
    printf("%s\n\n", tool.job);
    if (on_the_bus)
        print_bus_help();
    printf("%s", tool.options);
    print_common_help();
    if (on_the_bus)
        print_settings_help();
    printf("\nExit status: 0 when the job was done, 1 when it stopped short.\n"
           "Manual: man %s\n",
           tool.name);
}

} // namespace

std::string usage_line(const tool_info &tool)
{
    char bus[96];
    snprintf(bus, sizeof bus, " [-lpt (1..3)] [-con (1..%d)] [-tap (A..%c)] [-del (1..%d)]", KORV_MAX_CON_PORT,
             tap_letter(KORV_MAX_TAP), KORV_MAX_DELAY);
    return std::string("Use: ") + tool.name + bus + tool.usage;
}

bool tool_answers_help(const tool_info &tool, int argc, char **argv, bool on_the_bus)
{
    watch_standard_output(tool.name);
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
            print_help(tool, on_the_bus);
            fflush(stdout);
            return true;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            printf("%s (korvane) %s\n", tool.name, KORVANE_VERSION);
            fflush(stdout);
            return true;
        }
    }
    return false;
}

bool enter_file_tool(const tool_info &tool, int argc, char **argv, int &status)
{
    start_process_safely();
    std::string error;
    if (!give_up_rights(error)) {
        fprintf(stderr, "Error! %s\n", error.c_str());
        status = 1;
        return false;
    }
    status = 0;
    return !tool_answers_help(tool, argc, argv, false);
}

tool_run::tool_run(const tool_info &tool, int argc, char **argv)
{
    ready_ = start(tool, argc, argv);
    fflush(stdout);
}

bool tool_run::start(const tool_info &tool, int argc, char **argv)
{
    start_process_safely();
    if (tool_answers_help(tool, argc, argv)) {
        status_ = 0;
        return false;
    }
    std::string wrong;
    if (!read_arguments(BUS_OPTIONS, tool.own, tool.operands, argc, argv, arguments_, wrong)) {
        status_ = usage_error(tool.name, wrong, usage_line(tool));
        return false;
    }
    print_banner(tool);

    const char *setting = getenv("KORVANE_PORT");
    std::string choice_error, error;
    backend_choice choice = choose_backend(setting ? setting : "", choice_error);
    if (choice.row && choice.row->before_settings)
        choice.row->before_settings(choice.argument);
    // Whatever the back end, rights beyond the user's go before korvane.cfg,
    // an argument or a device a user can name is touched.
    if (!give_up_rights(error)) {
        printf("Error! %s\n", error.c_str());
        return false;
    }

    bus_.lpt_base = KORV_UNSET;
    bus_.con_port = KORV_UNSET;
    bus_.tap = DEFAULT_TAP;
    bus_.delay = DEFAULT_DELAY;
    korv_cfg(&bus_.lpt_base, &bus_.con_port, &bus_.tap, &bus_.delay);
    // The words before "--" only: an operand after it is never a setting.
    korv_cmd(&bus_.lpt_base, &bus_.con_port, &bus_.tap, &bus_.delay, arguments_.end_of_options, argv);

    bool needs_parallel_port = !choice.row || choice.row->open_port;
    if (needs_parallel_port && bus_.lpt_base == KORV_UNSET) {
        printf("Error! You need to specify which parallel port to use!\n");
        return false;
    }
    if (needs_parallel_port && bus_.con_port == KORV_UNSET) {
        printf("Error! You need to specify which controller port to use!\n");
        return false;
    }

    if (needs_parallel_port) {
        printf("Parallel port: base 0x%x\n", static_cast<unsigned>(bus_.lpt_base));
        printf("Controller port: %d\n", bus_.con_port);
        printf("Controller port tap: %c\n", tap_letter(bus_.tap));
        printf("Scan delay: %d\n\n", bus_.delay);
    }

    if (!choice.row) {
        printf("Error! %s\n", choice_error.c_str());
        return false;
    }
    if (!choice.row->open_port) {
        std::unique_ptr<frame_card> reader = choice.row->open_card(choice.argument, error);
        if (!reader) {
            printf("Error! %s\n", error.c_str());
            return false;
        }
        printf("Card reader: %s\n\n", reader->describe().c_str());
        use_card(std::move(reader));
        return true;
    }
    if (choice.row->refuse_con_port) {
        std::string refusal = choice.row->refuse_con_port(bus_.con_port);
        if (!refusal.empty()) {
            printf("Error! %s\n", refusal.c_str());
            return false;
        }
    }
    port_ = choice.row->open_port(choice.argument, bus_.lpt_base, error);
    if (!port_) {
        printf("Error! %s\n", error.c_str());
        return false;
    }
    korv_port_install(port_.get());
    use_card(std::make_unique<bus_card>(bus_.lpt_base, bus_.con_port, bus_.tap, bus_.delay));
    return true;
}

void tool_run::use_card(std::unique_ptr<frame_card> card)
{
    auto retrying = std::make_unique<retrying_card>(std::move(card));
    retries_ = retrying.get();
    card_ = std::move(retrying);
}

int tool_run::done() const
{
    int retried = retries_ ? retries_->frames_retried() : 0;
    if (retried == 1)
        printf("1 frame retried.\n");
    else if (retried > 1)
        printf("%d frames retried.\n", retried);
    return 0;
}

tool_run::~tool_run()
{
    korv_exit_signal_line(nullptr);
    if (!port_)
        return;
    report_port_fault();
    korv_port_install(nullptr);
    auto hw = dynamic_cast<korv_hw_port *>(port_.get());
    if (hw) {
        korv_exit_release(hw);
        // The job is over either way; a port that could not be put back is
        // worth a word, not a different exit status.
        std::string fault = hw->release_fault();
        if (!fault.empty())
            printf("Warning! %s\n", fault.c_str());
    }
    fflush(stdout);
}

std::string tool_run::port_fault() const
{
    auto hw = dynamic_cast<const korv_hw_port *>(port_.get());
    return hw ? hw->fault() : "";
}

void tool_run::report_port_fault()
{
    std::string fault = port_fault();
    if (fault.empty() || fault_reported_)
        return;
    printf("The parallel port failed during the run: %s\n", fault.c_str());
    fault_reported_ = true;
}
