// kvpocket: a PocketStation in the serial card reader's slot (firmware 0.8
// or newer): shows its information block (its serial number among it),
// sets its clock, and dumps its BIOS to a file.
//
//   kvpocket info
//   kvpocket set-clock [--time "YYYY-MM-DD HH:MM:SS" | --time now] [--yes] [--dry-run]
//   kvpocket bios [--force] OUT
//
// Each command is one row of `commands`. The whole command line is checked
// before anything is opened; a back end that reaches no PocketStation is
// refused by the start-up. set-clock changes the device: it asks first on
// a terminal, and without one it needs --yes. The BIOS is written only
// once all of it has come, through a scratch file renamed into place.
#include "pocketstation.h"
#include "question.h"
#include "replace_file.h"
#include "startup.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The options each command takes.
enum : unsigned { takes_time = 1, takes_yes = 2, takes_dry_run = 4, takes_force = 8 };

struct invocation {
    tool_run *run;
    pocketstation_port *pocket;
    const tool_arguments *args;
    std::vector<std::string> operands; // after the command's name
};

struct command {
    const char *name;
    const char *synopsis; // after "kvpocket "
    const char *help;     // one line or more, each indented by the table
    std::size_t operands;
    unsigned options;
    int (*run)(const invocation &);
};

int info_command(const invocation &in);
int set_clock_command(const invocation &in);
int bios_command(const invocation &in);

const command commands[] = {
    {"info", "info", "shows the PocketStation's information block (its serial number among it)", 0, 0, info_command},
    {"set-clock", "set-clock [--time \"YYYY-MM-DD HH:MM:SS\" | --time now] [--yes] [--dry-run]",
     "sets the PocketStation's clock to the local time given (now when none is)", 0,
     takes_time | takes_yes | takes_dry_run, set_clock_command},
    {"bios", "bios [--force] OUT", "writes the PocketStation's BIOS (16384 bytes) to the file OUT", 1, takes_force,
     bios_command},
};

const command *find_command(const std::string &name)
{
    for (const command &c : commands)
        if (name == c.name)
            return &c;
    return nullptr;
}

const tool_option kvpocket_options[] = {
    {"--time", 1, "\"YYYY-MM-DD HH:MM:SS\" or now", nullptr},
    {"--yes", 0, "", nullptr},
    {"-y", 0, "", nullptr},
    {"--dry-run", 0, "", nullptr},
    {"--force", 0, "", nullptr},
    {nullptr, 0, nullptr, nullptr},
};

std::string help_text()
{
    std::string text = "Commands:\n";
    for (const command &c : commands)
        text += std::string("  ") + c.synopsis + "\n      " + c.help + "\n";
    text += "Options:\n"
            "  --time T     set-clock: \"YYYY-MM-DD HH:MM:SS\" (local time), or now (the default)\n"
            "  -y, --yes    set-clock: set the clock without asking (needed off a terminal)\n"
            "  --dry-run    set-clock: show what would be sent to the reader, send nothing\n"
            "  --force      bios: replace OUT when it exists\n"
            "The PocketStation sits in the slot of the serial card reader: KORVANE_PORT=serial:DEVICE,\n"
            "its firmware 0.8 or newer (serial-sim:card=PATH,version=0x08,pocketstation=1 to try it).\n";
    return text;
}

// --time's value as a local time; `error` says what is wrong otherwise.
bool read_time(const std::string &text, std::tm &t, std::string &error)
{
    t = std::tm{};
    const char form[] = "0000-00-00 00:00:00";
    bool shaped = text.size() == sizeof form - 1;
    for (std::size_t i = 0; shaped && i < text.size(); i++)
        shaped = form[i] == '0' ? text[i] >= '0' && text[i] <= '9' : text[i] == form[i];
    if (!shaped) {
        error = "'" + text + "' is no time: give --time \"YYYY-MM-DD HH:MM:SS\" or --time now";
        return false;
    }
    auto number = [&](std::size_t at, std::size_t digits) { return std::stoi(text.substr(at, digits)); };
    const int year = number(0, 4), month = number(5, 2), day = number(8, 2), hour = number(11, 2),
              minute = number(14, 2), second = number(17, 2);
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    std::tm checked = t;
    // timegm moves a day beyond its month (31 April) into the next: such a
    // date is refused, not set as another.
    if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59 || timegm(&checked) == -1 || checked.tm_mday != day ||
        checked.tm_mon != month - 1) {
        error = "'" + text + "' is no date and time (YYYY-MM-DD HH:MM:SS, a day of that month, 00:00:00..23:59:59)";
        return false;
    }
    t.tm_wday = checked.tm_wday;
    return true;
}

