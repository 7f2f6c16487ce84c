// korvane.cfg of any content: never a crash or a hang, and the settings take
// only values that the reader accepts.
#include "korvane.h"

#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <fcntl.h>
#include <string>
#include <unistd.h>

static bool accepted(int lpt, int con, int tap, int delay)
{
    bool lpt_ok = lpt == -7 || lpt == 0x378 || lpt == 0x278 || lpt == 0x3BC;
    return lpt_ok && (con == -7 || (con >= 1 && con <= 8)) && (tap == -7 || (tap >= 1 && tap <= 4)) &&
           (delay == -7 || (delay >= 1 && delay <= 10));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A directory of its own, removed again when the fuzzer exits. The
    // fuzzer's working directory is given back after every input: it reads
    // a corpus named by a relative path from there.
    static char dir[] = "/tmp/korvane-fuzz-cfg-XXXXXX";
    static int fuzzer_dir = -1;
    static bool made = [] {
        fuzzer_dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fuzzer_dir < 0 || !mkdtemp(dir))
            return false;
        atexit([] {
            std::string cfg = std::string(dir) + "/korvane.cfg";
            unlink(cfg.c_str());
            rmdir(dir);
        });
        return true;
    }();
    if (!made || chdir(dir) != 0)
        abort();
    struct back_to_the_fuzzer {
        ~back_to_the_fuzzer()
        {
            if (fchdir(fuzzer_dir) != 0)
                abort();
        }
    } back;
    FILE *f = fopen("korvane.cfg", "wb");
    if (!f)
        abort();
    fwrite(data, 1, size, f);
    fclose(f);
    int lpt = -7, con = -7, tap = -7, delay = -7; // not a value the reader would store
    korv_cfg(&lpt, &con, &tap, &delay);
    if (!accepted(lpt, con, tap, delay))
        abort();
    // An existing file is never rewritten.
    f = fopen("korvane.cfg", "rb");
    if (!f)
        abort();
    fseek(f, 0, SEEK_END);
    if (ftell(f) != static_cast<long>(size))
        abort();
    fclose(f);
    return 0;
}
