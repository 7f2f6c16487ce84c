// The start-up and the end of every tool's run.
#include "startup.h"

#include "install_paths.h"
#include "lpt_bases.h"
#include "rights.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int DEFAULT_TAP = 1;   /* slot A */
constexpr int DEFAULT_DELAY = 3; /* pause of three port writes */

char tap_letter(int tap) { return static_cast<char>('@' + tap); } /* 1 is A */

void print_banner(const tool_info &tool, FILE *out = stdout)
{
    // "v1.4 17/01/00" is fixed, not the project's version: users' scripts match the banner.
    fprintf(out, "%s v1.4 17/01/00 by the korvane developers\n", tool.title);
    fprintf(out, "Questions and bug reports: see %s/README.md and the project's issue tracker\n\n",
            installed_doc_dir().c_str());
    fprintf(out, "%s\n", usage_line(tool).c_str());
    fprintf(out, "Settings also held in 'korvane.cfg'\n\n");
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

void print_settings_help()
{
    printf("\nThe settings come from 'korvane.cfg' in the current directory (created with\n"
           "commented defaults when it is missing, never rewritten), and the options\n"
           "override it for one run.\n\n"
           "KORVANE_PORT chooses the port back end:\n");
    // One column for the forms, as wide as the widest; each help folded at
    // a blank to stay within the help's width, under its column.
    std::vector<std::string> forms;
    std::size_t column = 0;
    for (std::size_t i = 0; i < backend_count(); i++) {
        const backend &row = backend_row(i);
        forms.push_back(std::string(row.name) + (row.argument ? std::string(":") + row.argument : ""));
        column = std::max(column, forms.back().size());
    }
    for (std::size_t i = 0; i < backend_count(); i++) {
        std::string line = "  " + forms[i] + std::string(column - forms[i].size() + 1, ' ');
        const std::size_t indent = line.size();
        std::string text = backend_row(i).help;
        while (indent + text.size() > HELP_WIDTH) {
            std::size_t cut = text.rfind(' ', HELP_WIDTH - indent);
            if (cut == std::string::npos || cut == 0)
                break; // one word too long for a line: it stands alone
            printf("%s%s\n", line.c_str(), text.substr(0, cut).c_str());
            text.erase(0, cut + 1);
            line.assign(indent, ' ');
        }
        printf("%s%s\n", line.c_str(), text.c_str());
    }
    printf("The card readers (serial, ps3mca, dexdrive) take no -lpt, -con, -tap or -del; see\n"
           "doc/readers.md, and doc/simulator.md for the simulated ones.\n");
}

void print_bus_tool_help(const tool_info &tool)
{
    print_banner(tool);
    printf("%s\n\n", tool.job);
    print_bus_help();
    printf("%s", tool.options);
    print_common_options();
    print_settings_help();
    print_help_end(tool);
}

} // namespace

std::string usage_line(const tool_info &tool)
{
    char bus[96];
    snprintf(bus, sizeof bus, " [-lpt (1..3)] [-con (1..%d)] [-tap (A..%c)] [-del (1..%d)]", KORV_MAX_CON_PORT,
             tap_letter(KORV_MAX_TAP), KORV_MAX_DELAY);
    return std::string("Use: ") + tool.name + bus + tool.usage;
}

card_settings choose_card()
{
    card_settings card;
    const char *setting = getenv("KORVANE_PORT");
    card.named = setting && *setting;
    card.choice = choose_backend(setting ? setting : "", card.choice_error);
    if (card.choice.row && card.choice.row->before_settings)
        card.choice.row->before_settings(card.choice.argument);
    return card;
}

void read_card_settings(card_settings &card, int end_of_options, char **argv, bool create_cfg)
{
    card.bus.lpt_base = KORV_UNSET;
    card.bus.con_port = KORV_UNSET;
    card.bus.tap = DEFAULT_TAP;
    card.bus.delay = DEFAULT_DELAY;
    if (create_cfg || access("korvane.cfg", F_OK) == 0)
        korv_cfg(&card.bus.lpt_base, &card.bus.con_port, &card.bus.tap, &card.bus.delay);
    // The words before "--" only: an operand after it is never a setting.
    if (argv)
        korv_cmd(&card.bus.lpt_base, &card.bus.con_port, &card.bus.tap, &card.bus.delay, end_of_options, argv);
}

std::string check_card_settings(const card_settings &card)
{
    // A KORVANE_PORT that names no back end is the first thing to mend,
    // whatever else is missing.
    if (!card.choice.row)
        return card.choice_error;
    if (card.choice.row->on_the_bus && card.bus.lpt_base == KORV_UNSET)
        return "You need to specify which parallel port to use!";
    if (card.choice.row->on_the_bus && card.bus.con_port == KORV_UNSET)
        return "You need to specify which controller port to use!";
    return "";
}

