// The command line of a tool, checked whole before the tool touches a card,
// a port or a file: every word is an option the tool knows (with as many
// values as it takes, each one the option accepts) or one of its operands.
// "--" ends the options; every word after it is an operand.
//
// The bus options (-lpt, -con, -tap, -del) are checked here the same way as
// a tool's own; korv_cmd then reads their values as it always has.
#ifndef KORVANE_TOOLKIT_ARGUMENTS_H
#define KORVANE_TOOLKIT_ARGUMENTS_H

#include <string>
#include <vector>

struct tool_option {
    const char *name;      // "-shock", "--force"; a single-dash name is matched in either case
    int values;            // how many values follow it
    const char *value;     // for the messages: what a value is ("1..3", "A..D")
    bool (*accepts)(const std::string &value); // nullptr: any value
};

// The options every bus tool takes, ended by a row with no name.
extern const tool_option BUS_OPTIONS[];

struct tool_arguments {
    struct given_option {
        const tool_option *option;
        std::vector<std::string> values;
    };
    std::vector<given_option> options; // in the order given
    std::vector<std::string> operands;
    int end_of_options = 0; // argv index of "--", or argc: the words korv_cmd may read

    // True when the option `name` was given.
    bool has(const char *name) const;
    // The values of the last `name` given; nullptr when it was not given.
    const std::vector<std::string> *values(const char *name) const;
};

// Reads argv[1..argc-1] against the tables (each ended by a row with no
// name; either may be nullptr) and at most `operands` operands. false and one
// line in `error` naming the argument that is wrong.
bool read_arguments(const tool_option *bus, const tool_option *own, int operands, int argc, char **argv,
                    tool_arguments &out, std::string &error);

// A usage error: "NAME: ERROR" and the usage line on standard error; the
// exit status of a usage error, 2.
constexpr int EXIT_USAGE = 2;
int usage_error(const char *name, const std::string &error, const std::string &usage_line);

// Standard output line by line when it is not a terminal (a log or a pipe
// sees each line as it is printed), and checked when the program ends: a
// write or flush that failed ends the program with one line on standard
// error and exit status 1, whatever main returned. Called first by every
// tool; `name` begins the line.
void watch_standard_output(const char *name);

#endif
