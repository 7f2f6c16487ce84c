// Bus settings from korvane.cfg and from the command line.
//
// Both functions store a value only when it is one that the bus accepts, and
// leave the caller's value as it was otherwise. Nothing is allocated, printed
// or reported; an existing settings file is only ever read.
#include "korvane.h"
#include "lpt_bases.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char CFG_NAME[] = "korvane.cfg";
constexpr int LINE_BUFFER = 128; /* a line, or a piece of one, of at most 127 characters */
constexpr int KEY_LENGTH = 6;    /* "lpt = " */

// Decimal text as the C library reads it: blanks, a sign, digits up to the
// first other character; text that is no number reads as 0.
long decimal(const char *text)
{
    char *end;
    errno = 0;
    long n = strtol(text, &end, 10);
    if (errno == ERANGE)
        return 0; // far out of every range either way
    return n;
}

bool set_lpt(int *lpt_base, const char *text)
{
    long n = decimal(text);
    if (n < 1 || n > 3)
        return false;
    *lpt_base = LPT_BASES[n - 1];
    return true;
}

// A number from 1 to `max`: the controller port and the scan delay.
bool set_number(int *setting, const char *text, int max)
{
    long n = decimal(text);
    if (n < 1 || n > max)
        return false;
    *setting = static_cast<int>(n);
    return true;
}

bool set_con(int *con_port, const char *text) { return set_number(con_port, text, KORV_MAX_CON_PORT); }

// Only the first character counts: A..D in either case.
bool set_tap(int *tap, const char *text)
{
    char c = text[0];
    for (int slot = 1; slot <= KORV_MAX_TAP; slot++) {
        if (c == 'A' + slot - 1 || c == 'a' + slot - 1) {
            *tap = slot;
            return true;
        }
    }
    return false;
}

bool set_delay(int *delay, const char *text) { return set_number(delay, text, KORV_MAX_DELAY); }

bool starts_with(const char *line, const char *key) { return strncmp(line, key, KEY_LENGTH) == 0; }

// A line is for the setting whose key it begins with; the value is the text
// right behind the key. Every other line is ignored, so a key behind a '#'
// (or anywhere but at the start) does nothing.
void apply_line(const char *line, int *lpt_base, int *con_port, int *tap, int *delay)
{
    const char *value = line + KEY_LENGTH; // inside the string whenever a key matched
    if (starts_with(line, "lpt = "))
        set_lpt(lpt_base, value);
    else if (starts_with(line, "con = "))
        set_con(con_port, value);
    else if (starts_with(line, "tap = "))
        set_tap(tap, value);
    else if (starts_with(line, "del = "))
        set_delay(delay, value);
}

// The default file, whole, into `text`: its length, or -1 when it does not
// fit.
int default_file(char *text, int size)
{
    // "v1.4", not the project's version: stored files and users' scripts
    // expect this header as it has always been.
    int n = snprintf(text, static_cast<size_t>(size),
                     "[Korvane v1.4 Config]\n\n"
                     "# valid 'lpt' parallel port values are 1 to 3\n"
                     "# valid 'con' controller port values are 1 to %d\n"
                     "# valid 'tap' controller port tap values are A to %c\n"
                     "# valid 'del' scan delay values are 1 to %d\n\n"
                     "lpt = -1\n"
                     "con = -1\n"
                     "tap = A\n"
                     "del = 3\n",
                     KORV_MAX_CON_PORT, 'A' + KORV_MAX_TAP - 1, KORV_MAX_DELAY);
    return n > 0 && n < size ? n : -1;
}

bool write_all(int fd, const char *text, int length)
{
    while (length > 0) {
        ssize_t n = write(fd, text, static_cast<size_t>(length));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        text += n;
        length -= static_cast<int>(n);
    }
    return true;
}

// The default settings in a scratch file of their own, given the settings
// file's name where no file of that name exists; the scratch file removed.
void write_scratch_and_link(const char *scratch, const char *text, int length)
{
    int fd = open(scratch, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return;
    bool written = write_all(fd, text, length) && fsync(fd) == 0;
    if (close(fd) != 0)
        written = false;
    if (written && link(scratch, CFG_NAME) != 0 && (errno == EPERM || errno == EOPNOTSUPP)) {
        // A file system without hard links (FAT): the rename is as whole, and
        // the name is looked at right before it.
        struct stat st;
        if (lstat(CFG_NAME, &st) != 0 && errno == ENOENT)
            rename(scratch, CFG_NAME);
    }
    unlink(scratch);
}

// Creates the default settings file complete or not at all: it is written
// to a scratch file of this process, synced, and only then given its name,
// which it takes only where no file of that name exists (link refuses an
// existing name: one we may not read, a dangling link, a file another run
// made meanwhile), so nothing that is there already is ever replaced. A
// failure leaves nothing behind; the next run simply tries again. The
// signals that end a tool wait until the scratch file is gone again, so an
// interrupted start-up leaves nothing behind either.
void create_default_file()
{
    char text[512];
    int length = default_file(text, sizeof text);
    char scratch[64];
    if (length < 0 || snprintf(scratch, sizeof scratch, "~%s.%ld", CFG_NAME, static_cast<long>(getpid())) >=
                          static_cast<int>(sizeof scratch))
        return;
    sigset_t ending, before;
    sigemptyset(&ending);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaddset(&ending, sig);
    sigprocmask(SIG_BLOCK, &ending, &before);
    write_scratch_and_link(scratch, text, length);
    sigprocmask(SIG_SETMASK, &before, nullptr);
}

// The settings file for reading, or null. Only a regular file is read: a
// FIFO of that name would block the tool until something wrote to it, and
// a device could be anything. The open does not wait for a FIFO's writer.
FILE *open_settings_file()
{
    int fd = open(CFG_NAME, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return nullptr;
    }
    FILE *f = fdopen(fd, "rb");
    if (!f)
        close(fd);
    return f;
}

} // namespace

void korv_cfg(int *lpt_base, int *con_port, int *tap, int *delay)
{
    FILE *f = open_settings_file();
    if (!f) {
        create_default_file();
        return;
    }

    char line[LINE_BUFFER];
    for (;;) {
        if (feof(f) || ferror(f))
            break;
        // Cleared first, so that a line holding a NUL byte (which ends the
        // string early) never shows what an earlier line left behind.
        memset(line, 0, sizeof line);
        if (!fgets(line, sizeof line, f))
            break;
        apply_line(line, lpt_base, con_port, tap, delay);
    }
    fclose(f);
}

void korv_cmd(int *lpt_base, int *con_port, int *tap, int *delay, int argc, char **argv)
{
    if (argc < 2 || !argv)
        return;
    for (int i = 1; i < argc; i++) {
        const char *option = argv[i];
        if (!option || option[0] != '-' || i + 1 >= argc || !argv[i + 1])
            continue;
        const char *value = argv[i + 1];
        bool accepted = false;
        if (strcasecmp(option, "-lpt") == 0)
            accepted = set_lpt(lpt_base, value);
        else if (strcasecmp(option, "-con") == 0)
            accepted = set_con(con_port, value);
        else if (strcasecmp(option, "-tap") == 0)
            accepted = set_tap(tap, value);
        else if (strcasecmp(option, "-del") == 0)
            accepted = set_delay(delay, value);
        // An accepted value is stepped over; a rejected one is looked at next
        // as an option in its own right.
        if (accepted)
            i++;
    }
}
