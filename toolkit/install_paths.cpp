/*
 * Resolves installed files against the folder the running program was started from. installed_path
 * takes the prefix from /proc/self/exe, tests it with stat, and falls back to the configured
 * prefix; the last two functions only pass it configured paths.
 */
#include "install_paths.h"

#include <climits>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string parent(const std::string &path)
{
    std::string::size_type slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0)
        return "/";
    return path.substr(0, slash);
}

// The prefix of the running program, when it runs from a bin/ folder.
std::string running_prefix()
{
    char exe[PATH_MAX];
    // readlink adds no terminating null, so n sets the string's length.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return "";
    std::string bin = parent(std::string(exe, static_cast<std::string::size_type>(n)));
    // "/usr/bin/x" gives bin "/usr/bin" and prefix "/usr"; the size test keeps compare from
    // starting before the string.
    if (bin.size() < 4 || bin.compare(bin.size() - 4, 4, "/bin") != 0)
        return "";
    return parent(bin);
}

} // namespace

std::string installed_path(const std::string &relative)
{
    if (!relative.empty() && relative[0] == '/')
        return relative;
    std::string prefix = running_prefix();
    if (!prefix.empty()) {
        std::string here = (prefix == "/" ? "" : prefix) + "/" + relative;
        struct stat st;
        if (stat(here.c_str(), &st) == 0)
            return here;
    }
    return std::string(KORVANE_INSTALL_PREFIX) + "/" + relative;
}

std::string installed_doc_dir() { return installed_path(KORVANE_INSTALL_DOCDIR); }

std::string installed_udev_rule() { return installed_path(KORVANE_INSTALL_UDEV_RULE); }
