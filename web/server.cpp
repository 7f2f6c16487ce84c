// kvweb's admission of a request, and the directory it serves: names inside
// it only, opened relative to its descriptor without following links.
#include "server.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

const char *const TOKEN_HEADER = "X-Kvweb-Token";

namespace {

// The cookie's name carries the port: a browser keeps one cookie jar for
// 127.0.0.1 whatever the port, so two kvweb at once (or any other server on
// the loopback address) would otherwise overwrite or receive each other's.
std::string cookie_name(const server_state &s)
{
    return "kvweb_token_" + std::to_string(s.port);
}

// Compares in a time that does not depend on where the texts differ.
bool same_secret(const std::string &a, const std::string &b)
{
    if (a.size() != b.size())
        return false;
    unsigned char d = 0;
    for (std::size_t i = 0; i < a.size(); i++)
        d = static_cast<unsigned char>(d | (a[i] ^ b[i]));
    return d == 0;
}

// The token's value in a Cookie header, or empty.
std::string cookie_token(const std::string &header, const std::string &name)
{
    std::size_t at = 0;
    while (at < header.size()) {
        std::size_t end = header.find(';', at);
        if (end == std::string::npos)
            end = header.size();
        std::string part = header.substr(at, end - at);
        std::size_t start = part.find_first_not_of(' ');
        if (start != std::string::npos)
            part = part.substr(start);
        const std::string key = name + "=";
        if (part.compare(0, key.size(), key) == 0)
            return part.substr(key.size());
        at = end + 1;
    }
    return "";
}

} // namespace

std::string hex_text(const uint8_t *bytes, std::size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; i++) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// A name inside the directory: no path, no '..', nothing hidden.
bool plain_name(const std::string &name)
{
    return !name.empty() && name.size() < 256 && name[0] != '.' && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos && name.find("..") == std::string::npos;
}

// Reads the regular file `name` of the directory `dir_fd` whole (never
// through a link); false when it is none or too large for a card file.
bool read_in_dir(int dir_fd, const std::string &name, std::vector<uint8_t> &bytes)
{
    int fd = openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
              static_cast<unsigned long long>(st.st_size) <= container::LARGEST_IMAGE_FILE;
    bytes.clear();
    while (ok) {
        uint8_t buffer[65536];
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            ok = false;
        if (n <= 0)
            break;
        bytes.insert(bytes.end(), buffer, buffer + n);
        if (bytes.size() > container::LARGEST_IMAGE_FILE)
            ok = false;
    }
    close(fd);
    return ok;
}

bool read_file_in_dir(int dir_fd, const std::string &name, bool saves_too, any_file &file)
{
    std::string error;
    return plain_name(name) && read_in_dir(dir_fd, name, file.bytes) && read_any(name, file, saves_too, error);
}

// The names in the directory, sorted, hidden ones left out.
std::vector<std::string> names_in(int dir_fd)
{
    std::vector<std::string> names;
    int fd = dup(dir_fd);
    if (fd < 0)
        return names;
    DIR *d = fdopendir(fd);
    if (!d) {
        close(fd);
        return names;
    }
    rewinddir(d);
    while (dirent *e = readdir(d))
        if (plain_name(e->d_name))
            names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

bool new_token(std::string &token)
{
    uint8_t bytes[16];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        got += static_cast<std::size_t>(n);
    }
    token = hex_text(bytes, sizeof bytes);
    return true;
}

void answer_json(httplib::Response &res, int status, const nlohmann::json &body)
{
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
}

bool request_object(const httplib::Request &req, nlohmann::json &body)
{
    body = nlohmann::json::parse(req.body, nullptr, false);
    return body.is_object();
}

void refuse(httplib::Response &res, int status, const std::string &why)
{
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(why + "\n", "text/plain; charset=utf-8");
}

// Every request: this server's name in Host, and the token.
httplib::Server::HandlerResponse admit(const server_state &s, const httplib::Request &req, httplib::Response &res)
{
    const std::string host = req.get_header_value("Host");
    const std::string port = ":" + std::to_string(s.port);
    // The loopback names cannot be rebound by another site's DNS; with
    // --listen ADDR the address itself is accepted too.
    if (host != "127.0.0.1" + port && host != "localhost" + port && host != s.host + port) {
        refuse(res, 421,
               "Refused: this server answers only to " +
                   (s.host == "127.0.0.1" ? std::string() : s.host + port + ", ") + "127.0.0.1" + port +
                   " or localhost" + port + ".");
        return httplib::Server::HandlerResponse::Handled;
    }
    const std::string from_cookie = cookie_token(req.get_header_value("Cookie"), cookie_name(s));
    const bool by_cookie = !from_cookie.empty() && same_secret(from_cookie, s.token);
    const bool by_query = req.has_param("t") && same_secret(req.get_param_value("t"), s.token);
    if (!by_cookie && !by_query) {
        refuse(res, 403, "Refused: open the address kvweb printed (it carries the token).");
        return httplib::Server::HandlerResponse::Handled;
    }
    // A change also needs the token in a header, which no other site's page
    // can set on a request to this server.
    if (req.method != "GET" && req.method != "HEAD" && !same_secret(req.get_header_value(TOKEN_HEADER), s.token)) {
        refuse(res, 403, std::string("Refused: a change needs the token in the ") + TOKEN_HEADER + " header.");
        return httplib::Server::HandlerResponse::Handled;
    }
    if (by_query && !by_cookie)
        res.set_header("Set-Cookie", cookie_name(s) + "=" + s.token + "; Path=/; HttpOnly; SameSite=Strict");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("X-Frame-Options", "DENY");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
                   "connect-src 'self'; frame-ancestors 'none'");
    return httplib::Server::HandlerResponse::Unhandled;
}


// A fault inside a handler (an exception): a plain sentence to the browser,
// the exception's own words only on kvweb's standard error, never in the
// answer (cpp-httplib would put them into a header of it).
void answer_fault(const httplib::Request &req, httplib::Response &res, std::exception_ptr fault)
{
    std::string what = "an unknown exception";
    try {
        if (fault)
            std::rethrow_exception(fault);
    } catch (const std::exception &e) {
        what = e.what();
    } catch (...) {
    }
    std::fprintf(stderr, "kvweb: fault answering %s %s: %s\n", req.method.c_str(), req.path.c_str(), what.c_str());
    res.headers.erase("Content-Disposition");
    res.headers.erase("EXCEPTION_WHAT");
    refuse(res, 500,
           "Failed! kvweb could not answer this request (a fault of kvweb's; its standard error tells more). "
           "Reload the page to see the files as they are now.");
}
