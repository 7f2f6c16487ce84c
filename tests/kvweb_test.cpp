// kvweb end to end: the real server started on a directory of card files
// (web_server.h), and HTTP spoken to it with cpp-httplib's client.
#include "card_image.h"
#include "icon_card.h"
#include "run_tool.h"
#include "web_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using image = std::vector<uint8_t>;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

// Each test gets its own directory with these two cards already in it, so tests may add or break
// files freely. The listing tests depend on exactly these two names being there; a third card put
// here would break their expected counts and lists.
struct kvweb_test : ::testing::Test {
    temp_dir dir;
    void SetUp() override
    {
        put(dir, "icons.mcr", icon_card());
        put(dir, "demo.mcr", cardimg::demo());
    }
};

// The head of a GET's answer, its bytes as they came (up to the blank line).
std::string raw_head(const web_server &web, const std::string &path)
{
    // Nothing here reports an error: if the socket, the connection or the write fails, head stays
    // empty and the caller's check of the status line fails instead.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(web.port()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string head;
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0) {
        // Host has to carry the port and the cookie the token, or the server refuses the request
        // before it looks at the path. The path goes in as given, so the caller must have
        // percent-encoded it.
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(web.port()) +
                                    "\r\nCookie: " + web.cookie_name() + "=" + web.token() +
                                    "\r\nConnection: close\r\n\r\n";
        if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
            char buffer[4096];
            ssize_t n;
            // The search runs over all that has come so far, not just the last piece, so a blank
            // line split between two reads is still found. End of stream or an error ends the loop
            // as well.
            while (head.find("\r\n\r\n") == std::string::npos && (n = read(fd, buffer, sizeof buffer)) > 0)
                head.append(buffer, static_cast<std::size_t>(n));
        }
    }
    if (fd >= 0)
        close(fd);
    // The + 2 keeps the line break of the last header, so a caller can match any header together
    // with its "\r\n". With no blank line found, npos + 2 wraps round to 1 and at most one
    // character is returned, which no check for a full status line accepts.
    return head.substr(0, head.find("\r\n\r\n") + 2);
}

} // namespace

TEST_F(kvweb_test, prints_its_loopback_address_with_a_token_and_ends_cleanly_on_ctrl_c)
{
    // Both servers run at the same time on one directory, which is what makes the comparison of
    // their ports and tokens below mean something.
    web_server a(dir.path()), b(dir.path());
    ASSERT_TRUE(a.up()) << a.line();
    ASSERT_TRUE(b.up()) << b.line();
    EXPECT_EQ(a.host(), "127.0.0.1");
    EXPECT_NE(a.port(), b.port());
    EXPECT_NE(a.token(), b.token()); // from the random source, not made up
    auto res = a.client().Get(a.with_token("/"));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // A script cannot read an HttpOnly cookie, so this tag is where the page's own script can find
    // the token for the header that a change needs.
    EXPECT_THAT(res->body, HasSubstr("<meta name=\"kvweb-token\" content=\"" + a.token() + "\">"));
    // The page and what it loads fetch nothing from elsewhere.
    EXPECT_THAT(res->body, ::testing::Not(HasSubstr("http")));
    // The check is for the bare letters "http", so even a comment or a visible text with an
    // address in it would fail, in the page or in either of these parts.
    for (const char *part : {"/app.js", "/style.css"}) {
        EXPECT_THAT(res->body, HasSubstr(part));
        auto loaded = a.client().Get(part, a.cookie());
        ASSERT_TRUE(loaded) << part;
        EXPECT_EQ(loaded->status, 200) << part;
        EXPECT_THAT(loaded->body, ::testing::Not(HasSubstr("http"))) << part;
    }
    EXPECT_EQ(a.stop(), 0);
    EXPECT_EQ(b.stop(), 0);
}

