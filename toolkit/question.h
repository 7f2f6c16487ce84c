// A question before a change that cannot be undone (kvload's restore,
// kvpocket's clock): asked on the terminal, and only a plain yes counts.
#ifndef KORVANE_TOOLKIT_QUESTION_H
#define KORVANE_TOOLKIT_QUESTION_H

#include <cstdio>
#include <string>

// "y" or "yes" in any case, blanks and the line's end around it allowed:
// the only answers that say yes. Anything else, an empty line too, is no.
bool answer_is_yes(const char *line);

// Prints `question` and " [y/N] " on `out`, reads one line from standard
// input: true only for a yes (the end of the input is a no).
bool ask_yes(FILE *out, const std::string &question);

#endif
