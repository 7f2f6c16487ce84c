// --open: xdg-open started on the address, reaped by a thread of its own.
#include "open_browser.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace {

// The argv of the program started: names and the address, never a shell line.
struct spawn_words {
    std::string program = "xdg-open", address;
    char *argv[3] = {nullptr, nullptr, nullptr};
    explicit spawn_words(const std::string &a) : address(a)
    {
        argv[0] = program.data();
        argv[1] = address.data();
    }
};

} // namespace

bool open_in_browser(const std::string &address, std::string &error)
{
    posix_spawn_file_actions_t files;
    posix_spawnattr_t attributes;
    if (posix_spawn_file_actions_init(&files) != 0 || posix_spawnattr_init(&attributes) != 0) {
        error = "xdg-open could not be started: " + std::string(std::strerror(errno)) + ".";
        return false;
    }
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&files, 2, 1);
    posix_spawn_file_actions_addclosefrom_np(&files, 3);
    // kvweb blocks the signals that stop it in every thread and ignores
    // SIGPIPE; the browser gets neither.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT})
        sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));

    spawn_words words(address);
    pid_t pid = -1;
    const int failed = posix_spawnp(&pid, words.argv[0], &files, &attributes, words.argv, environ);
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attributes);
    if (failed != 0) {
        error = failed == ENOENT ? std::string("xdg-open is not installed (Debian: xdg-utils), so no browser was "
                                               "started: open the address above yourself.")
                                 : "xdg-open could not be started: " + std::string(std::strerror(failed)) +
                                       ". Open the address above yourself.";
        return false;
    }
    // xdg-open ends once the browser is asked; it is reaped whenever it
    // does, and a failure is told (no desktop, no browser set).
    std::thread([pid]() {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            std::fprintf(stderr, "kvweb: xdg-open found no browser to start (it ended with status %d): open the "
                                 "address yourself.\n",
                         WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }).detach();
    return true;
}
