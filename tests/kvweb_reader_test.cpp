// kvweb's card in the reader end to end: the real server started with
// KORVANE_PORT naming a simulated adapter or reader, its jobs followed as
// server-sent events, and what they leave compared with what kvsave and
// kvload leave.
#include "card_image.h"
#include "run_tool.h"
#include "web_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <regex>
#include <string>
#include <sys/stat.h>
#include <vector>

using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

std::string text(const cardimg::image &img) { return std::string(img.begin(), img.end()); }

// kvweb serving `dir`, started in `cwd` (where korvane.cfg is read) with
// KORVANE_PORT=`port` (empty: none named), and its reader API in JSON.
class reader_server : public web_server {
public:
    reader_server(const std::string &cwd, const std::string &dir, const std::string &port)
        : web_server(dir, web_start{{}, {"KORVANE_PORT=" + port}, cwd})
    {
    }
    std::string errors() const { return err(); }

    // {status, the answer's JSON}
    std::pair<int, json> get(const std::string &path) const
    {
        auto r = client().Get(path.c_str(), cookie());
        if (!r)
            return {0, json()};
        return {r->status, json::parse(r->body, nullptr, false)};
    }
    std::pair<int, json> post(const std::string &path, const json &body) const
    {
        auto r = client().Post(path.c_str(), change(), body.dump(), "application/json");
        if (!r)
            return {0, json()};
        return {r->status, json::parse(r->body, nullptr, false)};
    }
    // The events of a job until its end: {name, data} each.
    std::vector<std::pair<std::string, json>> events(int job) const
    {
        std::vector<std::pair<std::string, json>> got;
        auto r = client().Get(("/api/events?job=" + std::to_string(job)).c_str(), cookie());
        if (!r || r->status != 200)
            return got;
        std::string name;
        std::size_t at = 0;
        const std::string &b = r->body;
        while (at < b.size()) {
            std::size_t end = b.find('\n', at);
            if (end == std::string::npos)
                end = b.size();
            std::string line = b.substr(at, end - at);
            if (line.rfind("event: ", 0) == 0)
                name = line.substr(7);
            else if (line.rfind("data: ", 0) == 0)
                got.emplace_back(name, json::parse(line.substr(6), nullptr, false));
            at = end + 1;
        }
        return got;
    }
    // Starts a job and follows it: its end event's data (null when none came).
    json run_job(const std::string &path, const json &body, std::vector<json> *progress = nullptr) const
    {
        auto [status, started] = post(path, body);
        EXPECT_EQ(status, 200) << started.dump();
        if (status != 200)
            return json();
        json end;
        for (auto &[name, data] : events(started["job"].get<int>())) {
            if (name == "progress" && progress)
                progress->push_back(data);
            if (name == "end")
                end = data;
        }
        return end;
    }
};

// A reader back end for the table: KORVANE_PORT for a card at PATH (and
// card options behind it), and whether korvane.cfg must name the bus.
struct reader_kind {
    const char *name;
    const char *prefix; // KORVANE_PORT = prefix + PATH + options
    bool on_the_bus;
};

std::ostream &operator<<(std::ostream &o, const reader_kind &k) { return o << k.name; }

const reader_kind readers[] = {
    {"adapter", "sim:card@1A=", true},
    // Generous waits for the simulated serial reader's board, which starts
    // slowly on a loaded machine (the faults below answer, none times out).
    {"serial", "serial-sim:timeout=10000,ready=10000,card=", false},
    {"ps3mca", "ps3mca-sim:card=", false},
};

// The server's working directory holds korvane.cfg (when the back end is
// on the bus) and the simulated card; DIR is a folder of it with a card file.
struct reader_dir {
    temp_dir work;
    std::string dir = work.file("cards");
    std::string card = work.file("in-reader.mcr");
    cardimg::image demo = cardimg::demo();
    cardimg::image other = cardimg::lister_demo();

    void lay_out(bool on_the_bus)
    {
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        ASSERT_TRUE(cardimg::write_file(card, demo));
        ASSERT_TRUE(cardimg::write_file(dir + "/other.mcr", other));
        if (on_the_bus)
            write_file(work.file("korvane.cfg"), "lpt = 1\ncon = 1\n");
    }
};

