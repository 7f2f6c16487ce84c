// kvweb's file actions end to end: each change and download against what the
// kvimage command gives on a copy of the same files, every refusal with its
// sentence and status and the directory unchanged after it, undo, upload,
// and the locks and links that keep a change to the directory's own files.
#include "card_image.h"
#include "containers.h"
#include "icon_card.h"
#include "run_tool.h"
#include "web_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

struct reply {
    int status = 0;
    json body;
    std::string text;
    httplib::Headers headers;
};

reply answer_of(const httplib::Result &res)
{
    reply r;
    if (!res)
        return r;
    r.status = res->status;
    r.text = res->body;
    r.headers = res->headers;
    r.body = json::parse(res->body, nullptr, false);
    return r;
}

reply post(const web_server &web, const std::string &path, const json &body)
{
    return answer_of(web.client().Post(path, web.change(), body.dump(), "application/json"));
}

reply get(const web_server &web, const std::string &path) { return answer_of(web.client().Get(path, web.cookie())); }

// kvimage's last line on standard output, or its refusal on standard error
// without "Failed! ".
std::string line_of(const tool_result &r)
{
    std::string t = r.status == 0 ? r.out : r.err;
    while (!t.empty() && t.back() == '\n')
        t.pop_back();
    if (r.status == 0 && t.rfind('\n') != std::string::npos)
        t = t.substr(t.rfind('\n') + 1);
    if (t.compare(0, 8, "Failed! ") == 0)
        t = t.substr(8);
    return t;
}

std::string header(const reply &r, const std::string &key)
{
    auto it = r.headers.find(key);
    return it == r.headers.end() ? "" : it->second;
}

// The files of a test directory: cards, one needing a repair, and a single
// save of its own to import (the save with the icon).
void fill(const temp_dir &d)
{
    put(d, "demo.mcr", cardimg::demo());
    put(d, "icons.mcr", icon_card());
    put(d, "bad.mcr", cardimg::bad_checksum());
    tool_result made = kvimage({"export", "icons.mcr", "2", "one.mcs"}, d.path());
    ASSERT_EQ(made.status, 0) << made.err;
}

// Two directories holding the same files: kvweb serves `web_dir`, kvimage
// runs in `twin`.
struct kvweb_actions : ::testing::Test {
    temp_dir web_dir, twin;
    void SetUp() override
    {
        fill(web_dir);
        fill(twin);
    }
    // Runs kvimage in the twin directory.
    tool_result in_twin(const std::vector<std::string> &args) { return kvimage(args, twin.path()); }
};

} // namespace

TEST(kvweb_actions_each, change_leaves_the_file_the_kvimage_command_leaves_with_its_sentence)
{
    const struct {
        const char *what, *path;
        json body;
        std::vector<std::vector<std::string>> commands; // in the twin; the last one's line is the answer's
        const char *file;
        bool same_sentence;
    } cases[] = {
        {"import a save file", "/api/import", {{"card", "demo.mcr"}, {"save", "one.mcs"}},
         {{"import", "demo.mcr", "one.mcs"}}, "demo.mcr", true},
        {"import over deleted blocks kept", "/api/import",
         {{"card", "icons.mcr"}, {"save", "one.mcs"}, {"replace", true}, {"keep_deleted", true}},
         {{"import", "icons.mcr", "one.mcs", "--replace", "--keep-deleted"}}, "icons.mcr", true},
        {"import a save dragged from another card", "/api/import",
         {{"card", "demo.mcr"}, {"from", "icons.mcr"}, {"block", 2}},
         {{"export", "icons.mcr", "2", "dragged.mcs"}, {"import", "demo.mcr", "dragged.mcs"}}, "demo.mcr", false},
        {"delete", "/api/delete", {{"card", "demo.mcr"}, {"block", 2}}, {{"delete", "demo.mcr", "2"}}, "demo.mcr",
         true},
        {"undelete", "/api/undelete", {{"card", "demo.mcr"}, {"block", 5}}, {{"undelete", "demo.mcr", "5"}},
         "demo.mcr", true},
        {"repair", "/api/repair", {{"card", "bad.mcr"}, {"write", true}}, {{"repair", "--write", "bad.mcr"}},
         "bad.mcr", true},
        {"a new raw card", "/api/new", {{"name", "blank.mcr"}}, {{"convert", "empty.mcr", "blank.mcr"}}, "blank.mcr",
         true},
        {"a new DexDrive card by its name", "/api/new", {{"name", "blank.gme"}},
         {{"convert", "empty.mcr", "blank.gme"}}, "blank.gme", true},
        {"a new VgsM card by the format", "/api/new", {{"name", "blank.bin"}, {"format", "vgs"}},
         {{"convert", "empty.mcr", "blank.bin", "--format", "vgs"}}, "blank.bin", true},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        temp_dir served, copy; // fresh files in both
        fill(served);
        fill(copy);
        // kvmkcard's blank card, for the new cards' copys.
        tool_invocation blank;
        blank.argv = {"kvmkcard", "blank", "empty.mcr"};
        blank.dir = copy.path();
        ASSERT_EQ(run_tool(blank).status, 0);
        tool_result last;
        for (const auto &c : k.commands) {
            last = kvimage(c, copy.path());
            ASSERT_EQ(last.status, 0) << last.err;
        }
        web_server web(served.path());
        ASSERT_TRUE(web.up()) << web.line();
        const reply r = post(web, k.path, k.body);
        EXPECT_EQ(r.status, 200) << r.text;
        EXPECT_EQ(r.body["ok"], true) << r.text;
        if (k.same_sentence) {
            EXPECT_EQ(r.body["message"], line_of(last));
        }
        EXPECT_EQ(read_file(served.file(k.file)), read_file(copy.file(k.file)));
    }
}

