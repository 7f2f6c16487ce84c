// What kvweb costs a browser: the built kvweb started on a directory of 200
// cards, asked over loopback by one keep-alive connection as the page asks.
// The goals: the page's first answer and the card list under 1 s in all,
// one card's JSON under 5 ms, an icon the browser has already revalidated
// (304) for next to nothing.
//   build-bench/bench/kvweb_bench
// The cards go under $TMPDIR (else /tmp). The times include the loopback
// round trip (tens of microseconds), not a browser's own work.
#include "card_image.h"
#include "containers.h"

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <regex>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

constexpr int CARDS = 200;

void put(const std::string &path, const std::vector<uint8_t> &bytes)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f) {
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
}

// 200 cards of the kinds people keep: full demo cards, cards with chains and
// deleted saves, Japanese titles, damaged directories; a quarter of them in
// DexDrive files.
std::string make_cards()
{
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kvweb-bench-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!mkdtemp(name.data()))
        return "";
    const std::string dir = name.data();
    for (int i = 0; i < CARDS; i++) {
        cardimg::image card;
        switch (i % 5) {
        case 0: card = cardimg::demo(); break;
        case 1: card = cardimg::lister_demo(); break;
        case 2: card = cardimg::relinked(); break;
        case 3: card = cardimg::bad_checksum(); break;
        default: card = cardimg::untidy(static_cast<uint32_t>(i)); break;
        }
        char file[64];
        if (i % 4 == 3) {
            std::snprintf(file, sizeof file, "/card-%03d.gme", i);
            put(dir + file, container::card_file(container::kind::gme, card.data()));
        } else {
            std::snprintf(file, sizeof file, "/card-%03d.mcr", i);
            put(dir + file, card);
        }
    }
    return dir;
}

// kvweb on the directory, for the whole run; stopped at exit.
struct server {
    pid_t pid = -1;
    int port = 0;
    std::string token, dir;
    std::unique_ptr<httplib::Client> client;

