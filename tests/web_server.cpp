// kvweb started for a test (web_server.h).
#include "web_server.h"

#include "run_tool.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <regex>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs the server as a child process with its standard output on a pipe and its standard error in
// a temporary file. The constructor blocks until the address line arrives and takes host, port and
// token from it. A failed start throws nothing and leaves the port at 0, so up() has to be checked
// before client() or the token is used. stop() ends the child and keeps its exit status, and the
// destructor calls it before removing the error file.
extern char **environ;

web_server::web_server(const std::string &dir, const web_start &start)
{
    char err_name[] = "/tmp/kvweb-test-err-XXXXXX";
    int err = mkstemp(err_name);
    if (err < 0)
        return;
    err_path_ = err_name;
    int out[2];
    if (pipe(out) != 0) {
        close(err);
        return;
    }
    // The child's words, made before fork.
    const std::string program = std::string(KORVANE_WEB_DIR) + "/kvweb";
    std::vector<std::string> words = {"kvweb"};
    words.insert(words.end(), start.args.begin(), start.args.end());
    words.push_back(dir);
    // These pointers reach into the strings of words, which must not grow or change from here to
    // execve.
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char **e = environ; *e; e++) {
        const std::string entry = *e;
        // The name keeps its '=', so a given HOMEX=1 does not replace HOME=.
        const std::string name = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const std::string &given : start.environment)
            replaced = replaced || given.compare(0, name.size(), name) == 0;
        if (!replaced)
            env.push_back(entry);
    }
    env.insert(env.end(), start.environment.begin(), start.environment.end());
    std::vector<char *> envp;
    for (std::string &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_ = fork();
    if (pid_ == 0) {
        dup2(out[1], 1);
        dup2(err, 2);
        close(out[0]);
        close(out[1]);
        close(err);
        if (!start.cwd.empty() && chdir(start.cwd.c_str()) != 0)
            _exit(126);
        if (start.file_size_limit > 0) {
            rlimit limit{static_cast<rlim_t>(start.file_size_limit), static_cast<rlim_t>(start.file_size_limit)};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    close(err);
    // With this copy of the write end open, a child that dies early would never show as end of
    // file below.
    close(out[1]);
    // The first line, the address; generous for a loaded machine.
    pollfd p{out[0], POLLIN, 0};
    // The line may come in pieces; the 60 seconds apply to each wait, not to the whole start.
    while (line_.find('\n') == std::string::npos && poll(&p, 1, 60000) > 0) {
        char c[256];
        ssize_t n = read(out[0], c, sizeof c);
        if (n <= 0)
            break;
        line_.append(c, static_cast<std::size_t>(n));
    }
    close(out[0]);
    std::smatch m;
    static const std::regex address("^http://([^/]+):([0-9]+)/\\?t=([0-9a-f]{32})\n$");
    if (std::regex_match(line_, m, address)) {
        host_ = m[1];
        port_ = std::stoi(m[2]);
        token_ = m[3];
    }
}

web_server::~web_server()
{
    stop();
    if (!err_path_.empty())
        unlink(err_path_.c_str());
}

int web_server::stop()
{
    // After a failed fork pid_ is -1, and kill(-1) would signal every process it may reach.
    if (pid_ > 0) {
        kill(pid_, SIGINT);
        int st = 0;
        while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
        // Death by a signal gives 128 plus its number: SIGINT, 2, gives 130.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        // A second call now returns the stored status.
        pid_ = -1;
    }
    return status_;
}

std::string web_server::err() const
{
    return err_path_.empty() ? std::string() : read_file(err_path_);
}

httplib::Client web_server::client() const
{
    httplib::Client c(host_.empty() ? "127.0.0.1" : host_, port_);
    c.set_read_timeout(60, 0);
    c.set_connection_timeout(60, 0);
    return c;
}

void put(const temp_dir &dir, const std::string &name, const std::vector<uint8_t> &bytes)
{
    write_file(dir.file(name), std::string(bytes.begin(), bytes.end()));
}

tool_result kvimage(const std::vector<std::string> &args, const std::string &dir)
{
    tool_invocation inv;
    inv.argv = {"kvimage"};
    inv.argv.insert(inv.argv.end(), args.begin(), args.end());
    inv.dir = dir;
    return run_tool(inv);
}
