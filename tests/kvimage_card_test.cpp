// kvimage on card: end to end, on the simulated adapter and the simulated
// readers (the serial reader, the PS3 adaptor, the DexDrive): each command on the card prints what it prints for a dump of
// that card and leaves the card as it leaves the dump, byte for byte;
// it reads only the frames it needs (the simulated card's log of frames
// asked for), writes only those that change, data before directory, and
// a failed change leaves every save and a backup that undoes it.
#include "card_image.h"
#include "card_view.h"
#include "run_tool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <dirent.h>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using ::testing::HasSubstr;

namespace {

using cardimg::image;
using bytes = std::vector<uint8_t>;

std::string text(const bytes &b) { return std::string(b.begin(), b.end()); }
bytes bytes_of(const std::string &s) { return bytes(s.begin(), s.end()); }

// How the card is reached.
struct place {
    const char *name;
    // KORVANE_PORT for a card backed by PATH with the card options OPTIONS.
    std::string (*port)(const std::string &path, const std::string &options);
    std::vector<std::string> bus; // the bus options the run needs
    // The reads the reader makes of a frame before it writes it (the
    // DexDrive compares, to answer WRITE_SAME), beside the tool's own.
    int reads_per_write = 0;
};

const place ADAPTER{"adapter",
                    [](const std::string &path, const std::string &options) {
                        return "sim:card@1A=" + path + options;
                    },
                    {"-lpt", "1", "-con", "1"}};
const place READER{"reader",
                   [](const std::string &path, const std::string &options) {
                       return "serial-sim:card=" + path + ",timeout=10000,ready=10000" + options;
                   },
                   {}};
const place PS3MCA{"ps3mca",
                   [](const std::string &path, const std::string &options) {
                       return "ps3mca-sim:card=" + path + options;
                   },
                   {}};
const place DEXDRIVE{"dexdrive",
                     [](const std::string &path, const std::string &options) {
                         return "dexdrive-sim:card=" + path + ",timeout=10000,ready=10000" + options;
                     },
                     {},
                     1};

struct frames_log {
    std::vector<int> reads, writes; // in the order asked
    std::set<int> read_set() const { return std::set<int>(reads.begin(), reads.end()); }
};

frames_log parse_log(const std::string &log)
{
    frames_log out;
    std::istringstream in(log);
    std::string what;
    int frame = 0;
    while (in >> what >> frame)
        (what == "read" ? out.reads : out.writes).push_back(frame);
    return out;
}

struct kvimage_card_test : ::testing::TestWithParam<const place *> {
    temp_dir dir;

    tool_result run_file(std::vector<std::string> args)
    {
        tool_invocation inv;
        inv.argv = {"kvimage"};
        inv.argv.insert(inv.argv.end(), args.begin(), args.end());
        inv.env = {"LC_ALL=C"};
        inv.dir = dir.path();
        return run_tool(inv);
    }
    // kvimage ARGS on the card backed by card.mcr; the frames it asked
    // for in `log`.
    tool_result run_card(std::vector<std::string> args, frames_log *log = nullptr, const std::string &options = "",
                         const std::string &input = "")
    {
        const std::string log_path = dir.file("frames.log");
        ::unlink(log_path.c_str());
        tool_invocation inv;
        inv.argv = {"kvimage"};
        inv.argv.insert(inv.argv.end(), args.begin(), args.end());
        inv.argv.insert(inv.argv.end(), GetParam()->bus.begin(), GetParam()->bus.end());
        inv.env = {"LC_ALL=C", "KORVANE_PORT=" + GetParam()->port(dir.file("card.mcr"),
                                                                   ",frames-log=" + log_path + options)};
        inv.dir = dir.path();
        inv.input = input;
        tool_result r = run_tool(inv);
        if (log)
            *log = parse_log(file_exists(log_path) ? read_file(log_path) : "");
        return r;
    }
    void put(const std::string &name, const bytes &content) { write_file(dir.file(name), text(content)); }
    bytes get(const std::string &name) { return bytes_of(read_file(dir.file(name))); }
    std::vector<std::string> backups()
    {
        std::vector<std::string> names;
        DIR *d = opendir(dir.path().c_str());
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n.rfind("kvimage-backup-", 0) == 0 && n.size() > 7 && n.substr(n.size() - 7) == ".frames")
                names.push_back(n);
        }
        closedir(d);
        std::sort(names.begin(), names.end());
        return names;
    }
};

