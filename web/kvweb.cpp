// kvweb: the card files of a directory in the browser. A small HTTP server
// on the loopback address; the page, the listing and the icons come from the
// parts in routes.h. Every request must carry the token printed in the
// address (then sent back in an HttpOnly, SameSite=Strict cookie) and name
// this server in its Host header, so neither another site in the browser nor
// a name rebound to 127.0.0.1 can reach the cards (server.cpp).
#include "open_browser.h"
#include "reader.h"
#include "routes.h"
#include "server.h"
#include "whole_number.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <arpa/inet.h>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

constexpr int EXIT_DONE = 0, EXIT_FAILED = 1;
// The largest request: an upload of the largest card or single-save file,
// with room for the rest of the request; larger ones are refused (413).
constexpr std::size_t LARGEST_REQUEST = container::LARGEST_IMAGE_FILE + 64 * 1024;

bool is_port(const std::string &text)
{
    long long n = 0;
    return whole_number(text, 1, 65535, n);
}

// A numeric IPv4 or IPv6 address (no name: what it resolves to could change).
bool is_address(const std::string &text)
{
    unsigned char bytes[16];
    return inet_pton(AF_INET, text.c_str(), bytes) == 1 || inet_pton(AF_INET6, text.c_str(), bytes) == 1;
}

const tool_option own_options[] = {{"--port", 1, "1..65535", is_port},
                                   {"--listen", 1, "an IPv4 or IPv6 address", is_address},
                                   {"--open", 0, nullptr, nullptr},
                                   {nullptr, 0, nullptr, nullptr}};

const tool_info kvweb_tool = {
    "Kvweb", "kvweb",
    "Shows the card image and single-save files of DIR (the current directory) in the browser, on 127.0.0.1 "
    "only unless --listen says otherwise; prints the address to open, which carries a token.",
    "  --port N       listen on port N (default: a free port)\n"
    "  --open         also start the desktop's browser on the address (xdg-open)\n"
    "  --listen ADDR  listen on the address ADDR instead of 127.0.0.1: anyone who can\n"
    "                 reach it and has the token can change the card files\n",
    own_options, 1, " [--port N] [--open] [--listen ADDR] [DIR]"};

httplib::Server *running = nullptr;

} // namespace

int main(int argc, char **argv)
{
    // The card's back end gains what it needs before the rights go; the
    // link itself is opened for each reader job only (reader.cpp).
    card_settings card;
    if (int status = 0; !enter_card_tool(kvweb_tool, argc, argv, status, card))
        return status;
    set_reader_settings(card);
    tool_arguments args;
    std::string error;
    const std::string usage_line = std::string("Usage: kvweb") + kvweb_tool.usage;
    if (!read_arguments(nullptr, own_options, 1, argc, argv, args, error))
        return usage_error("kvweb", error, usage_line);
    const std::string dir = args.operands.empty() ? "." : args.operands[0];
    long long port = 0;
    if (const std::vector<std::string> *v = args.values("--port"))
        whole_number((*v)[0], 1, 65535, port);
    const std::string listen_on = args.values("--listen") ? (*args.values("--listen"))[0] : "127.0.0.1";

    server_state s;
    s.dir = dir;
    // An IPv6 address stands in brackets in an address and a Host header.
    s.host = listen_on.find(':') == std::string::npos ? listen_on : "[" + listen_on + "]";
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
    // every other thread has them blocked. SIGQUIT too: it would otherwise
    // end a write to the card between two bytes of a frame.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGHUP);
    sigaddset(&stops, SIGQUIT);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    httplib::Server server;
    server.set_payload_max_length(LARGEST_REQUEST);
    server.set_read_timeout(30, 0);
    server.set_keep_alive_max_count(100);
    // An answer goes out as its header and then its body: without this the
    // body waits for the browser's delayed acknowledgement (40 ms on Linux).
    server.set_tcp_nodelay(true);
    server.set_pre_routing_handler(
        [&s](const httplib::Request &req, httplib::Response &res) { return admit(s, req, res); });
    server.set_exception_handler(answer_fault);
    add_page_routes(server, s);
    add_card_routes(server, s);
    add_block_routes(server, s);
    add_reader_routes(server, s);
    add_action_routes(server, s);

    if (port == 0) {
        int got = server.bind_to_any_port(listen_on);
        port = got > 0 ? got : 0;
    } else if (!server.bind_to_port(listen_on, static_cast<int>(port))) {
        port = 0;
    }
    if (port == 0) {
        std::fprintf(stderr, "Failed! Could not listen on %s%s: %s. %s\n", s.host.c_str(),
                     args.values("--port") ? (":" + (*args.values("--port"))[0]).c_str() : "",
                     std::strerror(errno),
                     args.values("--listen") ? "Check that ADDR is an address of this machine, or choose another "
                                               "port with --port N."
                                             : "Choose another port with --port N.");
        return EXIT_FAILED;
    }
    s.port = static_cast<int>(port);
    const std::string address = "http://" + s.host + ":" + std::to_string(s.port) + "/?t=" + s.token;
    if (args.values("--listen"))
        std::fprintf(stderr,
                     "Warning: listening on %s:%d, not on 127.0.0.1 alone: anyone who can reach that address and "
                     "has the token can read and change the card files in '%s'.\n",
                     s.host.c_str(), s.port, dir.c_str());
    std::printf("%s\n", address.c_str());
    std::fflush(stdout);
    if (args.has("--open")) {
        if (!open_in_browser(address, error))
            std::fprintf(stderr, "kvweb: %s\n", error.c_str());
    }

    running = &server;
    std::thread stopper([&stops, &s]() {
        int sig = 0;
        sigwait(&stops, &sig);
        s.stopping = true; // a reader job stops at its next safe point
        running->stop();
    });
    server.listen_after_bind();
    // Stopped by a signal: the stopper has run. Stopped otherwise: wake it.
    if (stopper.joinable()) {
        pthread_kill(stopper.native_handle(), SIGTERM);
        stopper.join();
    }
    s.stopping = true;
    end_reader_jobs(s);
    close(s.dir_fd);
    std::fprintf(stderr, "kvweb: stopped.\n");
    return EXIT_DONE;
}
