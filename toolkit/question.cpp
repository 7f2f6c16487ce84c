/*
 * Asks a yes-or-no question and reduces the typed line to a bare word before comparing it.
 */
#include "question.h"

#include <strings.h>

bool answer_is_yes(const char *line)
{
    std::string a = line;
    while (!a.empty() && (a.back() == '\n' || a.back() == '\r' || a.back() == ' ' || a.back() == '\t'))
        a.pop_back();
    std::size_t start = a.find_first_not_of(" \t");
    // npos means nothing but blanks was typed; substr would throw on it.
    a = start == std::string::npos ? "" : a.substr(start);
    return strcasecmp(a.c_str(), "y") == 0 || strcasecmp(a.c_str(), "yes") == 0;
}

bool ask_yes(FILE *out, const std::string &question)
{
    std::fprintf(out, "%s [y/N] ", question.c_str());
    std::fflush(out);
    char answer[64] = "";
    return std::fgets(answer, sizeof answer, stdin) && answer_is_yes(answer);
}