// What a command prints about 'card:' is what it prints about the dump's name.
std::string as_dump(std::string out, const std::string &dump)
{
    for (std::size_t at = 0; (at = out.find("card:", at)) != std::string::npos; at += dump.size())
        out.replace(at, 5, dump);
    return out;
}

// The frames every command reads: the card header frame, the directory,
// the broken-sector list, and the save header frame of each first block.
std::set<int> directory_frames(const image &card)
{
    std::set<int> frames;
    for (int f = 0; f < 36; f++)
        frames.insert(f);
    for (int b = 1; b <= 15; b++)
        if ((cardimg::frame(const_cast<image &>(card), b)[0] & 0x0F) == 1)
            frames.insert(b * 64);
    return frames;
}

image icon_card()
{
    image card = cardimg::demo();
    uint8_t *head = cardimg::frame(card, 1 * 64);
    head[2] = 0x13; // three icon frames
    return card;
}

image a_single_save()
{
    image from = cardimg::formatted();
    cardimg::add_save(from, {{1}, "Emulator Save", "SLUS-01234", "EMUSAVE1"});
    return from;
}

struct command_case {
    const char *name;
    image (*card)();
    std::vector<std::string> args; // "CARD" where the card goes
    bool changes;                  // the command writes the card
};

const command_case COMMANDS[] = {
    {"list", cardimg::demo, {"list", "CARD"}, false},
    {"list_lister_card", cardimg::lister_demo, {"list", "CARD"}, false},
    {"list_json", cardimg::demo, {"list", "--json", "CARD"}, false},
    {"check", cardimg::lister_demo, {"check", "CARD"}, false},
    {"check_bad_checksum", cardimg::bad_checksum, {"check", "CARD"}, false},
    {"check_untidy", [] { return cardimg::untidy(7); }, {"check", "CARD"}, false},
    {"export", cardimg::demo, {"export", "CARD", "2", "out.mcs"}, false},
    {"icons", icon_card, {"icons", "--all", "CARD", "icons"}, false},
    {"convert", cardimg::demo, {"convert", "CARD", "out.gme"}, false},
    {"delete", cardimg::demo, {"delete", "CARD", "6"}, true},
    {"undelete", cardimg::demo, {"undelete", "CARD", "5"}, true},
    {"import", cardimg::demo, {"import", "CARD", "save.mcs"}, true},
    {"import_replace", cardimg::demo, {"import", "--replace", "CARD", "again.mcs"}, true},
    {"repair", cardimg::relinked, {"repair", "--write", "CARD"}, true},
    {"repair_lost_header", cardimg::lost_header, {"repair", "--write", "CARD"}, true},
    {"refused_delete", cardimg::demo, {"delete", "CARD", "3"}, true},
};

std::vector<std::string> with_card(const std::vector<std::string> &args, const std::string &card)
{
    std::vector<std::string> out;
    for (const std::string &a : args)
        out.push_back(a == "CARD" ? card : a);
    return out;
}

