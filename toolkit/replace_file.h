// Writing a file so that it is whole or not there: the bytes go into a new
// scratch file beside the target, which is synced and only then renamed
// over it. On any failure the target is as it was and no scratch file is
// left.
#ifndef KORVANE_TOOLS_REPLACE_FILE_H
#define KORVANE_TOOLS_REPLACE_FILE_H

#include <cstdint>
#include <string>
#include <vector>

// false and a sentence in `error` (the system's reason) on failure. A
// target that is a symbolic link is followed: the file it names is
// replaced, the link stays. A new file gets the usual rights (0666 less the
// umask); a replaced one keeps its own.
bool replace_file(const std::string &path, const std::vector<uint8_t> &bytes, std::string &error);

#endif