TEST_F(kvweb_actions, the_drag_from_another_card_names_the_save_and_the_import_s_blocks)
{
    web_server web(web_dir.path());
    ASSERT_TRUE(web.up()) << web.line();
    const reply r = post(web, "/api/import", {{"card", "demo.mcr"}, {"from", "icons.mcr"}, {"block", 2}});
    ASSERT_EQ(r.status, 200) << r.text;
    EXPECT_EQ(r.body["message"], "Imported the save of block 2 of 'icons.mcr' into 'demo.mcr', block 9.");
    EXPECT_EQ(r.body["blocks"], json::array({9}));
    EXPECT_EQ(r.body["warnings"], json::array());
}

TEST_F(kvweb_actions, downloads_are_the_files_kvimage_export_and_convert_write_under_safe_names)
{
    // An export into a directory is named as a PS3 (.PSV) or a PS2 names it;
    // the download is named the same.
    const struct {
        std::string path;
        std::vector<std::string> command; // writes `out` in the twin
        std::string out, download_name;
    } cases[] = {
        {"/api/export?file=demo.mcr&block=2", {"export", "demo.mcr", "2", "mcs"}, "mcs", ""},
        {"/api/export?file=demo.mcr&block=2&format=psv", {"export", "demo.mcr", "2", "psv", "--format", "psv"}, "psv",
         ""},
        {"/api/export?file=demo.mcr&block=6&format=raw", {"export", "demo.mcr", "6", "raw", "--format", "raw"}, "raw",
         ""},
        {"/api/export?file=demo.mcr&block=1&format=mcb", {"export", "demo.mcr", "1", "mcb", "--format", "mcb"}, "mcb",
         ""},
        {"/api/convert?file=demo.mcr&format=gme", {"convert", "demo.mcr", "c.gme"}, "c.gme", "demo.gme"},
        {"/api/convert?file=icons.mcr&format=vgs", {"convert", "icons.mcr", "c.vgs"}, "c.vgs", "icons.vgs"},
        {"/api/convert?file=demo.mcr&format=vmp", {"convert", "demo.mcr", "c.vmp"}, "c.vmp", "demo.VMP"},
        {"/api/convert?file=demo.mcr&format=mcx", {"convert", "demo.mcr", "MCX.BIN"}, "MCX.BIN", "MCX.BIN"},
        {"/api/convert?file=demo.mcr&format=raw", {"convert", "demo.mcr", "c.mcr"}, "c.mcr", "demo.mcr"},
    };
    web_server web(web_dir.path());
    ASSERT_TRUE(web.up()) << web.line();
    const auto before = contents(web_dir);
    for (const auto &k : cases) {
        SCOPED_TRACE(k.path);
        std::string out = k.out, name = k.download_name;
        if (name.empty()) {
            ASSERT_EQ(mkdir(twin.file(k.out).c_str(), 0755), 0);
        }
        tool_result made = in_twin(k.command);
        if (made.status != 0 && made.err.find("libcrypto") != std::string::npos)
            continue; // a build without it writes no signed files, in kvweb neither
        ASSERT_EQ(made.status, 0) << made.err;
        if (name.empty()) {
            const std::vector<std::string> written = directory_entries(twin.file(k.out));
            ASSERT_EQ(written.size(), 1u);
            name = written[0];
            out = k.out + "/" + name;
        }
        const reply r = get(web, k.path);
        ASSERT_EQ(r.status, 200) << r.text;
        EXPECT_EQ(r.text, read_file(twin.file(out)));
        EXPECT_EQ(header(r, "Content-Disposition"), "attachment; filename=\"" + name + "\"");
        EXPECT_EQ(header(r, "Content-Type"), "application/octet-stream");
    }
    EXPECT_EQ(contents(web_dir), before); // a download changes nothing
}