TEST_F(kvweb_test, the_listing_is_kvimage_list_json_of_the_directory)
{
    // Adds a single-save file beside the two cards, so that the comparison covers both kinds of
    // file.
    tool_result exported = kvimage({"export", "icons.mcr", "2", "one.mcs"}, dir.path());
    ASSERT_EQ(exported.status, 0) << exported.err;
    tool_result listed = kvimage({"list", "--json", dir.path()}, "");
    ASSERT_EQ(listed.status, 0) << listed.err;
    nlohmann::json expected = nlohmann::json::parse(listed.out);
    // The + 1 drops the slash after the directory: with /tmp/x, six characters, /tmp/x/demo.mcr
    // loses its first seven and becomes demo.mcr.
    for (auto &file : expected) // kvimage names each file by the path it was given; kvweb by its name in DIR
        file["file"] = file["file"].get<std::string>().substr(dir.path().size() + 1);
    // icons.mcr, demo.mcr and one.mcs. Without this, two empty listings would compare equal and
    // the test would pass on nothing.
    ASSERT_EQ(expected.size(), 3u);

    web_server web(dir.path());
    ASSERT_TRUE(web.up()) << web.line();
    auto res = web.client().Get(web.with_token("/api/cards"));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    // Parsed values are compared, so spacing and the order of keys in an object do not matter, but
    // the order of the files in the array does.
    EXPECT_EQ(nlohmann::json::parse(res->body), expected);
}

TEST_F(kvweb_test, an_icon_is_the_png_kvimage_icons_writes_with_an_etag)
{
    // The tool names each picture after the save's block, so block 2 becomes pngs/2.png, the
    // reference for the server's bytes.
    tool_result icons = kvimage({"icons", "icons.mcr", "pngs"}, dir.path());
    ASSERT_EQ(icons.status, 0) << icons.err;
    const std::string png = read_file(dir.file("pngs/2.png"));

    web_server web(dir.path());
    ASSERT_TRUE(web.up()) << web.line();
    httplib::Client c = web.client();
    auto res = c.Get("/api/icon?file=icons.mcr&block=2", web.cookie());
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(res->get_header_value("Content-Type"), "image/png");
    EXPECT_EQ(res->body, png);
    const std::string etag = res->get_header_value("ETag");
    ASSERT_FALSE(etag.empty());
    // The conditional request still needs the cookie: a matching ETag does not stand in for the
    // token.
    httplib::Headers again = web.cookie();
    again.emplace("If-None-Match", etag);
    res = c.Get("/api/icon?file=icons.mcr&block=2", again);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 304);
    EXPECT_TRUE(res->body.empty());

    // No icon, no save there, no block, no such card.
    for (const char *path : {"/api/icon?file=icons.mcr&block=4", "/api/icon?file=icons.mcr&block=3",
                             "/api/icon?file=icons.mcr&block=16", "/api/icon?file=icons.mcr",
                             "/api/icon?file=none.mcr&block=2"}) {
        // Any 4xx will do, but a 5xx will not: a wrong block or name is the caller's mistake and
        // must not show up as a failure of the server. Block 16 is one past the 15 blocks of a
        // card.
        res = c.Get(path, web.cookie());
        ASSERT_TRUE(res) << path;
        EXPECT_GE(res->status, 400) << path;
        EXPECT_LT(res->status, 500) << path;
    }
}

TEST_F(kvweb_test, each_frame_of_an_animated_icon_is_the_png_kvimage_icons_all_writes)
{
    // With --all the files are named by block and frame, pngs/2-1.png and pngs/2-2.png here.
    // Frames count from 1 in these names and in the request, hence the frame - 1 for the array of
    // tags below.
    tool_result icons = kvimage({"icons", "--all", "icons.mcr", "pngs"}, dir.path());
    ASSERT_EQ(icons.status, 0) << icons.err;
    web_server web(dir.path());
    ASSERT_TRUE(web.up()) << web.line();
    httplib::Client c = web.client();
    std::string etags[2];
    for (int frame = 1; frame <= 2; frame++) {
        auto res = c.Get("/api/icon?file=icons.mcr&block=2&frame=" + std::to_string(frame), web.cookie());
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200) << res->body;
        EXPECT_EQ(res->body, read_file(dir.file("pngs/2-" + std::to_string(frame) + ".png"))) << frame;
        etags[frame - 1] = res->get_header_value("ETag");
    }
    EXPECT_NE(etags[0], etags[1]); // a browser keeps each frame apart
    // Beyond the save's frames, none, or not a number.
    for (const char *frame : {"3", "0", "-1", "x", ""}) {
        // An empty frame= is refused like a wrong number; it is not taken as if the parameter were
        // left out, which is answered with a picture in the test before this one.
        auto res = c.Get(std::string("/api/icon?file=icons.mcr&block=2&frame=") + frame, web.cookie());
        ASSERT_TRUE(res) << frame;
        EXPECT_EQ(res->status, 404) << frame;
        EXPECT_NE(res->get_header_value("Content-Type"), "image/png") << frame;
    }
}