TEST_P(kvimage_card_test, every_command_on_the_card_does_what_it_does_on_a_dump)
{
    for (const command_case &c : COMMANDS) {
        SCOPED_TRACE(c.name);
        for (const char *leftover : {"out.mcs", "out.gme"})
            ::unlink(dir.file(leftover).c_str());
        std::filesystem::remove_all(dir.file("icons"));
        const image card = c.card();
        put("card.mcr", card);
        put("dump.mcr", card);
        put("save.mcs", bytes()); // replaced below
        {
            // A single save to import, and one of a name the card holds.
            image from = a_single_save();
            put("from.mcr", from);
            ASSERT_EQ(run_file({"export", "--force", "from.mcr", "1", "save.mcs"}).status, 0);
            put("demo.mcr", cardimg::demo());
            ASSERT_EQ(run_file({"export", "--force", "demo.mcr", "2", "again.mcs"}).status, 0);
        }
        tool_result on_file = run_file(with_card(c.args, "dump.mcr"));
        bytes out_file, icon_file;
        if (file_exists(dir.file("out.mcs")))
            out_file = get("out.mcs"), ::unlink(dir.file("out.mcs").c_str());
        if (file_exists(dir.file("out.gme")))
            out_file = get("out.gme"), ::unlink(dir.file("out.gme").c_str());
        if (file_exists(dir.file("icons/1-3.png")))
            icon_file = get("icons/1-3.png");
        std::filesystem::remove_all(dir.file("icons"));
        frames_log log;
        tool_result on_card = run_card(with_card(c.args, "card:"), &log);
        EXPECT_EQ(on_card.status, on_file.status) << on_card.err;
        EXPECT_EQ(as_dump(on_card.out, "dump.mcr"), on_file.out) << on_card.err;
        EXPECT_EQ(get("card.mcr"), get("dump.mcr")) << "the card after the command is the dump after it";
        if (!out_file.empty()) {
            EXPECT_EQ(get(file_exists(dir.file("out.mcs")) ? "out.mcs" : "out.gme"), out_file);
        }
        if (!icon_file.empty()) {
            EXPECT_EQ(get("icons/1-3.png"), icon_file);
        }
        if (!c.changes) {
            EXPECT_TRUE(log.writes.empty());
        }
        // Each frame is read once, and again only to read back a write.
        for (int f : log.read_set())
            EXPECT_LE(std::count(log.reads.begin(), log.reads.end(), f),
                      1 + (1 + GetParam()->reads_per_write) * std::count(log.writes.begin(), log.writes.end(), f))
                << "frame " << f << " read more often than needed";
    }
}

TEST_P(kvimage_card_test, reads_only_the_frames_a_command_needs)
{
    image card = icon_card();
    put("card.mcr", card);
    const std::set<int> directory = directory_frames(card);
    frames_log log;
    for (const char *command : {"list", "check"}) {
        SCOPED_TRACE(command);
        ASSERT_EQ(run_card({command, "card:"}, &log).status, 0);
        EXPECT_EQ(log.read_set(), directory);
        EXPECT_EQ(log.reads.size(), directory.size());
    }
    ASSERT_EQ(run_card({"list", "--json", "card:"}, &log).status, 0);
    EXPECT_EQ(log.read_set(), directory);

    // icons: the icon frames behind each save header too.
    std::set<int> with_icons = directory;
    const cardview::card_view view = cardview::analyse(card.data());
    for (const cardview::save_view &s : view.saves)
        for (int f = 1; f <= cardview::icon_frames(view.blocks[s.first]); f++)
            with_icons.insert(s.first * 64 + f);
    ASSERT_GT(with_icons.size(), directory.size() + 2);
    ASSERT_EQ(run_card({"icons", "--all", "card:", "icons"}, &log).status, 0);
    EXPECT_EQ(log.read_set(), with_icons);

    // export: the save's own blocks (block 2's chain is 2, 3, 4).
    std::set<int> with_save = directory;
    for (int f = 2 * 64; f < 5 * 64; f++)
        with_save.insert(f);
    ASSERT_EQ(run_card({"export", "card:", "2", "two.mcs"}, &log).status, 0);
    EXPECT_EQ(log.read_set(), with_save);
    EXPECT_EQ(log.reads.size(), with_save.size());

    // A frame the command does not need may fail: it is never asked for.
    for (int unneeded : {3 * 64, 3 * 64 + 17, 7 * 64, 1023}) {
        SCOPED_TRACE(unneeded);
        tool_result r = run_card({"list", "card:"}, &log, ",fail-read=" + std::to_string(unneeded));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(log.read_set(), directory);
    }
    // One it needs fails the command, which says which frame, and changes nothing.
    tool_result r = run_card({"delete", "card:", "2"}, &log, ",fail-read=2");
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("Could not read frame 2 (block 0)"));
    EXPECT_TRUE(log.writes.empty());
    EXPECT_EQ(get("card.mcr"), card);
    EXPECT_TRUE(backups().empty());
}

