// Any argument vector: never a crash, nothing read past the end of an
// argument (AddressSanitizer watches each argument's own allocation), and
// only accepted values stored.
#include "korvane.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Arguments are the pieces between NUL bytes, each in its own buffer.
    std::vector<char *> argv;
    argv.push_back(strdup("kvfuzz"));
    size_t start = 0;
    for (size_t i = 0; i <= size; i++) {
        if (i == size || data[i] == 0) {
            char *arg = static_cast<char *>(malloc(i - start + 1));
            memcpy(arg, data + start, i - start);
            arg[i - start] = 0;
            argv.push_back(arg);
            start = i + 1;
        }
    }
    int argc = static_cast<int>(argv.size());
    argv.push_back(nullptr); // argv[argc], as main receives it
    int lpt = -7, con = -7, tap = -7, delay = -7;
    korv_cmd(&lpt, &con, &tap, &delay, argc, argv.data());
    bool ok = (lpt == -7 || lpt == 0x378 || lpt == 0x278 || lpt == 0x3BC) && (con == -7 || (con >= 1 && con <= 8)) &&
              (tap == -7 || (tap >= 1 && tap <= 4)) && (delay == -7 || (delay >= 1 && delay <= 10));
    for (char *a : argv)
        free(a); // free(nullptr) does nothing
    if (!ok)
        abort();
    return 0;
}