TEST_F(kvweb_test, the_block_states_tell_free_unformatted_damaged_and_left_over_blocks_apart)
{
    // The demo card: saves in 1, 2-4, 6-7 and 8, a deleted save in 5, the
    // rest free; then 9 damaged, 10 never formatted, 11 a middle block no
    // chain reaches.
    cardimg::image card = cardimg::demo();
    // These three changes go into the image before it is written, each to a block the demo card
    // leaves free, so the saves in 1 to 8 keep their states.
    cardimg::break_checksum(card, 9);
    std::memset(cardimg::frame(card, 10), 0, cardimg::FRAME_BYTES);
    cardimg::set_state(card, 11, cardimg::MIDDLE);
    put(dir, "odd.mcr", card);
    // Not used for its content: it is the single save that the refusals at the end ask the blocks
    // of.
    ASSERT_EQ(kvimage({"export", "demo.mcr", "1", "one.mcs"}, dir.path()).status, 0);

    web_server web(dir.path());
    ASSERT_TRUE(web.up()) << web.line();
    httplib::Client c = web.client();
    auto res = c.Get("/api/blocks?file=odd.mcr", web.cookie());
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    const nlohmann::json blocks = nlohmann::json::parse(res->body);
    // Entry b - 1 belongs to block b. first is the block where the save it belongs to begins, so
    // block 3, in the save over 2 to 4, has 2; the deleted save in 5 still names itself, and a
    // block of no save has 0.
    const struct {
        const char *state;
        int first;
    } expected[] = {{"used", 1},    {"used", 2},    {"used", 2},        {"used", 2},   {"deleted", 5},
                    {"used", 6},    {"used", 6},    {"used", 8},        {"damaged", 0}, {"unformatted", 0},
                    {"orphan", 0},  {"free", 0},    {"free", 0},        {"free", 0},   {"free", 0}};
    // Has to stop the test on a wrong size, because indexing a constant JSON array past its end,
    // as the loop would then do, is undefined.
    ASSERT_EQ(blocks.size(), 15u);
    for (int b = 1; b <= 15; b++) {
        const nlohmann::json &one = blocks[static_cast<std::size_t>(b - 1)];
        EXPECT_EQ(one["block"], b);
        EXPECT_EQ(one["state"], expected[b - 1].state) << "block " << b;
        EXPECT_EQ(one["first"], expected[b - 1].first) << "block " << b;
        // The key must be absent, not just empty, for the other fourteen blocks: an unformatted or
        // orphan block has its state but no problem.
        EXPECT_EQ(one.contains("problem"), b == 9) << "block " << b;
    }
    // A single save has no blocks of a card; no such file; no name.
    for (const char *path : {"/api/blocks?file=one.mcs", "/api/blocks?file=none.mcr", "/api/blocks"}) {
        res = c.Get(path, web.cookie());
        ASSERT_TRUE(res) << path;
        EXPECT_GE(res->status, 400) << path;
        EXPECT_LT(res->status, 500) << path;
    }
}