TEST_P(kvimage_card_test, a_change_writes_only_what_changes_data_first_the_first_directory_frame_last)
{
    image card = cardimg::demo();
    put("card.mcr", card);
    frames_log log;
    // delete: the chain's directory frames (6, 7), the first block's last.
    tool_result r = run_card({"delete", "card:", "6", "--yes"}, &log);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(log.writes, (std::vector<int>{7, 6}));
    EXPECT_THAT(r.err, HasSubstr("Wrote 2 frames to the card"));
    ASSERT_EQ(backups().size(), 1u);

    // import of a one-block save: its 64 frames into the lowest never-used
    // block, then its directory frame; nothing of that block is read before.
    put("from.mcr", a_single_save());
    ASSERT_EQ(run_file({"export", "from.mcr", "1", "save.mcs"}).status, 0);
    image before = get("card.mcr");
    const int block = cardview::analyse(before.data()).unused[0];
    r = run_card({"import", "card:", "save.mcs"}, &log);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<int> expected;
    for (int f = 0; f < 64; f++)
        expected.push_back(block * 64 + f);
    expected.push_back(block);
    EXPECT_EQ(log.writes, expected);
    std::set<int> read_before_writing(log.reads.begin(), log.reads.begin() + 36);
    EXPECT_EQ(read_before_writing.count(block * 64), 0u);

    // Each change is undone by its backup, newest first: the card as it was.
    ASSERT_EQ(backups().size(), 2u);
    for (int i = 1; i >= 0; i--) {
        r = run_card({"restore-frames", "card:", backups()[static_cast<std::size_t>(i)]}, &log);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    image now = get("card.mcr");
    // The data of the imported save stays in its block (that block was free,
    // nothing of it was kept); the directory is as it was.
    for (int f = 0; f < 64 * 16; f++)
        if (f / 64 != block) {
            ASSERT_TRUE(std::equal(now.begin() + f * 128, now.begin() + f * 128 + 128, card.begin() + f * 128))
                << "frame " << f;
        }
}

TEST_P(kvimage_card_test, a_failed_write_says_what_was_written_and_the_backup_puts_the_card_back)
{
    image card = cardimg::demo();
    put("card.mcr", card);
    put("from.mcr", a_single_save());
    ASSERT_EQ(run_file({"export", "from.mcr", "1", "save.mcs"}).status, 0);
    const int block = cardview::analyse(card.data()).unused[0];
    struct fault {
        std::string option;
        int frame; // the frame that fails
    };
    for (const fault &f : {fault{",fail-write=" + std::to_string(block * 64 + 10), block * 64 + 10},
                           fault{",fail-write=" + std::to_string(block), block},
                           fault{",bad-store=" + std::to_string(block * 64 + 63), block * 64 + 63}}) {
        SCOPED_TRACE(f.option);
        put("card.mcr", card);
        for (const std::string &b : backups())
            ::unlink(dir.file(b).c_str());
        frames_log log;
        tool_result r = run_card({"import", "card:", "save.mcs"}, &log, f.option);
        EXPECT_EQ(r.status, 1);
        EXPECT_THAT(r.err, HasSubstr(std::to_string(f.frame) + " (block " + std::to_string(f.frame / 64) + ")"));
        EXPECT_THAT(r.err, HasSubstr("'kvimage check card:' shows"));
        ASSERT_EQ(backups().size(), 1u);
        EXPECT_THAT(r.err, HasSubstr("'kvimage restore-frames card: " + backups()[0] + "'"));
        // Every save the card held keeps its bytes.
        image now = get("card.mcr");
        const cardview::card_view view = cardview::analyse(card.data());
        for (const cardview::save_view &s : view.saves)
            for (int b : s.chain) {
                EXPECT_TRUE(std::equal(now.begin() + b * 8192, now.begin() + b * 8192 + 8192, card.begin() + b * 8192))
                    << "block " << b;
            }
        // What check says of the card now is what the failure line said.
        tool_result check = run_card({"check", "card:"});
        if (check.status == 0) {
            EXPECT_THAT(r.err, HasSubstr("shows no problems"));
        }
        // The backup puts the directory back as it was.
        r = run_card({"restore-frames", "card:", backups()[0]}, &log);
        ASSERT_EQ(r.status, 0) << r.err;
        now = get("card.mcr");
        EXPECT_TRUE(std::equal(now.begin(), now.begin() + 64 * 128, card.begin()));
    }
}

TEST_P(kvimage_card_test, a_change_killed_at_any_frame_keeps_every_save_and_its_backup_undoes_it)
{
    image card = cardimg::demo();
    put("from.mcr", cardimg::demo());
    ASSERT_EQ(run_file({"export", "from.mcr", "2", "three.mcs"}).status, 0); // a three-block save
    const cardview::card_view view = cardview::analyse(card.data());
    // Killed after 1, 64, 128, 192 (every data frame) and 193 frames stored.
    for (int stored : {1, 64, 128, 192, 193}) {
        SCOPED_TRACE(stored);
        put("card.mcr", card);
        for (const std::string &b : backups())
            ::unlink(dir.file(b).c_str());
        tool_invocation inv;
        inv.argv = {"kvimage", "import", "--replace", "card:", "three.mcs"};
        inv.argv.insert(inv.argv.end(), GetParam()->bus.begin(), GetParam()->bus.end());
        inv.env = {"LC_ALL=C", "KORVANE_PORT=" + GetParam()->port(dir.file("card.mcr"),
                                                                   ",stop-after-writes=" + std::to_string(stored))};
        inv.dir = dir.path();
        // A signal the run can catch says where the card stands; a kill cannot.
        const int signal = stored == 64 ? SIGTERM : SIGKILL;
        inv.on_stop = [signal](pid_t pid) { kill(pid, signal); };
        tool_result r = run_tool(inv);
        ASSERT_TRUE(r.stopped);
        EXPECT_NE(r.status, 0);
        if (signal == SIGTERM) {
            EXPECT_NE(r.out.find("Stopped while writing"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("'kvimage restore-frames card: kvimage-backup-"), std::string::npos) << r.out;
        }
        // Every save keeps its blocks' bytes, the one being replaced too: the
        // new save's data goes into never-used blocks before any directory
        // frame changes.
        image now = get("card.mcr");
        for (const cardview::save_view &s : view.saves)
            for (int b : s.chain) {
                EXPECT_TRUE(std::equal(now.begin() + b * 8192, now.begin() + b * 8192 + 8192, card.begin() + b * 8192))
                    << "block " << b;
            }
        // Until the first directory frame is written the card lists as before.
        if (stored <= 192) {
            tool_result listed = run_card({"list", "card:"});
            put("dump.mcr", card);
            EXPECT_EQ(as_dump(listed.out, "dump.mcr"), run_file({"list", "dump.mcr"}).out);
        }
        // The backup puts the directory back, byte for byte.
        ASSERT_EQ(backups().size(), 1u);
        r = run_card({"restore-frames", "card:", backups()[0]});
        ASSERT_EQ(r.status, 0) << r.err;
        now = get("card.mcr");
        EXPECT_TRUE(std::equal(now.begin(), now.begin() + 64 * 128, card.begin()));
    }
}

TEST_P(kvimage_card_test, convert_onto_the_card_writes_only_the_frames_that_differ)
{
    image card = cardimg::demo();
    put("card.mcr", card);
    image other = card;
    cardimg::delete_save(other, {{6, 7}, "", "SLES-02468", "STORY002"});
    for (std::size_t i = 12 * 8192; i < 12 * 8192 + 300; i++) // a few bytes of block 12
        other[i] = static_cast<uint8_t>(other[i] ^ 0xFF);
    put("other.mcr", other);
    ASSERT_EQ(run_file({"convert", "other.mcr", "other.gme"}).status, 0);
    frames_log log;
    tool_result r = run_card({"convert", "other.gme", "card:"}, &log);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(get("card.mcr"), other);
    std::vector<int> differing;
    for (int f = 64; f < 1024; f++)
        if (!std::equal(card.begin() + f * 128, card.begin() + f * 128 + 128, other.begin() + f * 128))
            differing.push_back(f);
    for (int f = 63; f >= 0; f--)
        if (!std::equal(card.begin() + f * 128, card.begin() + f * 128 + 128, other.begin() + f * 128))
            differing.push_back(f);
    EXPECT_EQ(log.writes, differing);
    ASSERT_EQ(backups().size(), 1u);
    ASSERT_EQ(run_card({"restore-frames", "card:", backups()[0]}).status, 0);
    EXPECT_EQ(get("card.mcr"), card);
}

TEST_P(kvimage_card_test, operands_that_name_no_card_or_two_are_usage_errors)
{
    put("card.mcr", cardimg::demo());
    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{"list", "card:9Z"},
                                               {"list", "card:1"},
                                               {"convert", "card:", "card:1A"},
                                               {"import", "card.mcr", "card:"},
                                               {"delete", "card:1A", "2", "-con", "2"}}) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        frames_log log;
        tool_result r = run_card(args, &log);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_TRUE(log.reads.empty());
    }
    EXPECT_EQ(run_file({"list", "card.mcr", "-lpt", "1"}).status, 2);
}