std::tm local_now()
{
    time_t now = time(nullptr);
    std::tm t{};
    localtime_r(&now, &t);
    return t;
}

const char *const WEEKDAYS[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

int failed(const std::string &line)
{
    std::printf("Failed! %s\n", line.c_str());
    return 1;
}

int info_command(const invocation &in)
{
    std::printf("Reading the PocketStation's information...\n");
    unsigned char info[pocket::INFORMATION_BYTES];
    if (!in.pocket->information(info))
        return failed(in.pocket->fault());
    std::printf("Information (%zu bytes after the length byte 0x%02X):\n  %s\n", sizeof info,
                pocket::INFORMATION_LENGTH, pocket::hex_bytes(info, sizeof info).c_str());
    std::printf("The reader's firmware hands these bytes on as the PocketStation sent them; their layout\n"
                "(the serial number, the clock) is not documented, so they are shown as they came.\n");
    return in.run->done();
}

int set_clock_command(const invocation &in)
{
    const std::vector<std::string> *given = in.args->values("--time");
    const bool now = !given || (*given)[0] == "now";
    std::tm t = now ? local_now() : std::tm{};
    std::string error;
    if (!now && !read_time((*given)[0], t, error))
        return failed(error + "."); // checked before the start-up already
    unsigned char clock[pocket::CLOCK_BYTES];
    pocket::clock_bytes(t, clock);
    const std::string when = pocket::clock_text(t) + " (" + WEEKDAYS[t.tm_wday] + ")";
    const std::string sent = "0xB2; after its answer 00 08, the clock bytes " + pocket::hex_bytes(clock, sizeof clock) +
                             " (day, month, year, century, second, minute, hour, weekday)";
    if (in.args->has("--dry-run")) {
        std::printf("Would set the PocketStation's clock to %s%s: the reader would be sent %s.\n"
                    "Nothing was sent (--dry-run).\n",
                    when.c_str(), now ? ", the time now" : "", sent.c_str());
        return in.run->done();
    }
    if (!in.args->has("--yes") && !in.args->has("-y")) {
        if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO))
            return failed("Setting the clock changes the PocketStation, and there is no terminal to ask on: give "
                          "--yes to set it (--dry-run shows what would be sent). The clock was not changed.");
        if (!ask_yes(stdout, "Set the PocketStation's clock to " + (now ? std::string("the time now") : when) + "?")) {
            std::printf("The clock was not changed.\n");
            return 1;
        }
        if (now) { // the time when the answer came, not when the question was put
            t = local_now();
            pocket::clock_bytes(t, clock);
        }
    }
    std::printf("Setting the PocketStation's clock...\n");
    if (!in.pocket->set_clock(clock))
        return failed(in.pocket->fault());
    std::printf("The PocketStation's clock is set to %s.\n", (pocket::clock_text(t) + " (" + WEEKDAYS[t.tm_wday] + ")").c_str());
    return in.run->done();
}