std::unique_ptr<card_link> open_card_link(const card_settings &card, std::string &error)
{
    if (card.choice.row->refuse_con_port) {
        error = card.choice.row->refuse_con_port(card.bus.con_port);
        if (!error.empty())
            return nullptr;
    }
    std::unique_ptr<card_link> link = card.choice.row->open(card.choice.argument, card.bus, error);
    // What the back end says may hold parts of KORVANE_PORT (a path): shown
    // as the value itself is, control bytes as escapes.
    if (!link)
        error = printable(error, std::string::npos);
    return link;
}

bool enter_card_tool(const tool_info &tool, int argc, char **argv, int &status, card_settings &card)
{
    start_process_safely();
    status = 0;
    if (tool_answers_help(tool, argc, argv))
        return false;
    card = choose_card();
    std::string error;
    if (!give_up_rights(error)) {
        fprintf(stderr, "Error! %s\n", error.c_str());
        status = 1;
        return false;
    }
    read_card_settings(card, 0, nullptr, false);
    return true;
}

tool_run::tool_run(const tool_info &tool, int argc, char **argv)
{
    ready_ = start(tool, argc, argv);
    fflush(stdout);
}

bool tool_run::start(const tool_info &tool, int argc, char **argv)
{
    start_process_safely();
    if (tool_answers_help(tool, argc, argv, print_bus_tool_help)) {
        status_ = 0;
        return false;
    }
    std::string wrong;
    if (!read_arguments(BUS_OPTIONS, tool.own, tool.operands, argc, argv, arguments_, wrong)) {
        status_ = usage_error(tool.name, wrong, usage_line(tool));
        return false;
    }
    out_ = tool.start_on_stderr ? stderr : stdout;
    print_banner(tool, out_);

    card_settings card = choose_card();
    // Whatever the back end, rights beyond the user's go before korvane.cfg,
    // an argument or a device a user can name is touched.
    std::string error;
    if (!give_up_rights(error)) {
        fprintf(out_, "Error! %s\n", error.c_str());
        return false;
    }
    read_card_settings(card, arguments_.end_of_options, argv, true);
    // A KORVANE_PORT that names no back end is the first thing to mend
    // (check_card_settings says so), then a back end that cannot serve
    // this tool, then the bus settings.
    if (card.choice.row && tool.needs_pocketstation && !card.choice.row->reaches_pocketstation) {
        fprintf(out_,
                "Error! %s reaches a PocketStation only through the serial card reader, firmware 0.8 or newer "
                "(KORVANE_PORT=serial:/dev/ttyACM0; serial-sim:card=PATH,version=0x08,pocketstation=1 to try "
                "it); the back end %s%s cannot give its commands.\n",
                tool.name, card.choice.row->name, card.named ? "" : " (KORVANE_PORT is unset)");
        return false;
    }
    std::string wrong_setting = check_card_settings(card);
    if (!wrong_setting.empty()) {
        fprintf(out_, "Error! %s\n", wrong_setting.c_str());
        return false;
    }
    const backend_choice &choice = card.choice;
    const bus_settings &bus = card.bus;
    const bool on_the_bus = choice.row->on_the_bus;

    if (on_the_bus) {
        fprintf(out_, "Parallel port: base 0x%x\n", static_cast<unsigned>(bus.lpt_base));
        fprintf(out_, "Controller port: %d\n", bus.con_port);
        fprintf(out_, "Controller port tap: %c\n", tap_letter(bus.tap));
        fprintf(out_, "Scan delay: %d\n\n", bus.delay);
    }

    link_ = open_card_link(card, error);
    if (!link_) {
        fprintf(out_, "Error! %s\n", error.c_str());
        return false;
    }
    std::string echo = link_->echo();
    if (!echo.empty())
        fprintf(out_, "%s\n\n", printable(echo, std::string::npos).c_str());
    card_ = std::make_unique<retrying_card>(link_->card());
    return true;
}

int tool_run::done() const
{
    int retried = card_ ? card_->frames_retried() : 0;
    if (retried == 1)
        fprintf(out_, "1 frame retried.\n");
    else if (retried > 1)
        fprintf(out_, "%d frames retried.\n", retried);
    return 0;
}

tool_run::~tool_run()
{
    korv_exit_signal_line(nullptr);
    if (!link_)
        return;
    report_lost();
    card_.reset();
    // The job is over either way; a port that could not be put back is
    // worth a word, not a different exit status.
    std::string warning = link_->release();
    if (!warning.empty())
        fprintf(out_, "Warning! %s\n", warning.c_str());
    fflush(out_);
}

void tool_run::report_lost()
{
    std::string lost = link_ ? link_->lost() : "";
    if (lost.empty() || lost_reported_)
        return;
    fprintf(out_, "%s\n", lost.c_str());
    lost_reported_ = true;
}
