// Named card files, the look before a restore, the question on a terminal,
// the backup and the frames that differ: the real kvsave and kvload on the
// simulated adapter, in a fresh directory.
#include "card_image.h"
#include "containers.h"
#include "run_tool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

std::string text(const cardimg::image &img) { return std::string(img.begin(), img.end()); }

// The backup files in `dir`, by name.
std::vector<std::string> backups(const std::string &dir)
{
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir)) {
        std::string name = e.path().filename();
        if (name.rfind("kvload-backup-", 0) == 0)
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

struct restore : ::testing::Test {
    temp_dir dir;
    std::string card = dir.file("card.mcr");   // the card in slot A
    std::string second = dir.file("b.mcr");    // the card in slot B
    cardimg::image demo = cardimg::demo();
    cardimg::image other = cardimg::random_card(17);

    void SetUp() override
    {
        ASSERT_TRUE(cardimg::write_file(card, demo));
        ASSERT_TRUE(cardimg::write_file(second, other));
    }
    tool_result run(const std::string &program, const std::vector<std::string> &more, const std::string &faults = "")
    {
        tool_invocation inv = on_sim(program, "card@1A=" + card + faults + ";card@1B=" + second, dir.path());
        inv.argv.insert(inv.argv.end(), more.begin(), more.end());
        return run_tool(inv);
    }
    tool_result run_b(const std::string &program, std::vector<std::string> more)
    {
        more.insert(more.begin(), {"-tap", "B"});
        return run(program, more);
    }
};

// Two cards dumped in one directory under their own names: neither dump
// replaces the other, and a name that is taken is replaced only with --force.
TEST_F(restore, named_dumps_keep_each_card_and_an_existing_file)
{
    tool_result a = run("kvsave", {"mycard-1.mcr"});
    ASSERT_EQ(a.status, 0) << a.out;
    tool_result b = run_b("kvsave", {"mycard-2.mcr"});
    ASSERT_EQ(b.status, 0) << b.out;
    EXPECT_TRUE(read_file(dir.file("mycard-1.mcr")) == text(demo));
    EXPECT_TRUE(read_file(dir.file("mycard-2.mcr")) == text(other));
    EXPECT_THAT(a.out, HasSubstr("Renaming '~mycard-1.mcr' to 'mycard-1.mcr'...\nDone.\n"));

    tool_result again = run_b("kvsave", {"mycard-1.mcr"});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(after_echo(again), "Failed! 'mycard-1.mcr' exists already; it was left as it was and the card was not "
                                 "read. Name another file, or give --force to replace it.\n");
    EXPECT_TRUE(read_file(dir.file("mycard-1.mcr")) == text(demo));
    tool_result forced = run_b("kvsave", {"--force", "mycard-1.mcr"});
    EXPECT_EQ(forced.status, 0) << forced.out;
    EXPECT_TRUE(read_file(dir.file("mycard-1.mcr")) == text(other));

    // In another directory: the scratch file stands beside the file.
    ASSERT_EQ(mkdir(dir.file("cards").c_str(), 0755), 0);
    tool_result there = run("kvsave", {"cards/a.mcr"});
    EXPECT_EQ(there.status, 0) << there.out;
    EXPECT_THAT(there.out, HasSubstr("Renaming 'cards/~a.mcr' to 'cards/a.mcr'"));
    EXPECT_TRUE(read_file(dir.file("cards/a.mcr")) == text(demo));
    EXPECT_FALSE(file_exists(dir.file("cards/~a.mcr")));
}

// kvsave writes the container FILE's name asks for; kvload knows a
// container by its content, whatever the name. A named FILE is kept after
// its restore.
struct container_case {
    const char *name;
    const char *save_as;
    container::kind kind;
    const char *load_from; // the same file under this name
};
const container_case CONTAINERS[] = {
    {"dexdrive", "card.gme", container::kind::gme, "card.gme"},
    {"vgsm", "x.mem", container::kind::vgs, "x.mem"},
    {"raw_named_in_capitals", "x.MCR", container::kind::raw, "x.mcr"},
    {"dexdrive_copied_to_temp_mc", "copy.gme", container::kind::gme, "temp.mc"},
};

// One test a container: each is a whole dump and a whole restore, which
// take their time under the sanitizers; side by side they do not add up.
struct restore_container : restore, ::testing::WithParamInterface<container_case> {};

TEST_P(restore_container, goes_round_byte_for_byte)
{
    const container_case &c = GetParam();
    tool_result s = run("kvsave", {"--force", c.save_as});
    ASSERT_EQ(s.status, 0) << s.out;
    std::string saved = read_file(dir.file(c.save_as));
    container::kind kind = container::kind::raw;
    std::string why;
    ASSERT_TRUE(container::recognise_card(reinterpret_cast<const uint8_t *>(saved.data()), saved.size(), kind, why))
        << why;
    EXPECT_EQ(kind, c.kind);
    EXPECT_TRUE(saved.substr(container::card_offset(kind)) == text(demo));
    if (std::string(c.load_from) != c.save_as) {
        ASSERT_EQ(std::rename(dir.file(c.save_as).c_str(), dir.file(c.load_from).c_str()), 0);
    }

    tool_result l = run_b("kvload", {c.load_from});
    EXPECT_EQ(l.status, 0) << l.out;
    EXPECT_TRUE(read_file(second) == text(demo));
    EXPECT_EQ(file_exists(dir.file(c.load_from)), std::string(c.load_from) != "temp.mc");
}

INSTANTIATE_TEST_SUITE_P(every, restore_container, ::testing::ValuesIn(CONTAINERS),
                         [](const ::testing::TestParamInfo<container_case> &p) { return std::string(p.param.name); });

// A file whose card header frame is garbage would leave a card no tool
// can read: refused, naming the file and why, unless --force, which writes
// it byte for byte.
TEST_F(restore, an_image_that_is_no_card_image_needs_force)
{
    const cardimg::image odd = cardimg::random(7);
    ASSERT_TRUE(cardimg::write_file(dir.file("temp.mc"), odd));
    tool_result r = run("kvload", {});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(after_echo(r), HasSubstr("Failed! 'temp.mc' is not a card image: the card header frame does not begin with "
                                         "'M' 'C'. Nothing was written; the card and 'temp.mc' are as they were. Give --force "
                                         "to write it byte for byte all the same.\n"))
        << r.out;
    EXPECT_TRUE(read_file(card) == text(demo));
    EXPECT_TRUE(read_file(dir.file("temp.mc")) == text(odd));
    EXPECT_TRUE(backups(dir.path()).empty());

    r = run("kvload", {"--force"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(read_file(card) == text(odd));
}

// The restore onto the wrong card is undone by the backup it made.
TEST_F(restore, the_backup_gives_the_overwritten_card_back)
{
    ASSERT_TRUE(cardimg::write_file(dir.file("temp.mc"), other));
    tool_result r = run("kvload", {});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(read_file(card) == text(other));
    std::vector<std::string> made = backups(dir.path());
    ASSERT_EQ(made.size(), 1u);
    EXPECT_TRUE(std::regex_match(made[0], std::regex("kvload-backup-[0-9]{8}-[0-9]{6}\\.mcr"))) << made[0];
    EXPECT_THAT(r.out, HasSubstr("Backup of the card: '" + made[0] + "'.\n"));

    r = run("kvload", {made[0]});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(read_file(card) == text(demo));
    EXPECT_TRUE(read_file(dir.file(made[0])) == text(demo)) << "the backup restored is kept";

    // --no-backup: the card is read all the same, no file is made.
    ASSERT_TRUE(cardimg::write_file(dir.file("temp.mc"), other));
    std::size_t before = backups(dir.path()).size();
    r = run("kvload", {"--no-backup"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_THAT(r.out, HasSubstr("No backup file of the card (--no-backup).\n"));
    EXPECT_EQ(backups(dir.path()).size(), before);
}

// The name of this second is taken (and those of the seconds after it):
// the backup takes the next free one and replaces none.
TEST_F(restore, a_backup_never_replaces_a_file)
{
    std::vector<std::string> taken;
    for (time_t t = time(nullptr), end = t + 60; t < end; t++) {
        struct tm local;
        char stamp[32];
        localtime_r(&t, &local);
        strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
        taken.push_back(std::string("kvload-backup-") + stamp + ".mcr");
        write_file(dir.file(taken.back()), "somebody's file");
    }
    ASSERT_TRUE(cardimg::write_file(dir.file("temp.mc"), other));
    tool_result r = run("kvload", {});
    ASSERT_EQ(r.status, 0) << r.out;
    for (const std::string &name : taken)
        EXPECT_EQ(read_file(dir.file(name)), "somebody's file");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("Backup of the card: '(kvload-backup-[0-9-]+-2\\.mcr)'")))
        << r.out;
    EXPECT_TRUE(read_file(dir.file(m[1])) == text(demo));
}

// Only the frames that differ are written: a frame the card refuses to
// write stops no restore that need not write it.
TEST_F(restore, only_the_frames_that_differ_are_written)
{
    // The same card: nothing is written, and nothing read back.
    ASSERT_TRUE(cardimg::write_file(dir.file("temp.mc"), demo));
    tool_result r = run("kvload", {}, ",fail-write=1,fail-write=500");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_THAT(r.out, HasSubstr("The card holds 'temp.mc' already: nothing to write.\n"));
    EXPECT_THAT(r.out, Not(HasSubstr("Checking the card")));
    EXPECT_FALSE(file_exists(dir.file("temp.mc")));

    // One save changed: block 6 is written, every other block says so.
    cardimg::image changed = demo;
    changed[6 * 8192 + 3 * 128 + 5] ^= 0x5A;
    ASSERT_TRUE(cardimg::write_file(dir.file("temp.mc"), changed));
    r = run("kvload", {}, ",fail-write=1,fail-write=500,fail-write=" + std::to_string(6 * 64 + 4));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(read_file(card) == text(changed));
    for (int b = 0; b < 16; b++) {
        std::string same = "Block " + std::to_string(b) + " on the card holds it already: nothing to write.\n";
        EXPECT_EQ(r.out.find(same) != std::string::npos, b != 6) << b;
    }
    EXPECT_THAT(r.out, HasSubstr("Checking the card against 'temp.mc'...\n\nReading block 6 from Memory Card...\nDone.\n\n"
                                 "The card as it was before"));
}

// The look reads what kvlist reads; a card that stops in it is told apart
// from one that never answered, and nothing is written either way.
TEST_F(restore, a_card_that_stops_answering_in_the_look_is_named_so)
{
    ASSERT_TRUE(cardimg::write_file(dir.file("temp.mc"), other));
    tool_result r = run("kvload", {}, ",fail-read=10");
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, HasSubstr("Failed! Error reading frame 10 from Memory Card.\nThe card stopped answering at frame 10 "
                                 "(block 0): "));
    EXPECT_THAT(r.out, Not(HasSubstr("No card answers")));
    EXPECT_TRUE(read_file(card) == text(demo));
    EXPECT_TRUE(backups(dir.path()).empty());
}

// --- on a terminal ---------------------------------------------------------

// kvload on a pseudo-terminal; `answer` is typed once the question has come.
terminal_result on_terminal(const std::string &dir, const std::string &port, const std::vector<std::string> &args,
                            const std::string &answer)
{
    tool_invocation inv = on_sim("kvload", port, dir);
    inv.argv.insert(inv.argv.end(), args.begin(), args.end());
    return run_on_terminal(inv, answer);
}

TEST_F(restore, on_a_terminal_the_card_is_replaced_only_when_the_user_says_yes)
{
    const std::string port = "card@1A=" + card;
    const std::string question = "Replace the card in controller port 1, tap A? [y/N] ";
    for (const std::string answer : {"\n", "n\n", "nope\n", "\x04"}) {
        SCOPED_TRACE(answer);
        ASSERT_TRUE(cardimg::write_file(dir.file("temp.mc"), other));
        terminal_result t = on_terminal(dir.path(), port, {}, answer);
        EXPECT_EQ(t.status, 1) << t.shown;
        EXPECT_THAT(t.shown, HasSubstr("The card holds now:\r\n  Block  1: 'MEMORY CARD DEMO', 1 block\r\n"));
        EXPECT_THAT(t.shown, HasSubstr("'temp.mc' holds:\r\n"));
        EXPECT_THAT(t.shown, HasSubstr(question));
        EXPECT_THAT(t.shown, HasSubstr("Nothing was written; the card and 'temp.mc' are as they were."));
        EXPECT_TRUE(read_file(card) == text(demo));
        EXPECT_TRUE(read_file(dir.file("temp.mc")) == text(other));
        EXPECT_TRUE(backups(dir.path()).empty());
    }
    for (const std::string answer : {"y\n", "YES\n"}) {
        SCOPED_TRACE(answer);
        ASSERT_TRUE(cardimg::write_file(card, demo));
        ASSERT_TRUE(cardimg::write_file(dir.file("temp.mc"), other));
        terminal_result t = on_terminal(dir.path(), port, {}, answer);
        EXPECT_EQ(t.status, 0) << t.shown;
        EXPECT_TRUE(read_file(card) == text(other));
    }
    // --yes: no question.
    ASSERT_TRUE(cardimg::write_file(card, demo));
    ASSERT_TRUE(cardimg::write_file(dir.file("temp.mc"), other));
    terminal_result t = on_terminal(dir.path(), port, {"--yes"}, "");
    EXPECT_EQ(t.status, 0) << t.shown;
    EXPECT_THAT(t.shown, Not(HasSubstr("[y/N]")));
    EXPECT_TRUE(read_file(card) == text(other));
}

} // namespace