int bios_command(const invocation &in)
{
    const std::string &out = in.operands[0];
    const std::string nothing = "Nothing was written; '" + out + "' is as it was.";
    struct stat named {};
    if (!in.args->has("--force") && lstat(out.c_str(), &named) == 0) // a link counts, whatever it leads to
        return failed("'" + out + "' exists already; it was left as it was, and nothing was read. Give --force to "
                      "replace it.");
    static std::string on_signal;
    on_signal = "Stopped before the BIOS was whole: nothing was written.\n";
    in.run->say_on_signal(on_signal.c_str());
    std::printf("Reading the PocketStation's BIOS (%d parts of %zu bytes)...\n", pocket::BIOS_PARTS,
                pocket::BIOS_PART_BYTES);
    std::vector<uint8_t> bios(pocket::BIOS_BYTES);
    for (int part = 0; part < pocket::BIOS_PARTS; part++) {
        if (!in.pocket->bios_part(part, bios.data() + static_cast<std::size_t>(part) * pocket::BIOS_PART_BYTES)) {
            std::printf("Failed at part %d! %s\n%s\n", part, in.pocket->fault().c_str(), nothing.c_str());
            return 1;
        }
        if (part % 16 == 15)
            std::printf("  %zu bytes\n", static_cast<std::size_t>(part + 1) * pocket::BIOS_PART_BYTES);
    }
    output_rules rules;
    rules.force = in.args->has("--force");
    std::string error;
    switch (write_output(out, bios, rules, error)) {
    case output_result::written:
        break;
    case output_result::exists:
        return failed("'" + out + "' exists already; it was left as it was. Give --force to replace it.");
    default:
        return failed("Could not write '" + out + "': " + error + ". " + nothing);
    }
    std::printf("Wrote the PocketStation's BIOS to '%s' (%zu bytes).\n", out.c_str(), bios.size());
    return in.run->done();
}

} // namespace

int main(int argc, char **argv)
{
    const std::string help = help_text();
    tool_info kvpocket_tool = {"Kvpocket", "kvpocket",
                               "Shows the information of a PocketStation in the serial card reader, sets its\n"
                               "clock, and dumps its BIOS to a file.",
                               help.c_str(), kvpocket_options, 2, " COMMAND [OPTION...] [OUT]"};
    kvpocket_tool.needs_pocketstation = true;

    // The command and its options, before the start-up opens anything (the
    // start-up answers --help and --version, and a line it cannot read).
    bool asks_help = false;
    for (int i = 1; i < argc; i++)
        asks_help |= std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0 ||
                     std::strcmp(argv[i], "--version") == 0;
    tool_arguments args;
    std::string wrong;
    if (!asks_help && read_arguments(BUS_OPTIONS, kvpocket_options, 2, argc, argv, args, wrong)) {
        const std::string usage = usage_line(kvpocket_tool);
        if (args.operands.empty())
            return usage_error("kvpocket", "no command given (info, set-clock or bios)", usage);
        const command *c = find_command(args.operands[0]);
        if (!c)
            return usage_error("kvpocket", "unknown command '" + args.operands[0] + "' (info, set-clock or bios)",
                               usage);
        if (args.operands.size() - 1 != c->operands)
            return usage_error("kvpocket", std::string("'") + c->name + "' takes " + (c->operands ? "OUT" : "no operand") +
                                               ": kvpocket " + c->synopsis,
                               usage);
        const struct {
            const char *name;
            unsigned needs;
        } own[] = {{"--time", takes_time}, {"--yes", takes_yes}, {"-y", takes_yes}, {"--dry-run", takes_dry_run},
                   {"--force", takes_force}};
        for (const auto &o : own)
            if (args.has(o.name) && !(c->options & o.needs))
                return usage_error("kvpocket", std::string("'") + c->name + "' does not take " + o.name, usage);
        std::tm t{};
        const std::vector<std::string> *time_given = args.values("--time");
        if (time_given && (*time_given)[0] != "now" && !read_time((*time_given)[0], t, wrong))
            return usage_error("kvpocket", wrong, usage);
    }

    tool_run run(kvpocket_tool, argc, argv);
    if (!run)
        return run.status();
    const tool_arguments &checked = run.arguments();
    const command *c = find_command(checked.operands[0]);
    invocation in{&run, run.link().pocketstation(), &checked,
                  std::vector<std::string>(checked.operands.begin() + 1, checked.operands.end())};
    if (!in.pocket)
        return failed("This card reader reaches no PocketStation's commands; use the serial card reader.");
    if (std::string refusal = in.pocket->refusal(); !refusal.empty())
        return failed(refusal);
    return c->run(in);
}