TEST_F(kvweb_test, every_request_needs_the_token_first_in_the_address_then_in_a_strict_http_only_cookie)
{
    web_server web(dir.path());
    ASSERT_TRUE(web.up()) << web.line();
    httplib::Client c = web.client();
    const std::string wrong(32, '0');
    // The cases go from no token through nearly right ones to the right one by either way. The
    // short token is the true one without its end, so a comparison that stops at the shorter
    // length would let it in. The cookie's name includes the port because browsers do not keep
    // cookies apart by port; the right value under the bare name is refused.
    const struct {
        const char *what;
        std::string path;
        httplib::Headers headers;
        int status;
    } cases[] = {
        {"no token", "/api/cards", {}, 403},
        {"no token, the page", "/", {}, 403},
        {"no token, an icon", "/api/icon?file=icons.mcr&block=2", {}, 403},
        {"a wrong token", "/api/cards?t=" + wrong, {}, 403},
        {"a wrong cookie", "/api/cards", {{"Cookie", web.cookie_name() + "=" + wrong}}, 403},
        {"the token under a cookie name without the port", "/api/cards", {{"Cookie", "kvweb_token=" + web.token()}},
         403},
        {"a short token", "/api/cards?t=" + web.token().substr(0, 31), {}, 403},
        {"the token in the address", web.with_token("/api/cards"), {}, 200},
        {"the token in the cookie", "/api/cards", web.cookie(), 200},
        {"the cookie among others", "/api/cards",
         {{"Cookie", "a=b; " + web.cookie_name() + "=" + web.token() + "; c=d"}}, 200},
        // The browser sends a kvweb on another port its own cookie as well.
        {"beside another kvweb's cookie", "/api/cards",
         {{"Cookie", "kvweb_token_1=" + wrong + "; " + web.cookie_name() + "=" + web.token()}}, 200},
    };
    for (const auto &k : cases) {
        auto res = c.Get(k.path, k.headers);
        ASSERT_TRUE(res) << k.what;
        EXPECT_EQ(res->status, k.status) << k.what;
        // A refusal must not give away the listing either, so its body is searched for a card's
        // name.
        if (k.status != 200) {
            EXPECT_THAT(res->body, ::testing::Not(HasSubstr("icons.mcr"))) << k.what;
        }
    }
    // Opening the page with the token in its address is the step that hands out the cookie, on
    // which later requests can rely alone for reading.
    auto res = c.Get(web.with_token("/"));
    ASSERT_TRUE(res);
    const std::string cookie = res->get_header_value("Set-Cookie");
    // The semicolon pins the end of the value, and the one after Path=/ below rules out a narrower
    // path such as /api, under which the browser would not send the cookie for the page itself.
    EXPECT_THAT(cookie, ::testing::StartsWith(web.cookie_name() + "=" + web.token() + ";"));
    EXPECT_THAT(cookie, HasSubstr("Path=/;"));
    EXPECT_THAT(cookie, HasSubstr("HttpOnly"));
    EXPECT_THAT(cookie, HasSubstr("SameSite=Strict"));
}

TEST_F(kvweb_test, a_host_header_naming_another_server_is_refused)
{
    web_server web(dir.path());
    ASSERT_TRUE(web.up()) << web.line();
    httplib::Client c = web.client();
    const std::string port = std::to_string(web.port());
    const struct {
        std::string host;
        int status;
    } cases[] = {
        {"evil.example:" + port, 421},   // a name rebound to 127.0.0.1
        {"evil.example", 421},
        {"127.0.0.1", 421},
        {"127.0.0.1:1" + port, 421},
        {"localhost.evil.example:" + port, 421},
        {"127.0.0.1:" + port, 200},
        {"localhost:" + port, 200},
    };
    for (const auto &k : cases) {
        auto res = c.Get(web.with_token("/api/cards"), {{"Host", k.host}});
        ASSERT_TRUE(res) << k.host;
        EXPECT_EQ(res->status, k.status) << k.host;
    }
}

TEST_F(kvweb_test, files_are_names_inside_the_directory_never_paths_or_links)
{
    temp_dir outside;
    // The same card is used for each file that must stay out of reach: its block 2 has an icon, so
    // a name wrongly accepted would give a picture and not fail for some other reason.
    put(outside, "secret.mcr", icon_card());
    ASSERT_EQ(symlink(outside.file("secret.mcr").c_str(), dir.file("link.mcr").c_str()), 0);
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
    put(dir, "sub/inner.mcr", icon_card());
    put(dir, ".hidden.mcr", icon_card());

    web_server web(dir.path());
    ASSERT_TRUE(web.up()) << web.line();
    httplib::Client c = web.client();
    auto res = c.Get("/api/cards", web.cookie());
    ASSERT_TRUE(res);
    std::vector<std::string> listed;
    for (const auto &file : nlohmann::json::parse(res->body))
        listed.push_back(file["file"]);
    // The order is part of the check: by name, although SetUp writes icons.mcr first. The link,
    // the subdirectory and the dot file must all be missing.
    EXPECT_EQ(listed, (std::vector<std::string>{"demo.mcr", "icons.mcr"}));

    // The slash comes both plain and as %2F, since a check made before decoding would miss the
    // second. The last name is an absolute path to a card that exists.
    const std::vector<std::string> names = {"link.mcr", "sub/inner.mcr", "sub%2Finner.mcr", "..%2Fx", "..", ".",
                                            ".hidden.mcr", "", outside.file("secret.mcr")};
    for (const std::string &name : names) {
        res = c.Get("/api/icon?file=" + name + "&block=2", web.cookie());
        ASSERT_TRUE(res) << name;
        EXPECT_GE(res->status, 400) << name;
        EXPECT_NE(res->get_header_value("Content-Type"), "image/png") << name;
    }
    // The counterpart to the refusals: the same request with a plain name works, so they were due
    // to the names.
    res = c.Get("/api/icon?file=icons.mcr&block=2", web.cookie());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
}

