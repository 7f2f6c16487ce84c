/*
 * Checks a tool's words against tables of options, sorts them into options with values and
 * operands, and stops at the first word that does not fit. read_arguments fills a tool_arguments,
 * which has() and values() then search by name; a table row may carry the function that accepts
 * its values. Separately, watch_standard_output registers an exit handler that turns lost output
 * into exit status 1, and it has to run before anything is printed.
 */
#include "arguments.h"

#include "korvane.h"
#include "whole_number.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <unistd.h>

namespace {

bool number_in(const std::string &text, long long high)
{
    long long n = 0;
    return whole_number(text, 1, high, n);
}

bool lpt_value(const std::string &text) { return number_in(text, 3); }
bool con_value(const std::string &text) { return number_in(text, KORV_MAX_CON_PORT); }
bool delay_value(const std::string &text) { return number_in(text, KORV_MAX_DELAY); }
bool tap_value(const std::string &text)
{
    if (text.size() != 1)
        return false;
    char c = text[0];
    return (c >= 'A' && c < 'A' + KORV_MAX_TAP) || (c >= 'a' && c < 'a' + KORV_MAX_TAP);
}

// -LPT finds -lpt, while --Force does not find --force. A null table counts as an empty one.
const tool_option *find(const tool_option *table, const char *word)
{
    for (; table && table->name; table++) {
        bool single_dash = table->name[1] != '-';
        if (single_dash ? strcasecmp(table->name, word) == 0 : std::strcmp(table->name, word) == 0)
            return table;
    }
    return nullptr;
}

bool looks_like_option(const char *word) { return word[0] == '-' && word[1] != '\0'; }

const char *stdout_name = "";

void check_standard_output()
{
    bool failed = ferror(stdout) != 0;
    // Cleared so that the reason printed can only come from this flush; an error left by an
    // earlier write gets the general message.
    errno = 0;
    if (fflush(stdout) != 0)
        failed = true;
    if (!failed)
        return;
    int why = errno;
    if (why != 0)
        std::fprintf(stderr, "%s: error writing standard output: %s\n", stdout_name, std::strerror(why));
    else
        std::fprintf(stderr, "%s: error writing standard output: what it printed is incomplete\n", stdout_name);
    // This runs inside exit(), where calling exit() again is undefined; _exit ends the process at
    // once with this status.
    _exit(1);
}

} // namespace

const tool_option BUS_OPTIONS[] = {
    {"-lpt", 1, "1..3", lpt_value},
    {"-con", 1, "1..8", con_value},
    {"-tap", 1, "A..D", tap_value},
    {"-del", 1, "1..10", delay_value},
    {nullptr, 0, nullptr, nullptr},
};
// The forms in the table are typed text while the checks use the constants, so a changed limit
// stops the build until both agree.
static_assert(KORV_MAX_CON_PORT == 8 && KORV_MAX_TAP == 4 && KORV_MAX_DELAY == 10,
              "the value forms of BUS_OPTIONS follow the bus's limits");

bool tool_arguments::has(const char *name) const { return values(name) != nullptr; }

const std::vector<std::string> *tool_arguments::values(const char *name) const
{
    // The last one wins: -del 2 -del 5 gives {"5"}. An option that takes no values gives an empty
    // list, not nullptr, which has() relies on. The pointer is good until options changes.
    const std::vector<std::string> *last = nullptr;
    for (const given_option &g : options)
        if (std::strcmp(g.option->name, name) == 0)
            last = &g.values;
    return last;
}

bool read_arguments(const tool_option *bus, const tool_option *own, int operands, int argc, char **argv,
                    tool_arguments &out, std::string &error)
{
    out = tool_arguments{};
    out.end_of_options = argc;
    bool options_ended = false;
    for (int i = 1; i < argc; i++) {
        const char *word = argv[i];
        if (!options_ended && std::strcmp(word, "--") == 0) {
            options_ended = true;
            out.end_of_options = i;
            continue;
        }
        if (options_ended || !looks_like_option(word)) {
            if (static_cast<int>(out.operands.size()) >= operands) {
                error = operands == 0 ? "unexpected argument '" + std::string(word) + "'"
                                      : "one argument too many: '" + std::string(word) + "'";
                return false;
            }
            out.operands.emplace_back(word);
            continue;
        }
        const tool_option *option = find(bus, word);
        if (!option)
            option = find(own, word);
        if (!option) {
            error = "unknown option '" + std::string(word) + "'";
            return false;
        }
        tool_arguments::given_option given{option, {}};
        for (int v = 0; v < option->values; v++) {
            if (i + 1 >= argc) {
                error = "option '" + std::string(word) + "' needs " +
                        (option->values == 1 ? "a value" : std::to_string(option->values) + " values") + " (" +
                        option->value + ")";
                return false;
            }
            // The next word is taken as it stands, even with a leading dash, so "--" here is a
            // value and does not end the options.
            std::string value = argv[++i];
            if (option->accepts && !option->accepts(value)) {
                error = "'" + value + "' is no value of " + word + " (" + option->value + ")";
                return false;
            }
            given.values.push_back(value);
        }
        out.options.push_back(given);
    }
    return true;
}

int usage_error(const char *name, const std::string &error, const std::string &usage_line)
{
    std::fprintf(stderr, "%s: %s\n%s\n", name, error.c_str(), usage_line.c_str());
    return EXIT_USAGE;
}

void watch_standard_output(const char *name)
{
    static bool watching = false;
    if (watching)
        return;
    watching = true;
    // Only the pointer is kept, so the text must last until the program ends.
    stdout_name = name;
    if (!isatty(STDOUT_FILENO))
        setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    std::atexit(check_standard_output);
}