struct kvweb_reader : ::testing::TestWithParam<reader_kind>, reader_dir {
    void SetUp() override { lay_out(GetParam().on_the_bus); }
    std::string port(const std::string &options = "") const { return GetParam().prefix + card + options; }

    // kvsave or kvload in the working directory on the same reader.
    tool_result tool(const std::vector<std::string> &argv, const std::string &options = "") const
    {
        tool_invocation inv;
        inv.argv = argv;
        inv.env = {"KORVANE_PORT=" + port(options)};
        inv.dir = work.path();
        return run_tool(inv);
    }
};

// The progress of a job: never backwards, ending where its total is.
void expect_progress_reaches_total(const std::vector<json> &progress)
{
    ASSERT_FALSE(progress.empty());
    int last = -1;
    for (const json &p : progress) {
        EXPECT_GE(p["done"].get<int>(), last) << p.dump();
        EXPECT_LE(p["done"].get<int>(), p["total"].get<int>()) << p.dump();
        last = p["done"].get<int>();
    }
    EXPECT_EQ(progress.back()["done"], progress.back()["total"]);
    EXPECT_GE(progress.back()["total"].get<int>(), 1024);
}

TEST_P(kvweb_reader, reads_the_card_into_dir_as_kvsave_dumps_it)
{
    reader_server web(work.path(), dir, port());
    ASSERT_TRUE(web.up());
    auto [status, about] = web.get("/api/reader");
    EXPECT_EQ(status, 200);
    EXPECT_EQ(about["configured"], true);
    EXPECT_EQ(about["busy"], false);

    for (const char *name : {"dump.mcr", "dump.gme"}) {
        SCOPED_TRACE(name);
        std::vector<json> progress;
        json end = web.run_job("/api/reader/read", {{"name", name}}, &progress);
        EXPECT_EQ(end["ok"], true) << end.dump();
        EXPECT_THAT(end["message"].get<std::string>(), HasSubstr(name));
        expect_progress_reaches_total(progress);
        EXPECT_EQ(progress.back()["total"], 1024);

        const std::string kvsaved = std::string("kvsave-") + name;
        tool_result saved = tool({"kvsave", kvsaved});
        ASSERT_EQ(saved.status, 0) << saved.out;
        EXPECT_EQ(read_file(dir + "/" + name), read_file(work.file(kvsaved)));
    }
    EXPECT_EQ(read_file(dir + "/dump.mcr"), text(demo));

    // An existing name is kept unless the request says to replace it.
    write_file(dir + "/dump.mcr", "mine");
    auto [refused, why] = web.post("/api/reader/read", {{"name", "dump.mcr"}});
    EXPECT_EQ(refused, 409);
    EXPECT_EQ(why["exists"], true);
    EXPECT_EQ(read_file(dir + "/dump.mcr"), "mine");
    EXPECT_EQ(web.run_job("/api/reader/read", {{"name", "dump.mcr"}, {"replace", true}})["ok"], true);
    EXPECT_EQ(read_file(dir + "/dump.mcr"), text(demo));
    EXPECT_EQ(web.stop(), 0);
}

TEST_P(kvweb_reader, writes_a_file_to_the_card_after_a_backup_in_dir)
{
    reader_server web(work.path(), dir, port());
    ASSERT_TRUE(web.up());
    auto [looked, look] = web.post("/api/reader/look", {{"file", "other.mcr"}});
    ASSERT_EQ(looked, 200) << look.dump();
    EXPECT_THAT(look["text"].get<std::string>(), StartsWith("The card holds now:\n  Block  1: 'MEMORY CARD DEMO'"));
    EXPECT_THAT(look["text"].get<std::string>(), HasSubstr("'other.mcr' holds:\n"));
    EXPECT_GT(look["differ"].get<int>(), 0);
    EXPECT_EQ(read_file(card), text(demo)) << "the look wrote to the card";

    // No write without the confirmation.
    auto [unconfirmed, no] = web.post("/api/reader/write", {{"file", "other.mcr"}});
    EXPECT_EQ(unconfirmed, 400);
    EXPECT_EQ(no["ok"], false);

    std::vector<json> progress;
    json end = web.run_job("/api/reader/write", {{"file", "other.mcr"}, {"confirm", true}}, &progress);
    ASSERT_EQ(end["ok"], true) << end.dump();
    expect_progress_reaches_total(progress);
    std::smatch m;
    const std::string message = end["message"];
    ASSERT_TRUE(std::regex_search(message, m, std::regex("'(kvload-backup-[0-9]{8}-[0-9]{6}\\.mcr)'"))) << message;
    EXPECT_EQ(read_file(dir + "/" + std::string(m[1])), text(demo)) << "the backup is the card as it was";
    EXPECT_FALSE(file_exists(work.file(m[1]))) << "the backup belongs in DIR";
    EXPECT_EQ(read_file(dir + "/other.mcr"), text(other));
    tool_result saved = tool({"kvsave", "after.mcr"});
    ASSERT_EQ(saved.status, 0) << saved.out;
    EXPECT_EQ(read_file(work.file("after.mcr")), text(other));

    // Again: nothing differs, nothing is written.
    json again = web.run_job("/api/reader/write", {{"file", "other.mcr"}, {"confirm", true}});
    EXPECT_EQ(again["ok"], true);
    EXPECT_THAT(again["message"].get<std::string>(), HasSubstr("already: nothing to write"));
}