TEST_F(kvweb_test, nothing_but_reading_is_answered_and_the_directory_stays_as_it_was)
{
    // Taken before the server starts and compared after it has stopped, so a file written at start
    // or at exit would be noticed as well.
    const auto before = contents(dir);
    web_server web(dir.path());
    ASSERT_TRUE(web.up()) << web.line();
    httplib::Client c = web.client();
    for (const char *path : {"/", "/api/cards", "/api/icon?file=icons.mcr&block=2"}) {
        // The GET shows first that the path exists, so the refusals after it are not just those of
        // an unknown address.
        auto got = c.Get(path, web.cookie());
        ASSERT_TRUE(got) << path;
        EXPECT_EQ(got->status, 200) << path;
        auto posted = c.Post(path, web.cookie(), "x", "text/plain");
        ASSERT_TRUE(posted) << path;
        EXPECT_GE(posted->status, 400) << path;
        auto put_ = c.Put(path, web.cookie(), "x", "text/plain");
        ASSERT_TRUE(put_) << path;
        EXPECT_GE(put_->status, 400) << path;
        auto deleted = c.Delete(path, web.cookie());
        ASSERT_TRUE(deleted) << path;
        EXPECT_GE(deleted->status, 400) << path;
    }
    EXPECT_EQ(web.stop(), 0);
    EXPECT_EQ(contents(dir), before);
}

TEST_F(kvweb_test, a_request_larger_than_any_it_takes_is_refused_unread)
{
    web_server web(dir.path());
    ASSERT_TRUE(web.up()) << web.line();
    httplib::Client c = web.client();
    // One mebibyte, 1,048,576 bytes, sent with the full headers of a change, so that the answer is
    // about the size and not a 403 for a missing token.
    auto res = c.Post("/api/cards", web.change(), std::string(1 << 20, 'x'), "application/octet-stream");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 413);
    // A small one afterwards is answered.
    httplib::Client d = web.client();
    res = d.Get("/api/cards", web.cookie());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
}

TEST_F(kvweb_test, a_change_needs_the_token_in_its_header_as_well_as_the_cookie)
{
    // The cookie alone is what a form on another site would send along.
    web_server web(dir.path());
    ASSERT_TRUE(web.up()) << web.line();
    httplib::Client c = web.client();
    httplib::Headers wrong = web.cookie();
    // As long as the real token, so the refusal cannot be due to the length alone.
    wrong.emplace("X-Kvweb-Token", std::string(web.token().size(), '0'));
    const struct {
        const char *what;
        httplib::Headers headers;
        int status;
    } cases[] = {
        {"cookie only", web.cookie(), 403},
        {"a wrong token in the header", wrong, 403},
        {"cookie and header", web.change(), 404}, // admitted; no such action
    };
    for (const auto &k : cases) {
        // An action that does not exist lets the admitted case show itself as 404, past the token
        // check, without changing a file.
        auto res = c.Post("/api/no-such-action", k.headers, "{}", "application/json");
        ASSERT_TRUE(res) << k.what;
        EXPECT_EQ(res->status, k.status) << k.what;
    }
}

