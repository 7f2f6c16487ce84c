// kvweb: the card files of a directory in the browser. A small HTTP server
// on the loopback address: the page, the listing (the same JSON kvimage list
// --json prints) and each save's icon (the PNG kvimage icons writes). This
// first version only reads; it never opens a port.
//
// Every request must carry the token printed in the address (then sent back
// in an HttpOnly, SameSite=Strict cookie) and name this server in its Host
// header, so neither another site in the browser nor a name rebound to
// 127.0.0.1 can read the cards. Files are named inside DIR only and opened
// relative to it without following links.
#include "card_view.h"
#include "entry.h"
#include "icon_png.h"
#include "image_files.h"
#include "kvweb_page.h"
#include "whole_number.h"

#include <httplib.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/random.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int EXIT_DONE = 0, EXIT_FAILED = 1;
constexpr std::size_t LARGEST_REQUEST = 64 * 1024; // no request of this version carries a body
const char *const COOKIE = "kvweb_token";

bool is_port(const std::string &text)
{
    long long n = 0;
    return whole_number(text, 1, 65535, n);
}

const tool_option own_options[] = {{"--port", 1, "1..65535", is_port}, {nullptr, 0, nullptr, nullptr}};

const tool_info kvweb_tool = {"Kvweb", "kvweb",
                              "Shows the card image and single-save files of DIR (the current directory) in the "
                              "browser, on 127.0.0.1 only; prints the address to open, which carries a token.",
                              "  --port N   listen on port N (default: a free port)\n",
                              own_options, 1, " [--port N] [DIR]"};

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

// The listing of every card and single save in the directory, as kvimage
// list --json gives it of a directory (the file key is the bare name).
std::string cards_json(int dir_fd)
{
    std::string text = "[";
    bool first = true;
    for (const std::string &name : names_in(dir_fd)) {
        any_file file;
        if (!read_file_in_dir(dir_fd, name, true, file))
            continue;
        text += (first ? "\n" : ",\n") + file_listing_json(file, name);
        first = false;
    }
    return text + "\n]\n";
}

std::string hex(const uint8_t *bytes, std::size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; i++) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// The icon's validator: a hash of the PNG's bytes.
std::string etag_of(const std::vector<uint8_t> &png)
{
    uint64_t h = 14695981039346656037ULL;
    for (uint8_t b : png)
        h = (h ^ b) * 1099511628211ULL;
    uint8_t bytes[8];
    for (int i = 0; i < 8; i++)
        bytes[i] = static_cast<uint8_t>(h >> (8 * i));
    return "\"" + hex(bytes, sizeof bytes) + "\"";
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
    token = hex(bytes, sizeof bytes);
    return true;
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
std::string cookie_token(const std::string &header)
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
        std::string key = std::string(COOKIE) + "=";
        if (part.compare(0, key.size(), key) == 0)
            return part.substr(key.size());
        at = end + 1;
    }
    return "";
}

void refuse(httplib::Response &res, int status, const std::string &why)
{
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(why + "\n", "text/plain; charset=utf-8");
}

struct server_state {
    int dir_fd = -1;
    int port = 0;
    std::string token;
};

// Every request: this server's name in Host, and the token.
httplib::Server::HandlerResponse admit(const server_state &s, const httplib::Request &req, httplib::Response &res)
{
    const std::string host = req.get_header_value("Host");
    const std::string port = ":" + std::to_string(s.port);
    if (host != "127.0.0.1" + port && host != "localhost" + port) {
        refuse(res, 421, "Refused: this server answers only to 127.0.0.1" + port + " or localhost" + port + ".");
        return httplib::Server::HandlerResponse::Handled;
    }
    const std::string from_cookie = cookie_token(req.get_header_value("Cookie"));
    const bool by_cookie = !from_cookie.empty() && same_secret(from_cookie, s.token);
    const bool by_query = req.has_param("t") && same_secret(req.get_param_value("t"), s.token);
    if (!by_cookie && !by_query) {
        refuse(res, 403, "Refused: open the address kvweb printed (it carries the token).");
        return httplib::Server::HandlerResponse::Handled;
    }
    if (by_query && !by_cookie)
        res.set_header("Set-Cookie", std::string(COOKIE) + "=" + s.token + "; Path=/; HttpOnly; SameSite=Strict");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("X-Frame-Options", "DENY");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src 'self'; "
                   "connect-src 'self'; frame-ancestors 'none'");
    return httplib::Server::HandlerResponse::Unhandled;
}