INSTANTIATE_TEST_SUITE_P(reader, kvweb_reader, ::testing::ValuesIn(readers),
                         [](const auto &row) { return std::string(row.param.name); });

// Faults of the simulated card during a write: the job ends with kvload's
// own sentence, the file is untouched, the backup (when one was made) holds
// the card as it was, and the card holds what that sentence says.
struct write_fault {
    const char *name;
    const char *options;  // the card's fault options
    const char *sentence; // in both kvload's output and the job's message
    bool backup_made;
    int first_old_frame;  // card frames from here on hold the old card (-1: all of them new or unknown)
    int new_frames_below; // card frames below this hold the file
};

std::ostream &operator<<(std::ostream &o, const write_fault &f) { return o << f.name; }

const write_fault write_faults[] = {
    {"backup_read_fails", ",fail-read=600", "Nothing was written; the card and 'other.mcr' are as they were.", false,
     0, 0},
    {"write_fails_in_block_3", ",fail-write=192",
     "The card now holds 'other.mcr' in blocks 0-2; frame 192 (frame 0 of block 3) may hold either", true, 193, 192},
    {"read_back_fails", ",fail-read-written=200",
     "The card could not be read back, so the restore is not proven: every frame that differed was written.", true,
     -1, 200},
};

struct kvweb_write_fault : ::testing::TestWithParam<write_fault>, reader_dir {
    void SetUp() override { lay_out(true); }
};

TEST_P(kvweb_write_fault, ends_in_kvload_s_sentence_and_loses_nothing)
{
    const write_fault &f = GetParam();
    json end;
    {
        reader_server web(work.path(), dir, "sim:card@1A=" + card + f.options);
        ASSERT_TRUE(web.up());
        end = web.run_job("/api/reader/write", {{"file", "other.mcr"}, {"confirm", true}});
        EXPECT_EQ(web.stop(), 0);
    }
    ASSERT_EQ(end["ok"], false) << end.dump();
    const std::string message = end["message"];
    EXPECT_THAT(message, HasSubstr(f.sentence));
    EXPECT_EQ(read_file(dir + "/other.mcr"), text(other)) << "the file is kept";

    std::vector<std::string> backups;
    for (const std::string &name : directory_entries(dir))
        if (name.rfind("kvload-backup-", 0) == 0)
            backups.push_back(name);
    if (f.backup_made) {
        ASSERT_EQ(backups.size(), 1u);
        EXPECT_EQ(read_file(dir + "/" + backups[0]), text(demo));
        EXPECT_THAT(message, HasSubstr("the card as it was is in '" + backups[0] + "'"));
    } else {
        EXPECT_TRUE(backups.empty());
    }
    const std::string now = read_file(card);
    ASSERT_EQ(now.size(), demo.size());
    const std::size_t frame = 128;
    const std::size_t new_below = static_cast<std::size_t>(f.new_frames_below) * frame;
    EXPECT_EQ(now.substr(0, new_below), text(other).substr(0, new_below));
    if (f.first_old_frame >= 0) {
        const std::size_t old_from = static_cast<std::size_t>(f.first_old_frame) * frame;
        EXPECT_EQ(now.substr(old_from), text(demo).substr(old_from));
    }

    // kvload, the same fault on the same card, ends in the same sentence.
    ASSERT_TRUE(cardimg::write_file(card, demo));
    write_file(work.file("other.mcr"), text(other));
    tool_invocation inv = on_sim("kvload", std::string("card@1A=") + card + f.options, work.path());
    inv.argv.insert(inv.argv.end(), {"--yes", "other.mcr"});
    tool_result loaded = run_tool(inv);
    EXPECT_EQ(loaded.status, 1);
    EXPECT_THAT(loaded.out, HasSubstr(f.sentence));
}