TEST_F(kvweb_test, a_malformed_request_is_a_plain_400_and_the_server_goes_on)
{
    web_server web(dir.path());
    ASSERT_TRUE(web.up()) << web.line();
    httplib::Client c = web.client();
    // A parser or a handler that recurses once for each bracket could run out of stack on this and
    // take the whole server down.
    const std::string deep(100000, '[');
    const struct {
        const char *what;
        // Some bodies are no JSON at all, others are valid JSON of the wrong shape, which fails
        // only when a value is read. 18446744073709551615 is the largest unsigned 64-bit number
        // and would turn into -1 if cast to a signed one; the next number up no longer fits an
        // integer. The NUL is written as a JSON escape, since a raw one would cut the literal
        // short.
        std::string body;
    } bodies[] = {
        {"empty", ""},
        {"cut short", "{\"file\": \"demo.mcr\", \"block\""},
        {"an array", "[1, 2]"},
        {"null", "null"},
        {"a string", "\"demo.mcr\""},
        {"nested deeply", deep},
        {"a name that is a number", "{\"file\": 5, \"block\": 1, \"name\": 7}"},
        {"a name that is an object", "{\"file\": {\"a\": 1}, \"block\": 1}"},
        {"a block past any number", "{\"file\": \"demo.mcr\", \"block\": 1e400}"},
        {"a block too large for 64 bits", "{\"file\": \"demo.mcr\", \"block\": 18446744073709551616}"},
        {"a block largest unsigned", "{\"file\": \"demo.mcr\", \"block\": 18446744073709551615}"},
        {"a block that is a fraction", "{\"file\": \"demo.mcr\", \"block\": 1.5}"},
        {"a lone surrogate", "{\"file\": \"demo\\ud800.mcr\", \"block\": 1}"},
        {"bytes that are no UTF-8", "{\"file\": \"demo\xff.mcr\", \"block\": 1}"},
        {"a NUL in a name", "{\"file\": \"demo.mcr\\u0000x\", \"block\": 1, \"name\": \"a\\u0000b\"}"},
        {"flags that are no flags", "{\"file\": \"demo.mcr\", \"write\": \"yes\", \"changes\": 3}"},
    };
    // Each of the nine actions gets each of the sixteen bodies, 144 requests on one server, so a
    // single handler that does not check its input shows up by path and case.
    for (const char *path : {"/api/import", "/api/delete", "/api/undelete", "/api/repair", "/api/new", "/api/undo",
                             "/api/reader/read", "/api/reader/look", "/api/reader/write"}) {
        for (const auto &b : bodies) {
            auto res = c.Post(path, web.change(), b.body, "application/json");
            ASSERT_TRUE(res) << path << ", " << b.what;
            EXPECT_GE(res->status, 400) << path << ", " << b.what;
            EXPECT_LT(res->status, 500) << path << ", " << b.what << ": " << res->body;
            // cpp-httplib can turn an exception that escapes a handler into a 500 with its text in
            // this header, so its absence shows that the handler dealt with the input itself.
            EXPECT_FALSE(res->has_header("EXCEPTION_WHAT")) << path << ", " << b.what;
            EXPECT_THAT(res->body, Not(HasSubstr("exception"))) << path << ", " << b.what;
        }
    }
    // An upload's name from the address, with bytes that are no UTF-8.
    for (const char *body : {"not a card", ""}) {
        // The name decodes to z, the byte FF, a double quote and .mcr. If the answer repeats it,
        // either character could spoil the JSON, which is why the body is parsed below.
        auto res = c.Post("/api/upload?name=z%FF%22.mcr", web.change(), body, "application/octet-stream");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400) << res->body;
        EXPECT_FALSE(res->has_header("EXCEPTION_WHAT"));
        EXPECT_NO_THROW(nlohmann::json::parse(res->body)) << res->body;
    }
    auto res = c.Get("/api/cards", web.cookie());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(web.stop(), 0);
}