    server()
    {
        dir = make_cards();
        int out[2];
        if (dir.empty() || pipe(out) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::string program = KORVANE_BIN_DIR "/kvweb", name = "kvweb";
        char *argv[] = {name.data(), dir.data(), nullptr};
        if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        std::string line;
        pollfd p{out[0], POLLIN, 0};
        while (pid > 0 && line.find('\n') == std::string::npos && poll(&p, 1, 60000) > 0) {
            char c[256];
            ssize_t n = read(out[0], c, sizeof c);
            if (n <= 0)
                break;
            line.append(c, static_cast<std::size_t>(n));
        }
        close(out[0]);
        std::smatch m;
        static const std::regex address("^http://127\\.0\\.0\\.1:([0-9]+)/\\?t=([0-9a-f]{32})\n$");
        if (!std::regex_match(line, m, address))
            return;
        port = std::stoi(m[1]);
        token = m[2];
        client = std::make_unique<httplib::Client>("127.0.0.1", port);
        client->set_keep_alive(true);
        client->set_tcp_nodelay(true); // as browsers do
        client->set_read_timeout(60, 0);
    }
    ~server()
    {
        client.reset();
        if (pid > 0) {
            kill(pid, SIGINT);
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
        if (!dir.empty()) {
            for (int i = 0; i < CARDS; i++)
                for (const char *ext : {"mcr", "gme"}) {
                    char file[64];
                    std::snprintf(file, sizeof file, "/card-%03d.%s", i, ext);
                    unlink((dir + file).c_str());
                }
            rmdir(dir.c_str());
        }
    }
    httplib::Headers cookie() const { return {{"Cookie", "kvweb_token=" + token}}; }
};

server &web()
{
    static server s;
    return s;
}

// GET `path` with the cookie (and `extra` headers); false and the error on
// the state when the answer is not `status`.
bool get(benchmark::State &state, const std::string &path, int status, std::size_t *bytes = nullptr,
         const httplib::Headers &extra = {})
{
    server &s = web();
    if (!s.client) {
        state.SkipWithError("kvweb did not start");
        return false;
    }
    httplib::Headers headers = s.cookie();
    headers.insert(extra.begin(), extra.end());
    auto res = s.client->Get(path, headers);
    if (!res || res->status != status) {
        state.SkipWithError((path + ": " + (res ? std::to_string(res->status) : "no answer")).c_str());
        return false;
    }
    if (bytes)
        *bytes += res->body.size();
    return true;
}

// The address printed, as the browser opens it: the page.
void first_answer(benchmark::State &state)
{
    server &s = web();
    std::size_t bytes = 0;
    for (auto _ : state)
        if (!get(state, "/?t=" + s.token, 200, &bytes))
            break;
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// The listing of all 200 cards, the page's first request.
void card_list(benchmark::State &state)
{
    std::size_t bytes = 0;
    for (auto _ : state)
        if (!get(state, "/api/cards", 200, &bytes))
            break;
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// What the page asks before it shows anything: the page, its style and
// script, the card list, and the two cards' blocks.
void first_view(benchmark::State &state)
{
    server &s = web();
    const std::vector<std::string> paths = {"/?t=" + s.token, "/style.css", "/app.js", "/api/cards",
                                            "/api/blocks?file=card-000.mcr", "/api/blocks?file=card-001.mcr"};
    for (auto _ : state)
        for (const std::string &p : paths)
            if (!get(state, p, 200))
                return;
}

// One card's JSON (a card shown again after a change).
void one_card(benchmark::State &state)
{
    for (auto _ : state)
        if (!get(state, "/api/card?file=card-002.mcr", 200))
            break;
}

// An icon fetched whole, and one the browser revalidates with its ETag.
void icon(benchmark::State &state)
{
    for (auto _ : state)
        if (!get(state, "/api/icon?file=card-000.mcr&block=2", 200))
            break;
}

void icon_revalidated(benchmark::State &state)
{
    server &s = web();
    std::string etag;
    if (s.client)
        if (auto res = s.client->Get("/api/icon?file=card-000.mcr&block=2", s.cookie()))
            etag = res->get_header_value("ETag");
    if (etag.empty()) {
        state.SkipWithError("no icon with an ETag");
        return;
    }
    const httplib::Headers again = {{"If-None-Match", etag}};
    for (auto _ : state)
        if (!get(state, "/api/icon?file=card-000.mcr&block=2", 304, nullptr, again))
            break;
}

// POST `body` to `path` with the cookie and the token's header, as the page
// sends a change; false and the error on the state when it did not go through.
bool post(benchmark::State &state, const std::string &path, const std::string &body)
{
    server &s = web();
    if (!s.client) {
        state.SkipWithError("kvweb did not start");
        return false;
    }
    httplib::Headers headers = s.cookie();
    headers.emplace("X-Kvweb-Token", s.token);
    auto res = s.client->Post(path, headers, body, "application/json");
    if (!res || res->status != 200) {
        state.SkipWithError((path + ": " + (res ? std::to_string(res->status) + " " + res->body : "no answer")).c_str());
        return false;
    }
    return true;
}

// A change and its undo: a save deleted, then the card put back, each
// written whole and synced to the disk (so the disk's sync sets the pace).
void change_and_undo(benchmark::State &state)
{
    for (auto _ : state)
        if (!post(state, "/api/delete", R"({"card":"card-000.mcr","block":1})") ||
            !post(state, "/api/undo", R"({"card":"card-000.mcr"})"))
            break;
}

// A save as a signed PS3 download.
void export_psv(benchmark::State &state)
{
    for (auto _ : state)
        if (!get(state, "/api/export?file=card-000.mcr&block=2&format=psv", 200))
            break;
}

BENCHMARK(first_answer)->Unit(benchmark::kMillisecond);
BENCHMARK(card_list)->Unit(benchmark::kMillisecond);
BENCHMARK(first_view)->Unit(benchmark::kMillisecond);
BENCHMARK(one_card)->Unit(benchmark::kMillisecond);
BENCHMARK(icon)->Unit(benchmark::kMillisecond);
BENCHMARK(icon_revalidated)->Unit(benchmark::kMillisecond);
BENCHMARK(change_and_undo)->Unit(benchmark::kMillisecond);
BENCHMARK(export_psv)->Unit(benchmark::kMillisecond);

} // namespace
