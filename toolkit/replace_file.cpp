#include "replace_file.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string directory_of(const std::string &path)
{
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool write_all(int fd, const uint8_t *data, std::size_t size)
{
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

bool replace_file(const std::string &path, const std::vector<uint8_t> &bytes, std::string &error)
{
    std::string target = path;
    struct stat st;
    bool exists = lstat(path.c_str(), &st) == 0;
    if (exists && S_ISLNK(st.st_mode)) {
        char resolved[PATH_MAX];
        if (!realpath(path.c_str(), resolved)) {
            error = std::string("the link cannot be followed: ") + std::strerror(errno);
            return false;
        }
        target = resolved;
        exists = stat(target.c_str(), &st) == 0;
    }
    if (exists && !S_ISREG(st.st_mode)) {
        error = "it is not a regular file";
        return false;
    }
    std::string scratch = directory_of(target) + "/.kvimage-XXXXXX";
    std::vector<char> name(scratch.begin(), scratch.end());
    name.push_back(0);
    int fd = mkstemp(name.data()); // a new file of our own: O_CREAT | O_EXCL, mode 0600
    if (fd < 0) {
        error = std::string("no scratch file can be made beside it: ") + std::strerror(errno);
        return false;
    }
    mode_t mode = 0;
    if (exists) {
        mode = st.st_mode & 07777;
    } else {
        mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    bool ok = fchmod(fd, mode) == 0 && write_all(fd, bytes.data(), bytes.size()) && fsync(fd) == 0;
    int saved = ok ? 0 : errno;
    if (close(fd) != 0 && ok) {
        saved = errno;
        ok = false;
    }
    if (ok && rename(name.data(), target.c_str()) != 0) {
        saved = errno;
        ok = false;
    }
    if (!ok) {
        unlink(name.data());
        error = std::strerror(saved ? saved : EIO);
        return false;
    }
    // The rename itself on the disk.
    int dir = open(directory_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return true;
}