TEST_F(kvweb_test, a_download_s_name_is_never_a_raw_quote_or_line_break_in_its_header)
{
    // Content-Disposition's filename= holds the name's safe characters;
    // filename* the name itself (UTF-8, percent-encoded) where they differ.
    const struct {
        // file is the name on disk, query the same percent-encoded. Each unsafe byte, not
        // character, becomes one underscore: in the second case three for the quote, CR and LF,
        // then two for the é. filename_star keeps the é encoded but still replaces quote and line
        // break. It is empty where no filename* may be sent.
        std::string file, query, filename, filename_star;
    } cases[] = {
        {"demo2.mcr", "demo2.mcr", "demo2.gme", ""},
        {"q\"\r\nx\xc3\xa9.mcr", "q%22%0D%0Ax%C3%A9.mcr", "q___x__.gme", "q___x%C3%A9.gme"},
        {"\xe3\x82\xab\xe3\x83\xbc\xe3\x83\x89 1.mcr", "%E3%82%AB%E3%83%BC%E3%83%89%201.mcr", "__________1.gme",
         "%E3%82%AB%E3%83%BC%E3%83%89%201.gme"},
        {"a;b=\"c\".mcr", "a%3Bb%3D%22c%22.mcr", "a_b__c_.gme", "a%3Bb%3D_c_.gme"},
        {"latin\xe9.mcr", "latin%E9.mcr", "latin_.gme", ""}, // no UTF-8: the safe name alone
    };
    for (const auto &k : cases)
        put(dir, k.file, cardimg::demo());
    web_server web(dir.path());
    ASSERT_TRUE(web.up()) << web.line();
    for (const auto &k : cases) {
        // The encoded form is shown on failure because the name itself can hold line breaks and
        // bytes that do not print.
        SCOPED_TRACE(k.query);
        // cpp-httplib's client decodes %XX in header values: the answer's
        // head read as it comes.
        const std::string head = raw_head(web, "/api/convert?file=" + k.query + "&format=gme");
        ASSERT_THAT(head, StartsWith("HTTP/1.1 200"));
        std::string expected = "\r\nContent-Disposition: attachment; filename=\"" + k.filename + "\"";
        if (!k.filename_star.empty())
            expected += "; filename*=UTF-8''" + k.filename_star;
        // The line break straight after the expected text proves that nothing follows, so where
        // filename_star is empty this also shows that no filename* was sent.
        EXPECT_THAT(head, HasSubstr(expected + "\r\n"));
    }
}

TEST_F(kvweb_test, another_site_s_requests_get_no_permission_and_change_nothing)
{
    // What a page of another origin can send without asking (a form, a
    // text/plain fetch: the cookie goes along) and the question a browser
    // asks before anything else (OPTIONS): refused, no Access-Control-Allow-*.
    const auto before = contents(dir);
    web_server web(dir.path());
    ASSERT_TRUE(web.up()) << web.line();
    httplib::Client c = web.client();
    // The cookie is the right one; only the X-Kvweb-Token header is missing, so the 403 below
    // rests on that header and not on a missing login.
    httplib::Headers from_elsewhere = web.cookie();
    from_elsewhere.emplace("Origin", "http://elsewhere.example");
    const struct {
        const char *what, *type, *body;
    } posts[] = {
        {"a form", "application/x-www-form-urlencoded", "name=new.mcr"},
        {"a multipart form", "multipart/form-data; boundary=x", "--x\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nnew.mcr\r\n--x--\r\n"},
        {"text/plain", "text/plain", "{\"name\": \"new.mcr\"}"},
    };
    for (const auto &p : posts) {
        auto res = c.Post("/api/new", from_elsewhere, p.body, p.type);
        ASSERT_TRUE(res) << p.what;
        EXPECT_EQ(res->status, 403) << p.what;
        EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin")) << p.what;
    }
    // Asks for leave to send the token header. A browser lets a page of another origin send such a
    // header only after this question is answered with permission.
    httplib::Headers ask = from_elsewhere;
    ask.emplace("Access-Control-Request-Method", "POST");
    ask.emplace("Access-Control-Request-Headers", "x-kvweb-token");
    auto res = c.Options("/api/new", ask);
    ASSERT_TRUE(res);
    EXPECT_GE(res->status, 400);
    // Every header is looked at by its beginning, so a permission for methods or headers counts as
    // well as one for the origin.
    for (const auto &h : res->headers)
        EXPECT_THAT(h.first, Not(StartsWith("Access-Control-"))) << h.first;
    EXPECT_EQ(web.stop(), 0);
    // Each body above asks for new.mcr, so a request carried out in spite of its 403 would show
    // here as an extra file.
    EXPECT_EQ(contents(dir), before);
}
