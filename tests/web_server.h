// kvweb started for a test: the real program on a directory of card files,
// its printed address read, its standard error kept, and cpp-httplib's
// client to speak HTTP to it. Stopped with Ctrl-C's signal at the end.
#ifndef KORVANE_TESTS_WEB_SERVER_H
#define KORVANE_TESTS_WEB_SERVER_H

#include "run_tool.h"

#include <httplib.h>

#include <string>
#include <sys/types.h>
#include <vector>

struct web_start {
    std::vector<std::string> args;        // before DIR
    std::vector<std::string> environment; // NAME=VALUE, each replacing NAME's value
    std::string cwd;                      // the working directory (korvane.cfg's); empty: the test's own
    long long file_size_limit = 0;        // bytes (0: none): writes beyond fail as on a full disk
};

class web_server {
public:
    explicit web_server(const std::string &dir, const web_start &start = {});
    ~web_server();
    web_server(const web_server &) = delete;
    web_server &operator=(const web_server &) = delete;

    // Ctrl-C: the exit status.
    int stop();
    // The address line was printed: http://HOST:PORT/?t=TOKEN.
    bool up() const { return port_ > 0; }
    const std::string &host() const { return host_; }
    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    const std::string &token() const { return token_; }
    const std::string &line() const { return line_; }
    // What it printed on standard error so far.
    std::string err() const;
    httplib::Client client() const;
    std::string with_token(const std::string &path) const
    {
        return path + (path.find('?') == std::string::npos ? "?t=" : "&t=") + token_;
    }
    // The cookie kvweb sets: its name carries the port.
    std::string cookie_name() const { return "kvweb_token_" + std::to_string(port_); }
    httplib::Headers cookie() const { return {{"Cookie", cookie_name() + "=" + token_}}; }
    // What the page sends with a change: the cookie and the token's header.
    httplib::Headers change() const { return {{"Cookie", cookie_name() + "=" + token_}, {"X-Kvweb-Token", token_}}; }

private:
    pid_t pid_ = -1;
    int port_ = 0, status_ = -1;
    std::string host_, token_, line_, err_path_;
};

// A file of `dir` written with `bytes`.
void put(const temp_dir &dir, const std::string &name, const std::vector<uint8_t> &bytes);

// kvimage run in `dir` (empty: the test's own directory).
tool_result kvimage(const std::vector<std::string> &args, const std::string &dir);

#endif