INSTANTIATE_TEST_SUITE_P(card, kvweb_write_fault, ::testing::ValuesIn(write_faults),
                         [](const auto &row) { return std::string(row.param.name); });

struct kvweb_reader_refusals : ::testing::Test, reader_dir {
    void SetUp() override { lay_out(false); }
};

TEST_F(kvweb_reader_refusals, a_dump_that_fails_keeps_nothing_and_says_what_kvsave_says)
{
    write_file(work.file("korvane.cfg"), "lpt = 1\ncon = 1\n");
    write_file(dir + "/dump.mcr", "earlier");
    reader_server web(work.path(), dir, "sim:card@1A=" + card + ",fail-read=450");
    ASSERT_TRUE(web.up());
    json end = web.run_job("/api/reader/read", {{"name", "dump.mcr"}, {"replace", true}});
    EXPECT_EQ(end["ok"], false);
    EXPECT_THAT(end["message"].get<std::string>(), HasSubstr("Failed! Error reading block 7 from Memory Card."));
    EXPECT_THAT(end["message"].get<std::string>(), HasSubstr("The card stopped answering at frame 450 (block 7)"));
    EXPECT_EQ(read_file(dir + "/dump.mcr"), "earlier");
    EXPECT_EQ(directory_entries(dir), (std::vector<std::string>{"dump.mcr", "other.mcr"})) << "no scratch file left";
}

TEST_F(kvweb_reader_refusals, with_no_port_named_files_are_served_and_the_panel_says_how_to_name_one)
{
    reader_server web(work.path(), dir, "");
    ASSERT_TRUE(web.up());
    auto [status, about] = web.get("/api/reader");
    EXPECT_EQ(status, 200);
    EXPECT_EQ(about["configured"], false);
    EXPECT_THAT(about["message"].get<std::string>(), HasSubstr("KORVANE_PORT"));
    EXPECT_THAT(about["message"].get<std::string>(), HasSubstr("korvane.cfg"));
    for (const char *path : {"/api/reader/read", "/api/reader/look", "/api/reader/write"}) {
        auto [refused, why] = web.post(path, {{"name", "x.mcr"}, {"file", "other.mcr"}, {"confirm", true}});
        EXPECT_EQ(refused, 409) << path;
        EXPECT_EQ(why["configured"], false) << path;
    }
    EXPECT_EQ(web.get("/api/cards").first, 200);
    EXPECT_FALSE(file_exists(work.file("korvane.cfg"))) << "kvweb writes no settings file";
    EXPECT_FALSE(file_exists(dir + "/x.mcr"));

    // A KORVANE_PORT that names no back end: the same, with its sentence.
    reader_server wrong(work.path(), dir, "nosuch:x");
    ASSERT_TRUE(wrong.up());
    auto [status2, about2] = wrong.get("/api/reader");
    EXPECT_EQ(about2["configured"], false);
    EXPECT_THAT(about2["message"].get<std::string>(), HasSubstr("names no port back end"));
}

TEST_F(kvweb_reader_refusals, one_job_at_a_time_and_ctrl_c_stops_a_write_before_anything_is_lost)
{
    // The serial reader's firmware model takes half a minute for a card:
    // long enough to be caught at work.
    reader_server web(work.path(), dir, "serial-sim:timeout=10000,ready=10000,card=" + card + ",model=1");
    ASSERT_TRUE(web.up());
    auto [status, started] = web.post("/api/reader/write", {{"file", "other.mcr"}, {"confirm", true}});
    ASSERT_EQ(status, 200) << started.dump();
    auto [busy, why] = web.post("/api/reader/read", {{"name", "x.mcr"}});
    EXPECT_EQ(busy, 409);
    EXPECT_EQ(why["busy"], true);
    EXPECT_EQ(web.post("/api/reader/look", {{"file", "other.mcr"}}).first, 409);
    EXPECT_EQ(web.get("/api/reader").second["busy"], true);

    // Ctrl-C: the job stops at its next safe point (still reading the card
    // for the backup), kvweb ends, and the card is as it was.
    EXPECT_EQ(web.stop(), 0);
    EXPECT_THAT(web.errors(), HasSubstr("Stopped before anything was written."));
    EXPECT_EQ(read_file(card), text(demo));
    EXPECT_FALSE(file_exists(dir + "/x.mcr"));
}