// On a terminal a change of the card asks first: it is made after "y" or
// "yes" and nothing is written after anything else or the end of input (the card byte for byte
// as it was, no backup made). With --yes it does not ask.
struct kvimage_card_question : kvimage_card_test {
    // kvimage ARGS on the card, on a pseudo-terminal, `answer` typed at the question.
    terminal_result run_asked(const std::vector<std::string> &args, const std::string &answer)
    {
        tool_invocation inv;
        inv.argv = {"kvimage"};
        inv.argv.insert(inv.argv.end(), args.begin(), args.end());
        inv.argv.insert(inv.argv.end(), GetParam()->bus.begin(), GetParam()->bus.end());
        inv.env = {"LC_ALL=C", "KORVANE_PORT=" + GetParam()->port(dir.file("card.mcr"), "")};
        inv.dir = dir.path();
        return run_on_terminal(inv, answer);
    }
};

TEST_P(kvimage_card_question, a_change_is_made_only_when_the_user_says_yes)
{
    put("from.mcr", a_single_save());
    ASSERT_EQ(run_file({"export", "from.mcr", "1", "save.mcs"}).status, 0);
    const struct {
        std::vector<std::string> args; // "CARD" where the card goes
        const char *question;
    } changes[] = {
        {{"import", "CARD", "save.mcs"}, "Write 65 frames to the card in controller port 1, tap A? [y/N] "},
        {{"delete", "CARD", "6"}, "Write 2 frames to the card in controller port 1, tap A? [y/N] "},
        {{"undelete", "CARD", "5"}, "Write 1 frame to the card in controller port 1, tap A? [y/N] "},
    };
    const image card = cardimg::demo();
    for (const auto &c : changes) {
        // What the command makes of a dump: what the card must become.
        put("dump.mcr", card);
        ASSERT_EQ(run_file(with_card(c.args, "dump.mcr")).status, 0);
        const bytes changed = get("dump.mcr");
        ASSERT_NE(changed, card);
        // Only a plain yes counts: "yikes" or "y es" is no answer to act on.
        for (const std::string answer : {"y\n", "Y\n", " yes \n", "n\n", "\n", "yikes\n", "y es\n", "\x04" /* the end of input */}) {
            SCOPED_TRACE(c.args[0] + ", answer '" + answer + "'");
            put("card.mcr", card);
            for (const std::string &b : backups())
                ::unlink(dir.file(b).c_str());
            terminal_result t = run_asked(with_card(c.args, "card:"), answer);
            ASSERT_FALSE(t.timed_out) << t.shown;
            EXPECT_TRUE(t.asked) << t.shown;
            EXPECT_THAT(t.shown, HasSubstr(c.question));
            if (answer == "y\n" || answer == "Y\n" || answer == " yes \n") {
                EXPECT_EQ(t.status, 0) << t.shown;
                EXPECT_EQ(get("card.mcr"), changed);
                EXPECT_EQ(backups().size(), 1u);
            } else {
                EXPECT_EQ(t.status, 1) << t.shown;
                EXPECT_THAT(t.shown, HasSubstr("Failed! Nothing written; the card is as it was.\r\n"));
                EXPECT_EQ(get("card.mcr"), card);
                EXPECT_TRUE(backups().empty());
            }
        }
    }
    // --yes: the change without the question.
    put("card.mcr", card);
    terminal_result t = run_asked({"delete", "card:", "6", "--yes"}, "n\n");
    EXPECT_EQ(t.status, 0) << t.shown;
    EXPECT_FALSE(t.asked) << t.shown;
    EXPECT_NE(get("card.mcr"), card);
}

INSTANTIATE_TEST_SUITE_P(on, kvimage_card_question, ::testing::Values(&ADAPTER),
                         [](const ::testing::TestParamInfo<const place *> &p) { return std::string(p.param->name); });

INSTANTIATE_TEST_SUITE_P(on, kvimage_card_test, ::testing::Values(&ADAPTER, &READER, &PS3MCA, &DEXDRIVE),
                         [](const ::testing::TestParamInfo<const place *> &p) { return std::string(p.param->name); });

} // namespace