void serve_icon(const server_state &s, const httplib::Request &req, httplib::Response &res)
{
    const std::string name = req.get_param_value("file");
    long long block = 0;
    if (!plain_name(name) || !whole_number(req.get_param_value("block"), 1, card::SAVE_BLOCKS, block))
        return refuse(res, 400, "Refused: give file=NAME (a file in the directory) and block=1..15.");
    any_file file;
    if (!read_file_in_dir(s.dir_fd, name, false, file))
        return refuse(res, 404, "No card image '" + name + "' in the directory.");
    const int first = static_cast<int>(block);
    cardview::card_view view = cardview::analyse(file.card.card());
    const bool starts_save = std::any_of(view.saves.begin(), view.saves.end(),
                                         [first](const cardview::save_view &v) { return v.first == first; });
    if (!starts_save || cardview::icon_frames(view.blocks[first]) < 1)
        return refuse(res, 404, "Block " + std::to_string(first) + " of '" + name + "' begins no save with an icon.");
    uint8_t rgba[cardview::ICON_FRAME_PIXELS * 4];
    cardview::icon_rgba(file.card.card(), first, 1, rgba);
    std::vector<uint8_t> png;
    if (!icon_png(rgba, png))
        return refuse(res, 500, "The icon could not be made.");
    const std::string etag = etag_of(png);
    res.set_header("ETag", etag);
    res.set_header("Cache-Control", "private, no-cache");
    if (req.get_header_value("If-None-Match") == etag) {
        res.status = 304;
        return;
    }
    res.set_content(std::string(png.begin(), png.end()), "image/png");
}

httplib::Server *running = nullptr;

} // namespace

int main(int argc, char **argv)
{
    if (int status = 0; !enter_file_tool(kvweb_tool, argc, argv, status))
        return status;
    tool_arguments args;
    std::string error;
    const std::string usage_line = std::string("Usage: kvweb") + kvweb_tool.usage;
    if (!read_arguments(nullptr, own_options, 1, argc, argv, args, error))
        return usage_error("kvweb", error, usage_line);
    const std::string dir = args.operands.empty() ? "." : args.operands[0];
    long long port = 0;
    if (const std::vector<std::string> *v = args.values("--port"))
        whole_number((*v)[0], 1, 65535, port);

    server_state s;
    s.dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (s.dir_fd < 0) {
        std::fprintf(stderr, "Failed! Cannot open the directory '%s': %s. Check its name and rights.\n", dir.c_str(),
                     std::strerror(errno));
        return EXIT_FAILED;
    }
    if (!new_token(s.token)) {
        std::fprintf(stderr, "Failed! No random numbers for the token: %s.\n", std::strerror(errno));
        return EXIT_FAILED;
    }

    // Ctrl-C and SIGTERM are taken by one thread, which stops the server;
    // every other thread has them blocked.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    httplib::Server server;
    server.set_payload_max_length(LARGEST_REQUEST);
    server.set_read_timeout(30, 0);
    server.set_keep_alive_max_count(100);
    server.set_pre_routing_handler(
        [&s](const httplib::Request &req, httplib::Response &res) { return admit(s, req, res); });
    server.Get("/", [](const httplib::Request &, httplib::Response &res) {
        res.set_header("Cache-Control", "no-store");
        res.set_content(KVWEB_PAGE, "text/html; charset=utf-8");
    });
    server.Get("/api/cards", [&s](const httplib::Request &, httplib::Response &res) {
        res.set_header("Cache-Control", "no-store");
        res.set_content(cards_json(s.dir_fd), "application/json");
    });
    server.Get("/api/icon", [&s](const httplib::Request &req, httplib::Response &res) { serve_icon(s, req, res); });

    if (port == 0) {
        int got = server.bind_to_any_port("127.0.0.1");
        port = got > 0 ? got : 0;
    } else if (!server.bind_to_port("127.0.0.1", static_cast<int>(port))) {
        port = 0;
    }
    if (port == 0) {
        std::fprintf(stderr, "Failed! Could not listen on 127.0.0.1%s: %s. Choose another port with --port N.\n",
                     args.values("--port") ? (":" + (*args.values("--port"))[0]).c_str() : "",
                     std::strerror(errno));
        return EXIT_FAILED;
    }
    s.port = static_cast<int>(port);
    std::printf("http://127.0.0.1:%d/?t=%s\n", s.port, s.token.c_str());
    std::fflush(stdout);

    running = &server;
    std::thread stopper([&stops]() {
        int sig = 0;
        sigwait(&stops, &sig);
        running->stop();
    });
    server.listen_after_bind();
    // Stopped by a signal: the stopper has run. Stopped otherwise: wake it.
    if (stopper.joinable()) {
        pthread_kill(stopper.native_handle(), SIGTERM);
        stopper.join();
    }
    close(s.dir_fd);
    std::fprintf(stderr, "kvweb: stopped.\n");
    return EXIT_DONE;
}