TEST_F(kvweb_reader_refusals, events_of_no_job_are_refused)
{
    reader_server web(work.path(), dir, "serial-sim:timeout=10000,ready=10000,card=" + card);
    ASSERT_TRUE(web.up());
    auto r = web.client().Get("/api/events?job=99", {{"Cookie", "kvweb_token=x"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403) << "the token is needed";
    EXPECT_TRUE(web.events(99).empty());
}

} // namespace

namespace {

// The card in the reader shown as a file is: its listing is kvimage's of
// card:, its icons and block states those of the same card as a file.
TEST_P(kvweb_reader, shows_the_card_in_the_reader_as_kvimage_lists_card)
{
    ASSERT_TRUE(cardimg::write_file(dir + "/same.mcr", demo));
    reader_server web(work.path(), dir, port());
    ASSERT_TRUE(web.up());
    auto [status, listing] = web.get("/api/reader/card");
    ASSERT_EQ(status, 200) << listing.dump();
    EXPECT_EQ(listing["file"], "card:");

    tool_result listed = tool({"kvimage", "list", "--json", "card:"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    json expected = json::parse(listed.out, nullptr, false);
    if (expected.is_array() && expected.size() == 1)
        expected = expected[0];
    expected["file"] = "card:";
    EXPECT_EQ(listing, expected);

    auto icon = [&web](const std::string &file) {
        auto r = web.client().Get(("/api/icon?file=" + file + "&block=1").c_str(), web.cookie());
        return r && r->status == 200 ? r->body : std::string("(none)");
    };
    EXPECT_NE(icon("card:"), "(none)");
    EXPECT_EQ(icon("card:"), icon("same.mcr"));
    EXPECT_EQ(web.get("/api/blocks?file=card:").second, web.get("/api/blocks?file=same.mcr").second);
}

} // namespace

namespace {

// kvimage in the working directory, off the card.
tool_result kvimage_in(const std::string &dir, const std::vector<std::string> &args)
{
    tool_invocation inv;
    inv.argv = {"kvimage"};
    inv.argv.insert(inv.argv.end(), args.begin(), args.end());
    inv.dir = dir;
    return run_tool(inv);
}

// The per-save actions on "card:" do to the card what kvimage does to the
// same card as a file, keep the frames they replace in DIR, and export what
// kvimage exports.
TEST_P(kvweb_reader, changes_the_card_in_the_reader_as_kvimage_changes_a_file)
{
    // The same card as a file, and a save of another card to import.
    write_file(work.file("copy.mcr"), text(demo));
    write_file(work.file("lister.mcr"), text(other));
    ASSERT_EQ(kvimage_in(work.path(), {"export", "lister.mcr", "1", "cards/one.mcs"}).status, 0);
    ASSERT_EQ(kvimage_in(work.path(), {"export", "copy.mcr", "6", "six.mcs"}).status, 0);

    reader_server web(work.path(), dir, port());
    ASSERT_TRUE(web.up());

    auto exported = web.client().Get("/api/export?file=card:&block=6&format=mcs", web.cookie());
    ASSERT_TRUE(exported);
    EXPECT_EQ(exported->status, 200);
    EXPECT_EQ(exported->body, read_file(work.file("six.mcs")));

    struct step {
        const char *path;
        json body;
        std::vector<std::string> kvimage;
    } steps[] = {
        {"/api/delete", {{"card", "card:"}, {"block", 2}}, {"delete", "copy.mcr", "2"}},
        {"/api/import", {{"card", "card:"}, {"save", "one.mcs"}}, {"import", "copy.mcr", "cards/one.mcs"}},
        {"/api/undelete", {{"card", "card:"}, {"block", 1}}, {"undelete", "copy.mcr", "1"}},
        {"/api/delete", {{"card", "card:"}, {"block", 1}}, {"delete", "copy.mcr", "1"}},
        {"/api/undelete", {{"card", "card:"}, {"block", 1}}, {"undelete", "copy.mcr", "1"}},
    };
    for (const step &st : steps) {
        SCOPED_TRACE(st.body.dump());
        tool_result by_kvimage = kvimage_in(work.path(), st.kvimage);
        auto [status, answer] = web.post(st.path, st.body);
        // The same sentence, of card: instead of the file's name.
        std::string said = by_kvimage.status == 0 ? by_kvimage.out : by_kvimage.err;
        said = std::regex_replace(said.substr(0, said.find('\n')), std::regex("copy\\.mcr"), "card:");
        said = std::regex_replace(said, std::regex("^Failed! "), "");
        said = std::regex_replace(said, std::regex("cards/one\\.mcs"), "one.mcs");
        EXPECT_EQ(status == 200, by_kvimage.status == 0) << answer.dump() << by_kvimage.err;
        EXPECT_THAT(answer["message"].get<std::string>(), StartsWith(said));
        const std::string on_card = read_file(card), in_file = read_file(work.file("copy.mcr"));
        std::string differing;
        for (std::size_t f = 0; f * 128 < on_card.size() && f * 128 < in_file.size(); f++)
            if (on_card.compare(f * 128, 128, in_file, f * 128, 128) != 0)
                differing += " " + std::to_string(f);
        EXPECT_EQ(on_card.size(), in_file.size());
        EXPECT_EQ(differing, "") << "frames of the card that differ from kvimage's file; " << st.path;
    }
    // A save dragged off the card onto a card file: what kvimage imports of
    // the same save.
    write_file(dir + "/blank.mcr", text(cardimg::formatted()));
    write_file(work.file("blank.mcr"), text(cardimg::formatted()));
    ASSERT_EQ(kvimage_in(work.path(), {"import", "blank.mcr", "six.mcs"}).status, 0);
    auto [dragged, answer] = web.post("/api/import", {{"card", "blank.mcr"}, {"from", "card:"}, {"block", 6}});
    EXPECT_EQ(dragged, 200) << answer.dump();
    EXPECT_TRUE(read_file(dir + "/blank.mcr") == read_file(work.file("blank.mcr")));

    int frames_files = 0;
    for (const std::string &name : directory_entries(dir))
        frames_files += name.rfind("kvimage-backup-", 0) == 0 ? 1 : 0;
    EXPECT_GE(frames_files, 1) << "the frames replaced are kept in DIR";
    EXPECT_FALSE(file_exists(work.file("cards/one.mcs.frames")));
}

} // namespace

namespace {

// The link is opened for each job: a reader that cannot be opened at one
// job (here the simulated card's image is not there, as a reader unplugged)
// is opened anew at the next, without a new start of kvweb; and between
// jobs kvsave has the card to itself.
TEST_F(kvweb_reader_refusals, the_reader_is_opened_for_each_job_and_let_go_after_it)
{
    const std::string later = work.file("plugged-in-later.mcr");
    reader_server web(work.path(), dir, "serial-sim:timeout=10000,ready=10000,card=" + later);
    ASSERT_TRUE(web.up());
    EXPECT_EQ(web.get("/api/reader").second["configured"], true);
    json first = web.run_job("/api/reader/read", {{"name", "dump.mcr"}});
    EXPECT_EQ(first["ok"], false) << first.dump();
    EXPECT_THAT(first["message"].get<std::string>(), StartsWith("Error! "));
    EXPECT_FALSE(file_exists(dir + "/dump.mcr"));

    ASSERT_TRUE(cardimg::write_file(later, demo));
    json second = web.run_job("/api/reader/read", {{"name", "dump.mcr"}});
    EXPECT_EQ(second["ok"], true) << second.dump();
    EXPECT_EQ(read_file(dir + "/dump.mcr"), text(demo));

    tool_invocation inv;
    inv.argv = {"kvsave", "beside.mcr"};
    inv.env = {"KORVANE_PORT=serial-sim:timeout=10000,ready=10000,card=" + later};
    inv.dir = work.path();
    tool_result saved = run_tool(inv);
    EXPECT_EQ(saved.status, 0) << saved.out;
    EXPECT_EQ(read_file(work.file("beside.mcr")), text(demo));
}

} // namespace