TEST_F(kvweb_actions, one_card_is_its_kvimage_list_json_and_an_icon_frame_is_its_png)
{
    tool_result listed = in_twin({"list", "--json", "icons.mcr"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    json expected = json::parse(listed.out);
    expected["file"] = "icons.mcr";
    tool_result icons = in_twin({"icons", "--all", "icons.mcr", "pngs"});
    ASSERT_EQ(icons.status, 0) << icons.err;

    web_server web(web_dir.path());
    ASSERT_TRUE(web.up()) << web.line();
    reply r = get(web, "/api/card?file=icons.mcr");
    ASSERT_EQ(r.status, 200) << r.text;
    EXPECT_EQ(r.body, expected);
    r = get(web, "/api/card?file=one.mcs"); // a single save too
    ASSERT_EQ(r.status, 200) << r.text;
    EXPECT_EQ(r.body["file"], "one.mcs");
    EXPECT_EQ(get(web, "/api/card?file=none.mcr").status, 404);
    EXPECT_EQ(get(web, "/api/card?file=..%2Ficons.mcr").status, 400);

    std::string etags;
    for (int frame : {1, 2}) {
        SCOPED_TRACE(frame);
        r = get(web, "/api/icon?file=icons.mcr&block=2&frame=" + std::to_string(frame));
        ASSERT_EQ(r.status, 200) << r.text;
        EXPECT_EQ(r.text, read_file(twin.file("pngs/2-" + std::to_string(frame) + ".png")));
        EXPECT_NE(header(r, "ETag"), etags); // each frame its own validator
        etags = header(r, "ETag");
    }
    for (const char *frame : {"0", "3", "x"})
        EXPECT_EQ(get(web, std::string("/api/icon?file=icons.mcr&block=2&frame=") + frame).status, 404) << frame;
}

TEST_F(kvweb_actions, every_refusal_says_why_with_its_status_and_changes_nothing)
{
    // The sentences kvimage gives for the same refusals.
    const std::string same_name = line_of(in_twin({"import", "icons.mcr", "one.mcs"}));
    const std::string no_save = line_of(in_twin({"delete", "demo.mcr", "3"}));
    const std::string in_use = line_of(in_twin({"undelete", "demo.mcr", "1"}));
    const std::string card_not_save = line_of(in_twin({"import", "demo.mcr", "icons.mcr"}));
    const std::string no_export = line_of(in_twin({"export", "demo.mcr", "4", "x.mcs"}));
    ASSERT_THAT(same_name, StartsWith("Nothing imported, 'icons.mcr' is unchanged: "));

    temp_dir outside;
    put(outside, "theirs.mcr", cardimg::demo());
    ASSERT_EQ(symlink(outside.file("theirs.mcr").c_str(), web_dir.file("link.mcr").c_str()), 0);
    ASSERT_EQ(symlink("demo.mcr", web_dir.file("inside.mcr").c_str()), 0);
    const struct {
        const char *what, *path;
        std::string body; // JSON, or not
        int status;
        std::string message; // the whole sentence, or a part of it (prefixed "~")
    } cases[] = {
        {"a save of the same name", "/api/import", R"({"card":"icons.mcr","save":"one.mcs"})", 409, same_name},
        {"no save to delete", "/api/delete", R"({"card":"demo.mcr","block":3})", 404, no_save},
        {"undelete a save in use", "/api/undelete", R"({"card":"demo.mcr","block":1})", 409, in_use},
        {"a card given as the save", "/api/import", R"({"card":"demo.mcr","save":"icons.mcr"})", 400, card_not_save},
        {"no such save file", "/api/import", R"({"card":"demo.mcr","save":"none.mcs"})", 404, "~No file 'none.mcs'"},
        {"no save on the other card", "/api/import", R"({"card":"demo.mcr","from":"icons.mcr","block":3})", 404,
         "Nothing imported: in 'icons.mcr', block 3 is not the first block of a save."},
        {"no such card", "/api/delete", R"({"card":"none.mcr","block":1})", 404, "~'none.mcr' cannot be opened"},
        {"a single save as the card", "/api/delete", R"({"card":"one.mcs","block":1})", 400,
         "~'one.mcs' is a single save (mcs), not a card image"},
        {"a link leading out", "/api/delete", R"({"card":"link.mcr","block":1})", 400,
         "'link.mcr' is a symbolic link; only the directory's own files are changed."},
        {"a link inside", "/api/import", R"({"card":"inside.mcr","save":"one.mcs"})", 400, "~is a symbolic link"},
        {"a link as the save", "/api/import", R"({"card":"demo.mcr","save":"link.mcr"})", 404, "~No file"},
        {"a path", "/api/delete", R"({"card":"sub/demo.mcr","block":1})", 400, "~is no name of a file"},
        {"a path upwards", "/api/delete", R"({"card":"../demo.mcr","block":1})", 400, "~is no name of a file"},
        {"dot dot", "/api/undelete", R"({"card":"..","block":1})", 400, "~is no name of a file"},
        {"a hidden name", "/api/delete", R"({"card":".demo.mcr","block":1})", 400, "~is no name of a file"},
        {"an absolute path", "/api/delete", R"({"card":")" + outside.file("theirs.mcr") + R"(","block":1})", 400,
         "~is no name of a file"},
        {"no card", "/api/delete", R"({"block":1})", 400, "~give \"card\""},
        {"no block", "/api/delete", R"({"card":"demo.mcr"})", 400, "~a save block, 1..15"},
        {"block 16", "/api/delete", R"({"card":"demo.mcr","block":16})", 400, "~a save block, 1..15"},
        {"a block as text", "/api/delete", R"({"card":"demo.mcr","block":"2"})", 400, "~a save block, 1..15"},
        {"no JSON", "/api/delete", "card=demo.mcr&block=2", 400, "~no JSON object"},
        {"a flag not true or false", "/api/import", R"({"card":"demo.mcr","save":"one.mcs","replace":1})", 400,
         "~is true or false"},
        {"a repair since changed", "/api/repair", R"({"card":"bad.mcr","write":true,"changes":[]})", 409,
         "'bad.mcr' changed since its repair was shown: nothing was written. Show the repair again."},
        {"a new card of a taken name", "/api/new", R"({"name":"demo.mcr"})", 409,
         "'demo.mcr' exists already; it was left as it was."},
        {"a new card over a link", "/api/new", R"({"name":"link.mcr"})", 409, "~exists already"},
        {"a new magazine card", "/api/new", R"({"name":"x.psx","format":"psx"})", 400, "~does not write them"},
        {"a new card of no format", "/api/new", R"({"name":"x.mcr","format":"zip"})", 400, "~raw, gme, vgs"},
        {"a new card named as the reader's", "/api/new", R"({"name":"card:1B"})", 400,
         "Refused: 'card:1B' names the card in the reader; give the file another name."},
        {"nothing to undo", "/api/undo", R"({"card":"demo.mcr"})", 409, "~Nothing to undo"},
    };
    const auto before = contents(web_dir), before_outside = contents(outside);
    web_server web(web_dir.path());
    ASSERT_TRUE(web.up()) << web.line();
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        const reply r =
            answer_of(web.client().Post(k.path, web.change(), k.body, "application/json"));
        EXPECT_EQ(r.status, k.status) << r.text;
        ASSERT_TRUE(r.body.is_object()) << r.text;
        EXPECT_EQ(r.body["ok"], false);
        const std::string message = r.body["message"];
        if (k.message[0] == '~')
            EXPECT_THAT(message, HasSubstr(k.message.substr(1)));
        else
            EXPECT_EQ(message, k.message);
    }
    // Downloads refused as plain text.
    for (const auto &k : std::vector<std::pair<std::string, int>>{
             {"/api/export?file=demo.mcr&block=4", 404},
             {"/api/export?file=demo.mcr&block=2&format=zip", 400},
             {"/api/export?file=link.mcr&block=1", 404},
             {"/api/convert?file=demo.mcr&format=psx", 400},
             {"/api/convert?file=..%2Fdemo.mcr&format=raw", 400},
             {"/api/convert?file=one.mcs&format=raw", 404}}) {
        SCOPED_TRACE(k.first);
        const reply r = get(web, k.first);
        EXPECT_EQ(r.status, k.second);
        EXPECT_EQ(header(r, "Content-Disposition"), "");
    }
    EXPECT_EQ(get(web, "/api/export?file=demo.mcr&block=4").text, no_export + "\n");
    EXPECT_EQ(contents(web_dir), before);
    EXPECT_EQ(contents(outside), before_outside);
}

TEST_F(kvweb_actions, every_change_needs_the_token_in_its_header)
{
    const auto before = contents(web_dir);
    web_server web(web_dir.path());
    ASSERT_TRUE(web.up()) << web.line();
    const struct {
        const char *path;
        std::string body;
    } changes[] = {
        {"/api/import", R"({"card":"demo.mcr","save":"one.mcs"})"},
        {"/api/delete", R"({"card":"demo.mcr","block":1})"},
        {"/api/undelete", R"({"card":"demo.mcr","block":5})"},
        {"/api/repair", R"({"card":"bad.mcr","write":true})"},
        {"/api/new", R"({"name":"new.mcr"})"},
        {"/api/upload?name=new.mcr", read_file(web_dir.file("demo.mcr"))},
        {"/api/undo", R"({"card":"demo.mcr"})"},
    };
    for (const auto &k : changes) {
        SCOPED_TRACE(k.path);
        auto res = web.client().Post(k.path, web.cookie(), k.body, "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 403);
        // Nor does a GET of a change's address change anything.
        res = web.client().Get(std::string(k.path), web.cookie());
        ASSERT_TRUE(res);
        EXPECT_GE(res->status, 400);
    }
    EXPECT_EQ(contents(web_dir), before);
}

// kvweb keeps the undos of the last 64 files it changed: a long session over
// a large directory holds a bounded amount of memory, and the files changed
// last can still be put back.
TEST_F(kvweb_actions, only_the_last_64_files_changed_keep_their_undo)
{
    for (int i = 0; i <= 64; i++)
        put(web_dir, "many-" + std::to_string(100 + i) + ".mcr", cardimg::demo());
    web_server web(web_dir.path());
    ASSERT_TRUE(web.up()) << web.line();
    for (int i = 0; i <= 64; i++)
        ASSERT_EQ(post(web, "/api/delete", {{"card", "many-" + std::to_string(100 + i) + ".mcr"}, {"block", 1}}).status,
                  200);
    reply r = post(web, "/api/undo", {{"card", "many-100.mcr"}});
    EXPECT_EQ(r.status, 409);
    EXPECT_THAT(r.body["message"].get<std::string>(), HasSubstr("before the last 64 files kvweb changed"));
    EXPECT_NE(read_file(web_dir.file("many-100.mcr")), read_file(web_dir.file("demo.mcr")));
    for (int i : {1, 64}) {
        const std::string name = "many-" + std::to_string(100 + i) + ".mcr";
        r = post(web, "/api/undo", {{"card", name}});
        EXPECT_EQ(r.status, 200) << name << ": " << r.text;
        EXPECT_EQ(read_file(web_dir.file(name)), read_file(web_dir.file("demo.mcr"))) << name;
    }
}

TEST_F(kvweb_actions, undo_puts_back_the_file_before_kvweb_s_last_change_unless_another_program_changed_it)
{
    const std::string original = read_file(web_dir.file("demo.mcr"));
    web_server web(web_dir.path());
    ASSERT_TRUE(web.up()) << web.line();
    ASSERT_EQ(post(web, "/api/delete", {{"card", "demo.mcr"}, {"block", 1}}).status, 200);
    const std::string after_delete = read_file(web_dir.file("demo.mcr"));
    ASSERT_EQ(post(web, "/api/delete", {{"card", "demo.mcr"}, {"block", 2}}).status, 200);
    // The last change is undone, and only that one.
    reply r = post(web, "/api/undo", {{"card", "demo.mcr"}});
    EXPECT_EQ(r.status, 200) << r.text;
    EXPECT_EQ(r.body["message"], "Put 'demo.mcr' back as it was before kvweb's last change to it.");
    EXPECT_EQ(read_file(web_dir.file("demo.mcr")), after_delete);
    r = post(web, "/api/undo", {{"card", "demo.mcr"}});
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(read_file(web_dir.file("demo.mcr")), after_delete);

    // Per card: a change of another card leaves this one's undo.
    ASSERT_EQ(post(web, "/api/undelete", {{"card", "demo.mcr"}, {"block", 1}}).status, 200);
    ASSERT_EQ(post(web, "/api/repair", {{"card", "bad.mcr"}, {"write", true}}).status, 200);
    ASSERT_EQ(post(web, "/api/undo", {{"card", "demo.mcr"}}).status, 200);
    EXPECT_EQ(read_file(web_dir.file("demo.mcr")), after_delete);
    ASSERT_EQ(post(web, "/api/undo", {{"card", "bad.mcr"}}).status, 200);
    EXPECT_EQ(read_file(web_dir.file("bad.mcr")), read_file(twin.file("bad.mcr")));

    // Another program wrote the card since: refused, its bytes kept.
    ASSERT_EQ(post(web, "/api/undelete", {{"card", "demo.mcr"}, {"block", 1}}).status, 200);
    ASSERT_EQ(read_file(web_dir.file("demo.mcr")), original);
    tool_result other = kvimage({"delete", "demo.mcr", "6"}, web_dir.path());
    ASSERT_EQ(other.status, 0) << other.err;
    const std::string theirs = read_file(web_dir.file("demo.mcr"));
    r = post(web, "/api/undo", {{"card", "demo.mcr"}});
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body["message"], "'demo.mcr' changed since kvweb's last change to it (another program wrote it); "
                                 "nothing was undone.");
    EXPECT_EQ(read_file(web_dir.file("demo.mcr")), theirs);
}

TEST_F(kvweb_actions, an_upload_is_kept_when_it_is_a_card_or_a_save_and_replaces_a_name_only_when_confirmed)
{
    const std::string card = read_file(web_dir.file("icons.mcr"));
    const std::string save = read_file(web_dir.file("one.mcs"));
    ASSERT_EQ(chmod(web_dir.file("demo.mcr").c_str(), 0640), 0);
    web_server web(web_dir.path());
    ASSERT_TRUE(web.up()) << web.line();
    auto upload = [&](const std::string &query, const std::string &bytes) {
        return answer_of(web.client().Post("/api/upload?" + query, web.change(), bytes, "application/octet-stream"));
    };
    reply r = upload("name=copy.mcr", card);
    EXPECT_EQ(r.status, 200) << r.text;
    EXPECT_EQ(r.body["message"], "Put 'copy.mcr' into the directory: a raw card image, 131072 bytes.");
    EXPECT_EQ(read_file(web_dir.file("copy.mcr")), card);
    r = upload("name=save.mcs", save);
    EXPECT_EQ(r.status, 200) << r.text;
    EXPECT_EQ(read_file(web_dir.file("save.mcs")), save);

    const struct {
        const char *what;
        std::string query, bytes;
        int status;
        const char *message;
    } refused[] = {
        {"an existing name", "name=demo.mcr", card, 409, "'demo.mcr' exists already; it was left as it was."},
        {"neither card nor save", "name=notes.txt", "just some words", 400, "'notes.txt' is no card image: "},
        {"empty", "name=empty.mcr", "", 400, "'empty.mcr' is no card image: "},
        {"larger than any card file", "name=big.mcr", std::string(container::LARGEST_IMAGE_FILE + 1, 'x'), 413,
         "Refused: 'big.mcr' is larger than any card"},
        {"a path", "name=sub%2Fx.mcr", card, 400, "Refused: give name=NAME"},
        {"upwards", "name=..%2Fx.mcr", card, 400, "Refused: give name=NAME"},
        {"no name", "", card, 400, "Refused: give name=NAME"},
        {"the reader's name", "name=card:", card, 400, "Refused: 'card:' names the card in the reader"},
        {"onto a link, confirmed", "name=link.mcr&replace=1", card, 409, "'link.mcr' is no regular file"},
    };
    temp_dir outside;
    put(outside, "theirs.mcr", cardimg::demo());
    ASSERT_EQ(symlink(outside.file("theirs.mcr").c_str(), web_dir.file("link.mcr").c_str()), 0);
    const auto with_link = contents(web_dir);
    for (const auto &k : refused) {
        SCOPED_TRACE(k.what);
        r = upload(k.query, k.bytes);
        EXPECT_EQ(r.status, k.status) << r.text;
        EXPECT_EQ(r.body["ok"], false);
        EXPECT_THAT(r.body["message"].get<std::string>(), StartsWith(k.message));
    }
    EXPECT_EQ(upload("name=demo.mcr", card).body["exists"], true); // the page asks, then sends replace=1
    EXPECT_EQ(contents(web_dir), with_link);
    const cardimg::image demo = cardimg::demo();
    EXPECT_EQ(read_file(outside.file("theirs.mcr")), std::string(demo.begin(), demo.end()));

    // Confirmed: in place of the old file, its mode kept, undone by undo.
    const std::string old_demo = read_file(web_dir.file("demo.mcr"));
    r = upload("name=demo.mcr&replace=1", card);
    EXPECT_EQ(r.status, 200) << r.text;
    EXPECT_EQ(r.body["message"], "Replaced 'demo.mcr' with the file uploaded: a raw card image, 131072 bytes.");
    EXPECT_EQ(read_file(web_dir.file("demo.mcr")), card);
    struct stat st;
    ASSERT_EQ(stat(web_dir.file("demo.mcr").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(post(web, "/api/undo", {{"card", "demo.mcr"}}).status, 200);
    EXPECT_EQ(read_file(web_dir.file("demo.mcr")), old_demo);
}

TEST_F(kvweb_actions, a_change_refused_by_a_lock_or_a_failed_write_leaves_every_file_as_it_was)
{
    const auto before = contents(web_dir);
    const json delete_one = {{"card", "demo.mcr"}, {"block", 1}};
    {
        // Another tool holds the directory's lock (as kvsave, kvload and
        // kvimage on a card do in their directory).
        web_server web(web_dir.path());
        ASSERT_TRUE(web.up()) << web.line();
        int held = open(web_dir.path().c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_EQ(flock(held, LOCK_EX), 0);
        for (const auto &k : std::vector<std::pair<std::string, json>>{
                 {"/api/delete", delete_one},
                 {"/api/import", {{"card", "demo.mcr"}, {"save", "one.mcs"}}},
                 {"/api/new", {{"name", "new.mcr"}}}}) {
            SCOPED_TRACE(k.first);
            reply r = post(web, k.first, k.second);
            EXPECT_EQ(r.status, 423) << r.text;
            EXPECT_EQ(r.body["message"], "Another kvsave, kvload or kvimage on a card is running in '" +
                                             web_dir.path() +
                                             "' (it holds the directory's lock); nothing was changed. Try again "
                                             "once it has ended.");
        }
        EXPECT_EQ(contents(web_dir), before);
        close(held);
        // A simulated card on the file holds it.
        int card = open(web_dir.file("demo.mcr").c_str(), O_RDONLY);
        ASSERT_EQ(flock(card, LOCK_SH), 0);
        reply r = post(web, "/api/delete", delete_one);
        EXPECT_EQ(r.status, 423) << r.text;
        EXPECT_THAT(r.body["message"].get<std::string>(), HasSubstr("is in use by another program"));
        close(card);
        EXPECT_EQ(contents(web_dir), before);
        // Given back after each change: the same change now goes through.
        EXPECT_EQ(post(web, "/api/delete", delete_one).status, 200);
        ASSERT_EQ(post(web, "/api/undo", {{"card", "demo.mcr"}}).status, 200);
        EXPECT_EQ(contents(web_dir), before);

        // A read-only card: refused as kvimage refuses it.
        ASSERT_EQ(chmod(web_dir.file("demo.mcr").c_str(), 0444), 0);
        r = post(web, "/api/delete", delete_one);
        EXPECT_EQ(r.status, 409);
        EXPECT_EQ(r.body["message"],
                  "'demo.mcr' is read-only; nothing was changed. Make it writable (chmod u+w) to edit it.");
        ASSERT_EQ(chmod(web_dir.file("demo.mcr").c_str(), 0644), 0);
    }
    {
        // A write that fails as on a full disk.
        web_start limited;
        limited.file_size_limit = 4096;
        web_server web(web_dir.path(), limited);
        ASSERT_TRUE(web.up()) << web.line();
        for (const auto &k : std::vector<std::pair<std::string, json>>{
                 {"/api/delete", delete_one}, {"/api/new", {{"name", "new.mcr"}}}}) {
            SCOPED_TRACE(k.first);
            reply r = post(web, k.first, k.second);
            EXPECT_EQ(r.status, 500) << r.text;
            EXPECT_THAT(r.body["message"].get<std::string>(), StartsWith("Could not write "));
        }
        EXPECT_EQ(post(web, "/api/undo", {{"card", "demo.mcr"}}).status, 409); // nothing was changed
    }
    EXPECT_EQ(contents(web_dir), before);
    if (geteuid() != 0) {
        // A directory its user may not write in.
        ASSERT_EQ(chmod(web_dir.path().c_str(), 0555), 0);
        web_server web(web_dir.path());
        ASSERT_TRUE(web.up()) << web.line();
        reply r = post(web, "/api/delete", delete_one);
        EXPECT_EQ(r.status, 500) << r.text;
        ASSERT_EQ(chmod(web_dir.path().c_str(), 0755), 0);
        EXPECT_EQ(contents(web_dir), before);
    }
}

TEST_F(kvweb_actions, a_repair_is_shown_first_and_made_only_as_shown)
{
    web_server web(web_dir.path());
    ASSERT_TRUE(web.up()) << web.line();
    const std::string before = read_file(web_dir.file("bad.mcr"));
    reply shown = post(web, "/api/repair", {{"card", "bad.mcr"}});
    ASSERT_EQ(shown.status, 200) << shown.text;
    // kvimage repair's lines: the changes, then what makes them.
    const tool_result plan = in_twin({"repair", "bad.mcr"});
    ASSERT_EQ(plan.status, 1) << plan.err;
    EXPECT_EQ(plan.out, "Block  5: " + shown.body["changes"][0]["text"].get<std::string>() + "\n" +
                            shown.body["message"].get<std::string>() + "\n");
    ASSERT_EQ(shown.body["changes"].size(), 1u);
    EXPECT_EQ(shown.body["changes"][0]["block"], 5);
    EXPECT_EQ(read_file(web_dir.file("bad.mcr")), before); // shown, not made
    reply made = post(web, "/api/repair", {{"card", "bad.mcr"}, {"write", true}, {"changes", shown.body["changes"]}});
    EXPECT_EQ(made.status, 200) << made.text;
    EXPECT_EQ(made.body["message"], "Repaired 'bad.mcr': 1 change made.");
    ASSERT_EQ(in_twin({"repair", "--write", "bad.mcr"}).status, 0);
    EXPECT_EQ(read_file(web_dir.file("bad.mcr")), read_file(twin.file("bad.mcr")));
    // Nothing left to repair: nothing written, nothing to undo but the repair.
    reply again = post(web, "/api/repair", {{"card", "bad.mcr"}, {"write", true}});
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body["message"], "Nothing to repair.");
    EXPECT_EQ(post(web, "/api/undo", {{"card", "bad.mcr"}}).status, 200);
    EXPECT_EQ(read_file(web_dir.file("bad.mcr")), before);
}

TEST_F(kvweb_actions, the_card_in_the_reader_is_changed_as_kvimage_changes_card_and_its_saves_dragged_off_it)
{
    // The card in a simulated serial reader, kvweb's and the twin's each its own.
    temp_dir cards, work;
    const cardimg::image demo = cardimg::demo();
    const struct {
        const char *what, *path;
        json body;
        std::vector<std::string> command; // kvimage in the twin, on its card: (empty: none)
        const char *file;                 // besides the card, the file that must end alike (or none)
        bool needs_repair = false;        // the card in the reader: one needing a repair, else the demo card
    } cases[] = {
        {"import onto the card", "/api/import", {{"card", "card:"}, {"save", "one.mcs"}},
         {"import", "card:", "one.mcs"}, nullptr},
        {"delete on the card", "/api/delete", {{"card", "card:"}, {"block", 2}}, {"delete", "card:", "2"}, nullptr},
        {"undelete on the card", "/api/undelete", {{"card", "card:"}, {"block", 5}}, {"undelete", "card:", "5"},
         nullptr},
        {"a save dragged off the card", "/api/import", {{"card", "icons.mcr"}, {"from", "card:"}, {"block", 6}},
         {"export", "card:", "6", "six.mcs"}, "icons.mcr"},
        {"a repair of the card", "/api/repair", {{"card", "card:"}, {"write", true}}, {"repair", "--write", "card:"},
         nullptr, true},
    };
    const cardimg::image bad = cardimg::bad_checksum();
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        put(cards, "web.mcr", k.needs_repair ? bad : demo);
        put(cards, "twin.mcr", k.needs_repair ? bad : demo);
        tool_invocation inv;
        inv.argv = {"kvimage"};
        inv.argv.insert(inv.argv.end(), k.command.begin(), k.command.end());
        inv.dir = twin.path();
        inv.env = {"LC_ALL=C", "KORVANE_PORT=serial-sim:card=" + cards.file("twin.mcr")};
        const tool_result done = run_tool(inv);
        ASSERT_EQ(done.status, 0) << done.err;
        if (k.file) {
            tool_result imported = in_twin({"import", k.file, "six.mcs"});
            ASSERT_EQ(imported.status, 0) << imported.err;
        }
        web_server web(web_dir.path(), web_start{{}, {"KORVANE_PORT=serial-sim:card=" + cards.file("web.mcr")}, work.path()});
        ASSERT_TRUE(web.up()) << web.line();
        const reply r = post(web, k.path, k.body);
        ASSERT_EQ(r.status, 200) << r.text;
        EXPECT_EQ(read_file(cards.file("web.mcr")), read_file(cards.file("twin.mcr")));
        if (k.file) {
            EXPECT_EQ(read_file(web_dir.file(k.file)), read_file(twin.file(k.file)));
            EXPECT_EQ(r.body["message"], "Imported the save of block 6 of 'card:' into 'icons.mcr', blocks 1, 3.");
            continue;
        }
        EXPECT_EQ(r.body["message"], line_of(done));
        // The frames it replaced are kept in DIR, named in the answer.
        const std::string backup = r.body["backup"];
        EXPECT_THAT(backup, StartsWith("kvimage-backup-"));
        EXPECT_FALSE(read_file(web_dir.file(backup)).empty());
        EXPECT_THAT(r.body["note"].get<std::string>(), HasSubstr(backup));
        EXPECT_EQ(post(web, "/api/undo", {{"card", "card:"}}).status, 409);
        ASSERT_EQ(unlink(web_dir.file(backup).c_str()), 0);
    }

    // A download from the card: kvimage export's file.
    put(cards, "web.mcr", demo);
    web_server web(web_dir.path(), web_start{{}, {"KORVANE_PORT=serial-sim:card=" + cards.file("web.mcr")}, work.path()});
    ASSERT_TRUE(web.up()) << web.line();
    const reply r = get(web, "/api/export?file=card:&block=2");
    ASSERT_EQ(r.status, 200) << r.text;
    tool_result exported = in_twin({"export", "demo.mcr", "2", "two.mcs"});
    ASSERT_EQ(exported.status, 0) << exported.err;
    EXPECT_EQ(r.text, read_file(twin.file("two.mcs")));
    // Its listing, and the refusals with the rules' sentences.
    const reply listed = get(web, "/api/card?file=card:");
    ASSERT_EQ(listed.status, 200) << listed.text;
    EXPECT_EQ(listed.body["file"], "card:");
    const reply plan = post(web, "/api/repair", {{"card", "card:"}});
    EXPECT_EQ(plan.status, 200) << plan.text;
    EXPECT_EQ(plan.body["message"], line_of(in_twin({"repair", "demo.mcr"})));
    reply refused = post(web, "/api/delete", {{"card", "card:"}, {"block", 3}});
    EXPECT_EQ(refused.status, 404);
    EXPECT_EQ(refused.body["message"], "Nothing deleted, 'card:' is unchanged: block 3 is not the first block of a "
                                       "save in use.");
    refused = post(web, "/api/import", {{"card", "card:"}, {"from", "card:"}, {"block", 1}});
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.body["same_name"], true);
    EXPECT_EQ(read_file(cards.file("web.mcr")), std::string(demo.begin(), demo.end()));
}

TEST_F(kvweb_actions, changes_sent_at_once_are_made_one_after_the_other)
{
    // Four deletes on one card at the same moment, each on a connection of
    // its own: each reads the card as the one before left it.
    const std::vector<int> saves = {1, 2, 6, 8};
    for (int b : saves) {
        tool_result done = in_twin({"delete", "demo.mcr", std::to_string(b)});
        ASSERT_EQ(done.status, 0) << done.err;
    }
    web_server web(web_dir.path());
    ASSERT_TRUE(web.up()) << web.line();
    std::vector<int> statuses(saves.size(), 0);
    std::vector<std::thread> senders;
    for (std::size_t i = 0; i < saves.size(); i++)
        senders.emplace_back([&, i] {
            statuses[i] = post(web, "/api/delete", {{"card", "demo.mcr"}, {"block", saves[i]}}).status;
        });
    for (std::thread &t : senders)
        t.join();
    EXPECT_EQ(statuses, std::vector<int>(saves.size(), 200));
    EXPECT_TRUE(read_file(web_dir.file("demo.mcr")) == read_file(twin.file("demo.mcr")))
        << "a change was lost: the card is not kvimage's after all four deletes";
}
