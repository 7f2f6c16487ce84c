// kvimage end to end: the real program on card image files made by the
// generator, in a fresh directory; what it prints, its exit status and
// every byte of the files it leaves.
#include "card_image.h"
#include "card_view.h"
#include "icon_card.h"
#include "containers.h"
#include "run_tool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <png.h>

#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <vector>

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

using cardimg::image;
using bytes = std::vector<uint8_t>;

// The iterator-range constructors copy byte for byte, so zero bytes survive. A constructor from a
// C string would stop at the first one, and card images are mostly zeros.
std::string text(const bytes &b) { return std::string(b.begin(), b.end()); }
bytes bytes_of(const std::string &s) { return bytes(s.begin(), s.end()); }

// Each test gets a new fixture object and with it a new directory. The program runs inside that
// directory, so arguments are bare names such as 'card.mcr', and the messages compared below quote
// those names rather than a path that changes from run to run.
struct kvimage_test : ::testing::Test {
    temp_dir dir;

    // Starts the program and hands back its status and both streams. The default locale "C" keeps
    // system error texts in plain English, which the exact comparisons rely on; a test that
    // expects titles printed in UTF-8 has to pass "C.UTF-8".
    tool_result run(std::vector<std::string> args, const std::string &locale = "C")
    {
        tool_invocation inv;
        inv.argv = {"kvimage"};
        inv.argv.insert(inv.argv.end(), args.begin(), args.end());
        inv.env = {"LC_ALL=" + locale};
        inv.dir = dir.path();
        return run_tool(inv);
    }
    // Writes a file by its name inside the test's directory. Tests call it again with a name
    // already in use to start over with other content.
    std::string put(const std::string &name, const bytes &content)
    {
        write_file(dir.file(name), text(content));
        return dir.file(name);
    }
    // The whole file as bytes, so one EXPECT_EQ against an image shows that not a single byte
    // differs.
    bytes get(const std::string &name) { return bytes_of(read_file(dir.file(name))); }
    // Nothing but the named files in the directory (no scratch file left).
    std::vector<std::string> entries()
    {
        // Only "." and ".." are left out, so a scratch file with a leading dot would show up too.
        // readdir gives names in no fixed order, hence the sort: the lists compared against must
        // be written in byte order, capitals before small letters.
        std::vector<std::string> names;
        DIR *d = opendir(dir.path().c_str());
        while (dirent *e = readdir(d))
            if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
                names.push_back(e->d_name);
        closedir(d);
        std::sort(names.begin(), names.end());
        return names;
    }
};

// --- list ---------------------------------------------------------------------

TEST_F(kvimage_test, list_shows_every_save_past_damaged_blocks)
{
    const auto &jp = cardimg::japanese_titles();
    put("relinked.mcr", cardimg::relinked());
    put("lost.mcr", cardimg::lost_header());
    tool_result r = run({"list", "relinked.mcr"}, "C.UTF-8");
    EXPECT_EQ(r.status, 0) << r.err;
    // The saves take 1 + 3 + 2 + 1 + 1 = 8 blocks and 7 are free, which makes 15. Damaged blocks 3
    // and 4 are therefore counted inside a save: the listing still follows a chain through frames
    // whose checksums are wrong, and names them after the saves.
    EXPECT_EQ(r.out, "'relinked.mcr': raw card image\n"
                     "Block  1: used    'Memory Card Manager' SCES-00101 MANAGER1, 1 block, 8192 bytes\n"
                     "Block  2: used    '" + std::string(jp[0].utf8) + "' SLPS-00234 RELINKED, 3 blocks, 24576 bytes\n"
                     "Block  5: used    '" + jp[1].utf8 + "' SLPM-00556 SUMMER56, 2 blocks, 16384 bytes\n"
                     "Block  7: used    '" + jp[2].utf8 + "' SLPS-00777 ROCKROLL, 1 block, 8192 bytes\n"
                     "Block  8: used    'FF8 DISC2' SLUS-00892 FF8DISC2, 1 block, 8192 bytes\n"
                     "Block  3: damaged: the directory frame's checksum is wrong\n"
                     "Block  4: damaged: the directory frame's checksum is wrong\n"
                     "7 free blocks.\n");
    // A deleted save without its save header is still a save; in the C
    // locale titles are the library's plain conversion.
    r = run({"list", "lost.mcr"});
    // Problems on a card do not make a listing fail; only check turns them into status 1.
    EXPECT_EQ(r.status, 0);
    // The title comes from the save header and is empty here, while code, name and size come from
    // the directory frame and can still be shown.
    EXPECT_THAT(r.out, HasSubstr("Block  5: deleted '' SLPS-00556 LOSTHEAD, 2 blocks, 16384 bytes\n"));
    EXPECT_THAT(r.out, HasSubstr("Block  1: used    '?????????? DAY12' SLPM-00012"));
    EXPECT_THAT(r.out, HasSubstr("Block  5: damaged: the first block has no save header\n6 free blocks.\n"));
}

TEST_F(kvimage_test, list_json_is_one_object_in_utf8_whatever_the_locale)
{
    const auto &jp = cardimg::japanese_titles();
    image card = cardimg::lost_header();
    // The same card wrapped as a GME file, so the test also covers reading a card from behind
    // another header.
    bytes gme = container::card_file(container::kind::gme, card.data());
    put("lost.gme", gme);
    tool_result r = run({"list", "--json", "lost.gme"}, "C");
    // Run in the C locale on purpose: the plain listing prints question marks for such titles
    // there, but JSON has to carry them in UTF-8.
    ASSERT_EQ(r.status, 0) << r.err;
    nlohmann::json j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["format"], "gme");
    EXPECT_EQ(j["free_blocks"], 6); // 12..15 free, 5 and 6 deleted
    ASSERT_EQ(j["saves"].size(), 7u);
    const nlohmann::json &first = j["saves"][0];
    EXPECT_EQ(first["block"], 1);
    // Chains are given as block numbers from 1, in chain order, and not as the links stored on the
    // card, which count from 0.
    EXPECT_EQ(first["chain"], nlohmann::json({1, 2}));
    EXPECT_EQ(first["state"], "used");
    EXPECT_EQ(first["title"], jp[1].utf8);
    EXPECT_EQ(first["product_code"], "SLPM-00012");
    EXPECT_EQ(first["file_name"], "TWOBLOCK");
    // The letter stands in the directory name in front of the product code, "BI" for Japan, as
    // "BA" stands for America and "BE" for Europe.
    EXPECT_EQ(first["territory"], "I");
    EXPECT_EQ(first["size"], 16384);
    EXPECT_EQ(first["icon_frames"], 1);
    const nlohmann::json &lost = j["saves"][3];
    EXPECT_EQ(lost["block"], 5);
    EXPECT_EQ(lost["state"], "deleted");
    EXPECT_EQ(lost["chain"], nlohmann::json({5, 6}));
    EXPECT_EQ(lost["title"], "");
    // Without a save header nothing says how many icon frames there are, so the count is 0 rather
    // than a guess.
    EXPECT_EQ(lost["icon_frames"], 0);
    EXPECT_EQ(j["saves"][5]["chain"], nlohmann::json({8, 9, 10}));
    EXPECT_EQ(j["problems"], nlohmann::json::parse(R"([{"block": 5, "problem": "the first block has no save header"}])"));
}

TEST_F(kvimage_test, files_that_are_no_card_image_are_refused_with_what_was_expected)
{
    image card = cardimg::demo();
    // The length, 64 + 131072 bytes, is right for a card behind a 64-byte header. With zeros
    // throughout there is neither the 'VgsM' mark nor an 'MC' behind it, so length alone must not
    // be enough.
    bytes other_header(64 + card.size(), 0); // a header of another kind, and no card behind it
    // 0x84 = 132 bytes of header and one block make 8324 bytes, so the size fits a one-block save
    // and only the type byte set below tells the two consoles' saves apart.
    bytes ps2_save(0x84 + 8192, 0);          // a PS3 file of a PS2 save
    const uint8_t psv_magic[] = {0x00, 'V', 'S', 'P'};
    std::copy(psv_magic, psv_magic + 4, ps2_save.begin());
    ps2_save[0x3C] = 2;
    const struct {
        const char *what;
        bytes content;
        const char *says;
    } cases[] = {
        {"too short", bytes(1000, 'M'), "it is 1000 bytes; a card image is a raw card (131072 bytes starting 'MC')"},
        {"a 64-byte header that is not VgsM, no card behind", other_header, "the header is not 'VgsM' and no card header"},
        {"a DexDrive size without its mark", bytes(134976, 0), "a DexDrive file (134976 bytes starting '123-456-STD')"},
        {"a PS3 file of a PS2 save", ps2_save, "a PS2 save, which no PlayStation card holds"},
    };
    // The same name is written anew for each case, and both reading commands must refuse it in the
    // same words.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        put("card.mcr", c.content);
        for (const char *command : {"list", "check"}) {
            tool_result r = run({command, "card.mcr"});
            EXPECT_EQ(r.status, 1);
            // Nothing may have been printed before the refusal, or a script reading the output
            // would take part of a listing for a card.
            EXPECT_EQ(r.out, "");
            EXPECT_THAT(r.err, HasSubstr("Failed! 'card.mcr' is no card image: "));
            EXPECT_THAT(r.err, HasSubstr(c.says));
        }
    }
    tool_result r = run({"list", "missing.mcr"});
    EXPECT_EQ(r.status, 1);
    // A file that cannot be opened gives the system's reason in place of the list of formats that
    // were expected.
    EXPECT_EQ(r.err, "Failed! 'missing.mcr' is no card image: No such file or directory.\n");
}

// --- check --------------------------------------------------------------------

TEST_F(kvimage_test, check_names_exactly_the_problems_planted)
{
    // A good card first: it pins the exact text and the status 0 that other tests use as proof
    // that a card is whole.
    put("good.mcr", cardimg::demo());
    tool_result r = run({"check", "good.mcr"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "No problems.\n");

    using namespace cardimg;
    image img = formatted();
    frame(img, 0)[40] = 1;                                    // card header: a byte not zero
    add_save(img, {{1, 2}, "Loops", "SLUS-00001", "LOOPS001"});
    // Links count blocks from 0, so 0 names block 1 and closes the loop.
    set_link(img, 2, 0);                                      // 1 -> 2 -> 1
    // add_save made block 2 the last of its chain. It has to become a middle block, or its state
    // would say that the chain ends there.
    set_state(img, 2, MIDDLE);
    add_save(img, {{3, 4}, "Into Free", "SLUS-00003", "FREE0003"});
    // A default entry is a free block, so block 3 now links to a block that belongs to no save.
    set_entry(img, 4, entry{});                               // 3 -> free block 4
    add_save(img, {{5}, "Wrong Size", "SLUS-00005", "SIZE0005"});
    // The size field says 3 * 8192 = 24576 bytes, while the chain has the single block 5.
    set_size(img, 5, 3 * 8192);
    add_save(img, {{6}, "No Header", "SLUS-00006", "NOHEAD06"});
    // A block has 64 frames of 128 bytes, so frame 6 * 64 is the first of block 6 and begins the
    // save header. Changing its first letter is enough for the header not to be recognised.
    frame(img, 6 * 64)[0] = 'X';
    set_state(img, 7, 0x77);                                  // an unknown state
    add_save(img, {{8, 9}, "Checksum", "SLUS-00008", "CHECKS08"});
    break_checksum(img, 9);                                   // 8 -> a damaged block
    entry stray;
    stray.state = MIDDLE;
    set_entry(img, 10, stray);                                // a middle block no chain reaches
    add_save(img, {{11, 12}, "Off The Card", "SLUS-00011", "OFFCARD1"});
    // No block has this number, since links run from 0 to 14. The change causes two problems:
    // block 11's chain leaves the card, and block 12, still marked as a last block, is no longer
    // reached by anything.
    set_link(img, 11, 0x0123);
    put("bad.mcr", img);
    r = run({"check", "bad.mcr"});
    EXPECT_EQ(r.status, 1);
    // Lines come in block order. Blocks 2 and 4 get none of their own: the loop is told at block 1
    // where the chain begins, and block 4 is merely free.
    EXPECT_EQ(r.out, "Block  0: the card header frame holds other bytes than zeros\n"
                     "Block  1: the chain loops: block 2 links back to block 1\n"
                     "Block  3: the chain runs into free block 4\n"
                     "Block  5: the first block gives the save 24576 bytes, but its chain has 1 block\n"
                     "Block  6: the first block has no save header\n"
                     "Block  7: state 0x77 is neither used, deleted nor free\n"
                     "Block  8: the chain runs into block 9, whose directory frame is damaged\n"
                     "Block  9: the directory frame's checksum is wrong\n"
                     "Block 10: middle block 10 is reached by no save's chain\n"
                     "Block 11: the chain leaves the card: block 11 links to 0x0123\n"
                     "Block 12: last block 12 is reached by no save's chain\n"
                     "11 problems.\n");
}

// --- convert ------------------------------------------------------------------

TEST_F(kvimage_test, convert_round_trips_raw_gme_and_vgsm)
{
    image card = cardimg::lister_demo();
    put("card.mcr", card);
    // Without --format the ending of the output name chooses the format. The capitals in
    // "card.MEM" are deliberate: the ending must count in either case.
    ASSERT_EQ(run({"convert", "card.mcr", "card.gme"}).status, 0);
    ASSERT_EQ(run({"convert", "card.gme", "card.MEM"}).status, 0);
    ASSERT_EQ(run({"convert", "card.MEM", "back.mcr"}).status, 0);
    EXPECT_EQ(get("card.gme"), container::card_file(container::kind::gme, card.data()));
    EXPECT_EQ(get("card.MEM"), container::card_file(container::kind::vgs, card.data()));
    // Raw to GME to VGS and back to raw: if any step dropped or altered a byte of the card, this
    // comparison would fail.
    EXPECT_EQ(get("back.mcr"), card);
    bytes gme = get("card.gme");
    // The length 12 takes in the zero byte that ends the literal, so the eleven letters of the
    // mark and the zero after them are both checked.
    EXPECT_EQ(text(bytes(gme.begin(), gme.begin() + 12)), std::string("123-456-STD", 12));
    // The header keeps a table of states from 0x15 and one of links from 0x25, both indexed by
    // block with entry 0 for the directory block. Block 3 is thus at 0x18 and 0x28, and 0x51 is
    // the state of a first block in use.
    EXPECT_EQ(gme[0x15 + 3], 0x51); // the copies of the directory states and links
    EXPECT_EQ(gme[0x25 + 3], 3);    // block 3 links to 4

    // Same format in and out: the same bytes, comments and header words kept.
    bytes commented = container::card_file(container::kind::gme, card.data());
    const std::string comment = "my best lap";
    // Comments have 256 bytes per block from 0x40 on, so this one, at 0x40 + 512 = 0x240, is the
    // third slot. It is text outside the card itself, which a conversion that rebuilt the header
    // would lose.
    std::copy(comment.begin(), comment.end(), commented.begin() + 0x40 + 256 * 2);
    put("commented.gme", commented);
    bytes odd_vgs = container::card_file(container::kind::vgs, card.data());
    // A header byte that differs from what the generator writes; it must come through unchanged as
    // well.
    odd_vgs[8] = 7;
    put("odd.vgs", odd_vgs);
    // "out.bin" says nothing about the format, so --format has to. --force is needed from the
    // second round on, when out.bin is there from the round before.
    for (const auto &[in, format] : {std::pair{"commented.gme", "gme"}, {"odd.vgs", "vgs"}, {"card.mcr", "raw"}}) {
        SCOPED_TRACE(in);
        tool_result r = run({"convert", "--force", in, "out.bin", "--format", format});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(get("out.bin"), get(in));
    }
    tool_result r = run({"convert", "card.mcr", "x.gme", "--format", "dex"});
    // An unknown format is an error of use, status 2, and is found before the output file is
    // created.
    EXPECT_EQ(r.status, 2);
    EXPECT_FALSE(file_exists(dir.file("x.gme")));
}

// --- export and import ----------------------------------------------------------

TEST_F(kvimage_test, export_then_import_into_a_blank_card_gives_the_save_back)
{
    image card = cardimg::formatted();
    cardimg::add_save(card, {{1, 2, 3}, "Three Blocks", "SLES-01234", "THREE123", 'E'});
    put("card.mcr", card);
    put("blank.gme", container::card_file(container::kind::gme, cardimg::formatted().data()));
    tool_result r = run({"export", "card.mcr", "1", "save.mcs"});
    ASSERT_EQ(r.status, 0) << r.err;
    bytes save = get("save.mcs");
    // A .mcs file is the save's first directory frame of 128 bytes followed by its blocks: 128 + 3
    // * 8192 = 24704 bytes.
    ASSERT_EQ(save.size(), 128u + 3 * 8192);
    EXPECT_TRUE(std::equal(save.begin(), save.begin() + 128, cardimg::frame(card, 1)));
    // Block 0 holds the directory, so block 1 begins at byte 8192 of the image.
    EXPECT_TRUE(std::equal(save.begin() + 128, save.end(), card.begin() + 8192));

    r = run({"import", "blank.gme", "save.mcs"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Imported 'save.mcs' into 'blank.gme', blocks 1, 2, 3.\n");
    bytes gme = get("blank.gme");
    ASSERT_EQ(gme.size(), container::file_bytes(container::kind::gme));
    image imported(gme.begin() + container::GME_HEADER_BYTES, gme.end());
    // The same first directory frame and blocks; the chain's other frames
    // written anew: state, link and checksum.
    EXPECT_TRUE(std::equal(imported.begin() + 128, imported.begin() + 256, card.begin() + 128));
    // On a blank card the save gets blocks 1 to 3 again, the same as where it came from, which is
    // why frames and data can be compared at equal offsets.
    EXPECT_TRUE(std::equal(imported.begin() + 8192, imported.begin() + 4 * 8192, card.begin() + 8192));
    EXPECT_TRUE(std::equal(imported.begin() + 4 * 8192, imported.end(), cardimg::formatted().begin() + 4 * 8192));
    for (int b : {2, 3}) {
        const uint8_t *f = cardimg::frame(imported, b);
        EXPECT_EQ(f[0], b == 2 ? 0x52 : 0x53);
        // The link is two bytes, low byte first, counting from 0: block 2 holds 2 for block 3, and
        // the last block holds 0xFFFF for no next one. 0x52 and 0x53 are the states of a middle
        // and a last block.
        EXPECT_EQ(f[8] | f[9] << 8, b == 2 ? 2 : 0xFFFF);
        EXPECT_TRUE(cardview::analyse(imported.data()).blocks[b].good_checksum);
    }
    EXPECT_TRUE(cardview::analyse(imported.data()).problems.empty());
    // A GME header repeats the directory states, so an edit of the card has to update that copy
    // too, or header and card would disagree.
    EXPECT_EQ(gme[0x15 + 2], 0x52);
    EXPECT_EQ(std::vector<std::string>(entries()),
              (std::vector<std::string>{"blank.gme", "card.mcr", "save.mcs"}));

    // Into a card whose free blocks are elsewhere: never-used blocks, lowest
    // first; the deleted save in block 5 is kept, as a console keeps it.
    image other = cardimg::demo(); // 1..8 used but 5 deleted; 9..15 free
    put("other.mcr", other);
    r = run({"import", "other.mcr", "save.mcs"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Imported 'save.mcs' into 'other.mcr', blocks 9, 10, 11.\n");
    image after = get("other.mcr");
    cardview::card_view view = cardview::analyse(after.data());
    const cardview::save_view *moved = cardview::save_at(view, 9);
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(moved->chain.to_vector(), (std::vector<int>{9, 10, 11}));
    EXPECT_TRUE(moved->whole()) << cardview::problem_text(moved->broken);
    // The second block of the save, once in block 2, is now in block 10; this fails if data were
    // copied in a different order from the chain.
    EXPECT_TRUE(std::equal(after.begin() + 10 * 8192, after.begin() + 11 * 8192, card.begin() + 2 * 8192));
    EXPECT_TRUE(std::equal(after.begin() + 8192, after.begin() + 9 * 8192, other.begin() + 8192)); // blocks 1..8
    EXPECT_TRUE(std::equal(cardimg::frame(after, 5), cardimg::frame(after, 6), cardimg::frame(other, 5)));
    // Bringing the deleted save back is the real proof that the import left both its directory
    // frames and its blocks alone.
    EXPECT_EQ(run({"undelete", "other.mcr", "5"}).status, 0);
}

// Status 1 stands for a request the files do not allow, status 2 for a command line that is wrong
// in itself. Neither may change or create a file.
TEST_F(kvimage_test, export_and_import_refusals_leave_every_file_as_it_was)
{
    image card = cardimg::lister_demo();
    put("card.mcr", card);
    // Fourteen saves of one block leave block 15 as the one free block. It serves twice: as a free
    // block to export from, and as too little room for a save of three.
    image full = cardimg::formatted();
    for (int b = 1; b <= 14; b++)
        cardimg::add_save(full, {{b}, "One", "SLUS-00001", "ONE00001"});
    put("full.mcr", full);
    ASSERT_EQ(run({"export", "card.mcr", "3", "three.mcs"}).status, 0);
    bytes three = get("three.mcs");
    bytes ragged = three;
    // Cut by 100 bytes, what follows the 128-byte frame is no longer a multiple of 8192.
    ragged.resize(ragged.size() - 100);
    put("ragged.mcs", ragged);
    const struct {
        const char *what;
        std::vector<std::string> args;
        const char *says;
    } cases[] = {
        {"a middle block", {"export", "card.mcr", "4", "x.mcs"}, "block 4 is not the first block of a save"},
        {"a free block", {"export", "full.mcr", "15", "x.mcs"}, "block 15 is not the first block of a save"},
        {"a broken chain", {"export", "card.mcr", "7", "x.mcs"}, "the save in block 7 is not whole"},
        {"no room", {"import", "full.mcr", "three.mcs"}, "the save needs 3 free blocks and the card has 1"},
        {"not whole blocks", {"import", "card.mcr", "ragged.mcs"}, "not a whole number of 8192-byte blocks"},
        {"a card for a save", {"import", "card.mcr", "card.mcr"}, "no single save"},
    };
    // The whole list of names is compared after each case, so an x.mcs begun and then given up, or
    // a scratch file, would be noticed.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        tool_result r = run(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_THAT(r.err, HasSubstr(c.says));
        EXPECT_EQ(get("card.mcr"), card);
        EXPECT_EQ(get("full.mcr"), full);
        EXPECT_EQ(entries(), (std::vector<std::string>{"card.mcr", "full.mcr", "ragged.mcs", "three.mcs"}));
    }
    // Block numbers run from 1 to 15 and are decimal, so 16 and "0x3" are refused as errors of use
    // without regard to what the card holds.
    EXPECT_EQ(run({"export", "card.mcr", "16", "x.mcs"}).status, 2);
    EXPECT_EQ(run({"export", "card.mcr", "0x3", "x.mcs"}).status, 2);
}

// --- delete and undelete --------------------------------------------------------

TEST_F(kvimage_test, delete_then_undelete_gives_the_original_bytes_back)
{
    image card = cardimg::lister_demo();
    put("card.mcr", card);
    tool_result r = run({"delete", "card.mcr", "3"});
    ASSERT_EQ(r.status, 0) << r.err;
    image deleted = get("card.mcr");
    // The save's chain is 3, 4, 6, skipping 5, so the delete has to follow the links and not take
    // three blocks in a row.
    for (int b : {3, 4, 6}) {
        // Deleting changes just the upper half of the state byte: 0x51, 0x52 and 0x53 become 0xA1,
        // 0xA2 and 0xA3. The lower half still tells first, middle and last apart, which is what
        // lets undelete restore the exact state.
        EXPECT_EQ(cardimg::frame(deleted, b)[0], 0xA0 | (cardimg::frame(card, b)[0] & 0x0F));
        // The state byte is covered by the frame's checksum, so the checksum must be written anew
        // with it.
        EXPECT_EQ(cardview::analyse(deleted.data()).blocks[b].good_checksum, true);
    }
    r = run({"undelete", "card.mcr", "3"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Equality of the whole image shows that links, sizes, checksums and data are all back, not
    // merely the states.
    EXPECT_EQ(get("card.mcr"), card);

    // Deleting twice, or bringing back a save in use, is refused.
    EXPECT_EQ(run({"undelete", "card.mcr", "3"}).status, 1);
    EXPECT_EQ(run({"delete", "card.mcr", "9"}).status, 1); // 9 is deleted already
    EXPECT_EQ(get("card.mcr"), card);
}

TEST_F(kvimage_test, undelete_refuses_when_a_block_of_the_chain_was_reused)
{
    image card = cardimg::formatted();
    cardimg::save gone{{2, 3}, "Gone", "SLUS-00002", "GONE0002"};
    cardimg::add_save(card, gone);
    // add_save and then delete_save leave a deleted save with its links intact, just as one
    // deleted on a console, so it could still be brought back.
    cardimg::delete_save(card, gone);
    cardimg::add_save(card, {{1}, "Keeps 1", "SLUS-00001", "KEEP0001"});
    put("card.mcr", card);
    image one = cardimg::formatted();
    cardimg::add_save(one, {{1}, "New", "SLUS-00009", "NEW00009"});
    put("one.mcr", one);
    ASSERT_EQ(run({"export", "one.mcr", "1", "new.mcs"}).status, 0);
    // Blocks 1 and 4 to 15 are now in use, leaving 2 and 3 of the deleted save as the only room.
    // The names differ, FILL1004 to FILL1015, so that no two saves share a directory name.
    for (int b = 4; b <= 15; b++) // no never-used block left: the deleted save's are taken
        cardimg::add_save(card, {{b}, "Filler", "SLUS-01000", "FILL" + std::to_string(1000 + b)});
    put("card.mcr", card);
    tool_result r = run({"import", "card.mcr", "new.mcs"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The new save needs one block and takes block 2, the lowest. That ends the deleted save,
    // since its first block is gone, and the message has to say so.
    EXPECT_EQ(r.out, "Imported 'new.mcs' into 'card.mcr', block 2. Overwritten: the deleted save in block 2 (there "
                     "were too few never-used blocks).\n");
    // What is left of the deleted save (its last block 3) is no problem.
    EXPECT_EQ(run({"check", "card.mcr"}).out, "No problems.\n");
    image before = get("card.mcr");
    r = run({"undelete", "card.mcr", "2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("block 2 is not the first block of a deleted save"));

    // Block 3 reused by a new save while 2 is still deleted.
    image reused = card;
    cardimg::add_save(reused, {{3}, "Took 3", "SLUS-00003", "TOOK0003"});
    put("reused.mcr", reused);
    r = run({"undelete", "reused.mcr", "2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("it has been reused"));
    // Both refusals must leave their cards alone, including the one edited successfully further
    // up, hence the comparison with the bytes read after that import.
    EXPECT_EQ(get("reused.mcr"), reused);
    EXPECT_EQ(get("card.mcr"), before);
}

// A save in use whose chain runs into a deleted save's block: bringing that
// save back would make the block part of both chains in use, and deleting
// either later would lose the other's. The undelete is refused.
TEST_F(kvimage_test, undelete_refuses_when_its_blocks_would_join_the_chain_of_a_save_in_use)
{
    image card = cardimg::formatted();
    cardimg::add_save(card, {{5, 10}, "Runs on", "SLUS-00005", "RUNS0005"});
    cardimg::save gone{{9, 10}, "Gone", "SLUS-00009", "GONE0009"};
    // The second save is laid over block 10 of the first. Its delete then turns that block into
    // 0xA3, so the chain 5 -> 10 of a save in use ends in a deleted block, and 9 -> 10 is a
    // deleted save that looks whole by itself.
    cardimg::add_save(card, gone);
    cardimg::delete_save(card, gone);
    put("card.mcr", card);
    tool_result r = run({"undelete", "card.mcr", "9"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_THAT(r.err, HasSubstr("block 10 of the save would join the chain of the save in block 5"));
    EXPECT_EQ(get("card.mcr"), card);
}

// --- icons ----------------------------------------------------------------------

// Reads a PNG as 8-bit RGBA.
bool read_png(const std::string &path, unsigned &w, unsigned &h, bytes &rgba)
{
    // libpng's simplified API wants the structure zeroed and the version set before the first
    // call.
    png_image img;
    std::memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, path.c_str()))
        return false;
    // The format is set between the two calls: the first fills in the size and the file's own
    // format, and the second converts to the one asked for here. PNG_IMAGE_SIZE depends on it as
    // well, so the buffer is sized after this line.
    img.format = PNG_FORMAT_RGBA;
    w = img.width;
    h = img.height;
    rgba.assign(PNG_IMAGE_SIZE(img), 0);
    // A row stride of 0 means rows packed without gaps, so pixel (x, y) starts at 4 * (16 * y + x)
    // in an icon 16 wide. No background or colour map is needed, because the output keeps its
    // alpha and is not indexed.
    return png_image_finish_read(&img, nullptr, rgba.data(), 0, nullptr) != 0;
}

TEST_F(kvimage_test, icons_are_pngs_whose_pixels_match_the_icon)
{
    image card = icon_card();
    put("card.mcr", card);

    tool_result r = run({"icons", "--all", "card.mcr", "icons"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Wrote 'icons/2-1.png'.\nWrote 'icons/2-2.png'.\n");
    // The expected RGBA of the icon's four colours. Colour 0 has alpha 0 and must come out
    // transparent; the other three are opaque.
    const uint8_t want[4][4] = {{0, 0, 0, 0}, {0xFF, 0, 0, 0xFF}, {0, 0xFF, 0, 0xFF}, {0, 0, 0x84, 0xFF}};
    // Frames are counted from 1, in the file names as well as in the pattern.
    for (std::size_t f = 1; f <= 2; f++) {
        SCOPED_TRACE(f);
        unsigned w = 0, h = 0;
        bytes rgba;
        ASSERT_TRUE(read_png(dir.file("icons/2-" + std::to_string(f) + ".png"), w, h, rgba));
        ASSERT_EQ(w, 16u);
        ASSERT_EQ(h, 16u);
        // The pattern runs in diagonals and moves on by one colour per frame: pixel (0, 0) has
        // colour 1, red, in frame 1 and colour 2, green, in frame 2. Frames written in the wrong
        // order, or the same one twice, would not match.
        for (std::size_t y = 0; y < 16; y++)
            for (std::size_t x = 0; x < 16; x++)
                for (std::size_t c = 0; c < 4; c++)
                    ASSERT_EQ(rgba[4 * (16 * y + x) + c], want[(x + y + f) % 4][c]) << x << "," << y;
    }
    r = run({"icons", "card.mcr", "icons"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Wrote 'icons/2.png'.\n");
    // Without --all the first frame is written alone, under the block number, and its file has the
    // same bytes as the first one of --all.
    EXPECT_EQ(read_file(dir.file("icons/2.png")), read_file(dir.file("icons/2-1.png")));
}

TEST_F(kvimage_test, usage_errors_and_help)
{
    // The card exists and is good, so status 2 can only come from the arguments.
    put("card.mcr", cardimg::demo());
    // No command, no file, an unknown command, an argument too many, an unknown option, an option
    // without its value, and options that belong to other commands. The last kind has to be
    // refused too, since ignoring --write or --replace would let the user think it had an effect.
    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{}, {"list"}, {"frobnicate", "card.mcr"}, {"list", "--all", "card.mcr"},
                                               {"repair", "card.mcr", "more"}, {"list", "-x", "card.mcr"},
                                               {"convert", "card.mcr", "x.gme", "--format"},
                                               {"list", "--replace", "card.mcr"}, {"check", "--write", "card.mcr"}}) {
        tool_result r = run(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_THAT(r.err, HasSubstr("Use: kvimage COMMAND"));
    }
    tool_result r = run({"--help"});
    EXPECT_EQ(r.status, 0);
    for (const char *command :
         {"list", "check", "convert", "export", "import", "delete", "undelete", "repair", "icons"})
        EXPECT_THAT(r.out, HasSubstr(std::string("  ") + command + " ")) << command;
    // The whole line is compared, and the version comes from the build's own macro, so the test
    // need not change with a release.
    EXPECT_EQ(run({"--version"}).out, std::string("kvimage (korvane) ") + KORVANE_VERSION + "\n");
}

// A listing that never reached its reader is no success.
TEST_F(kvimage_test, a_listing_that_cannot_be_written_fails)
{
    put("card.mcr", cardimg::demo());
    // Both commands would end with status 0 on this good card, so the status 1 below can only come
    // from the lost output.
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{{"list", "--json", "card.mcr"},
                                                                                      {"check", "card.mcr"}}) {
        SCOPED_TRACE(args[0]);
        tool_invocation inv;
        inv.argv = {"kvimage"};
        inv.argv.insert(inv.argv.end(), args.begin(), args.end());
        inv.dir = dir.path();
        // Each write to /dev/full fails with "no space left". Output that fits in the stdio buffer
        // meets that error only when it is flushed, so the program has to look at the result of
        // the flush before it chooses its exit status.
        inv.stdout_file = "/dev/full";
        tool_result r = run_tool(inv);
        EXPECT_EQ(r.status, 1);
        EXPECT_THAT(r.err, StartsWith("kvimage: error writing standard output: "));
        // A single newline means a single message, not one for each piece of output that was lost.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

// --- what an output or an edit may touch ---------------------------------------

TEST_F(kvimage_test, an_existing_output_is_replaced_only_with_force)
{
    put("card.mcr", icon_card());
    // The directory has to be there before the run so that an icon file can already lie in it.
    ASSERT_EQ(mkdir(dir.file("icons").c_str(), 0755), 0);
    const struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"convert", "card.mcr", "out.gme"}, "out.gme"},
        {{"export", "card.mcr", "2", "out.mcs"}, "out.mcs"},
        {{"icons", "card.mcr", "icons"}, "icons/2.png"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0]);
        // In turn, the file a conversion, an export and an icon would write. The text is no valid
        // output of any of them, so it is easy to see whether it was touched.
        write_file(dir.file(c.out), "the user's earlier file");
        tool_result r = run(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_THAT(r.err, HasSubstr("exists already"));
        EXPECT_THAT(r.err, HasSubstr("Give --force to replace"));
        EXPECT_EQ(read_file(dir.file(c.out)), "the user's earlier file");
        std::vector<std::string> forced = c.args;
        // Position 1 is right behind the command name. Only the option differs from the refused
        // run, so the option alone explains the different result.
        forced.insert(forced.begin() + 1, "--force");
        r = run(forced);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(read_file(dir.file(c.out)), "the user's earlier file");
    }
    // The card, the directory and the two outputs: neither the refused nor the forced runs may
    // leave a scratch file beside them.
    EXPECT_EQ(entries(), (std::vector<std::string>{"card.mcr", "icons", "out.gme", "out.mcs"}));
    tool_result r = run({"list", "--force", "card.mcr"});
    EXPECT_EQ(r.status, 2) << "only commands that write an output take --force";
}

TEST_F(kvimage_test, an_output_onto_the_input_is_refused_before_anything_is_written)
{
    put("card.mcr", cardimg::demo());
    // The link's target is relative and so is looked up beside the link itself, in the test's
    // directory.
    ASSERT_EQ(symlink("card.mcr", dir.file("link.mcr").c_str()), 0);
    // "./sub/../card.mcr" can only be resolved if sub exists. It names the same file in a spelling
    // that no comparison of the two names would find equal.
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
    const std::string card = read_file(dir.file("card.mcr"));
    // The same file by one name, through a link on either side, and by a longer path. What counts
    // is the file reached and not how it is written, and --force, which allows replacing an
    // output, does not allow this.
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"export", "card.mcr", "1", "card.mcr"},
             {"export", "--force", "card.mcr", "1", "card.mcr"},
             {"export", "--force", "card.mcr", "1", "link.mcr"},
             {"export", "--force", "link.mcr", "1", "./sub/../card.mcr"},
             {"convert", "--force", "card.mcr", "card.mcr", "--format", "gme"},
             {"convert", "--force", "link.mcr", "card.mcr"},
         }) {
        SCOPED_TRACE(args[0] + " " + args[args.size() - 1]);
        tool_result r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_THAT(r.err, HasSubstr("is the file being read; nothing was written"));
        EXPECT_EQ(read_file(dir.file("card.mcr")), card);
        // The link is still there and no new file has appeared, so the refusal came before an
        // output was begun.
        EXPECT_EQ(entries(), (std::vector<std::string>{"card.mcr", "link.mcr", "sub"}));
    }
}

TEST_F(kvimage_test, icons_never_write_through_a_link_another_user_planted)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: the links are planted by another user";
    put("card.mcr", icon_card());
    // A directory `nobody` may write, in which nobody planted 2.png and
    // 2-1.png as links to a file of root's elsewhere.
    temp_dir roots;
    write_file(roots.file("precious.txt"), "root's own");
    const std::string shared = dir.file("shared");
    ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
    // The directory is given away while root goes on writing in it: its new owner may put any name
    // there, links included.
    ASSERT_EQ(chown(shared.c_str(), NOBODY, NOBODY), 0);
    for (const char *name : {"2.png", "2-1.png"}) {
        std::string planted = shared + "/" + name;
        ASSERT_EQ(symlink(roots.file("precious.txt").c_str(), planted.c_str()), 0);
        // lchown changes the owner of the link itself; chown would follow it and give away root's
        // file instead.
        ASSERT_EQ(lchown(planted.c_str(), NOBODY, NOBODY), 0);
    }
    // The round without --all wants 2.png, the round with it 2-1.png and 2-2.png. Replacing 2.png
    // in the first round leaves the link 2-1.png in place for the second.
    for (bool all : {false, true}) {
        std::vector<std::string> args = {"icons", "card.mcr", "shared"};
        if (all)
            args.insert(args.begin() + 1, "--all");
        tool_result r = run(args);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_THAT(r.err, HasSubstr("exists already; no icon was written"));
        // With --all only 2-1.png is taken and 2-2.png is not, yet neither is written: the names
        // have to be looked at before the first icon goes out.
        EXPECT_FALSE(file_exists(shared + "/2-2.png")) << "nothing written when one name is taken";
        args.insert(args.begin() + 1, "--force");
        r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        struct stat st;
        // lstat looks at the name itself. stat would follow the link and report a regular file
        // even if the link were still there.
        ASSERT_EQ(lstat((shared + (all ? "/2-1.png" : "/2.png")).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link itself was replaced";
        EXPECT_EQ(static_cast<int>(st.st_uid), 0);
    }
    EXPECT_EQ(read_file(roots.file("precious.txt")), "root's own");
    // A file written next to the target and then renamed would leave precious.txt unread but
    // litter root's directory; the count finds whatever else lies there.
    int in_roots = 0;
    for (const auto &e : std::filesystem::directory_iterator(roots.path()))
        in_roots += e.path().filename() != "precious.txt";
    EXPECT_EQ(in_roots, 0) << "no scratch file in the link target's directory";
}

TEST_F(kvimage_test, an_edit_by_root_keeps_the_owner_group_and_mode_of_a_users_card)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to edit another user's card";
    image card = cardimg::formatted();
    cardimg::add_save(card, {{1}, "One", "SLES-00001", "ONE00001", 'E'});
    put("card.mcr", card);
    // The save is exported first because the import further down needs it, and the card still
    // belongs to root at this point.
    ASSERT_EQ(run({"export", "card.mcr", "1", "save.mcs"}).status, 0);
    ASSERT_EQ(chown(dir.file("card.mcr").c_str(), NOBODY, NOBODY), 0);
    ASSERT_EQ(chmod(dir.file("card.mcr").c_str(), 0640), 0);
    // The order matters: undelete needs the delete before it, and after the undelete the card
    // holds this save again, so the import of the same one needs --replace.
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"delete", "card.mcr", "1"}, {"undelete", "card.mcr", "1"}, {"import", "--replace", "card.mcr", "save.mcs"}}) {
        SCOPED_TRACE(args[0]);
        tool_result r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        struct stat st;
        ASSERT_EQ(stat(dir.file("card.mcr").c_str(), &st), 0);
        EXPECT_EQ(static_cast<int>(st.st_uid), NOBODY);
        EXPECT_EQ(static_cast<int>(st.st_gid), NOBODY);
        // The mask 07777 drops the file type bits, leaving the permissions and the three special
        // bits to compare with 0640.
        EXPECT_EQ(st.st_mode & 07777, 0640u);
    }
}

TEST_F(kvimage_test, an_edit_that_cannot_keep_the_owner_is_refused_and_changes_nothing)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run as another user";
    // Root's card, writable by all, in a directory of nobody's: nobody could
    // rename an edit over it, but the edit would then be nobody's.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    // The right to create and rename files belongs to the directory and not to the file, so this
    // is what would let the other user put a new file in the card's place.
    ASSERT_EQ(chown(dir.path().c_str(), NOBODY, NOBODY), 0);
    put("card.mcr", cardimg::demo());
    ASSERT_EQ(chmod(dir.file("card.mcr").c_str(), 0666), 0);
    const std::string card = read_file(dir.file("card.mcr"));
    tool_invocation inv;
    // The program is started from a copy in the test's directory, which is why 'kvimage' stands
    // beside the card in the list compared at the end.
    inv.argv = {program_copy(dir.path(), "kvimage"), "delete", "card.mcr", "1"};
    inv.dir = dir.path();
    inv.as_user = NOBODY;
    tool_result r = run_tool(inv);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("its owner and group cannot be kept"));
    EXPECT_EQ(read_file(dir.file("card.mcr")), card);
    struct stat st;
    ASSERT_EQ(stat(dir.file("card.mcr").c_str(), &st), 0);
    // Had the card been replaced by a new file, the owner would be the user who ran the program
    // and not root.
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(directory_entries(dir.path()), (std::vector<std::string>{"card.mcr", "kvimage"}));
}

TEST_F(kvimage_test, a_read_only_card_or_one_a_simulated_card_holds_is_not_edited)
{
    put("card.mcr", cardimg::demo());
    const std::string card = read_file(dir.file("card.mcr"));
    // Root may open such a file for writing in spite of its mode. For the refusal to hold when the
    // tests run as root, it has to come from the mode bits and not from a failed open.
    ASSERT_EQ(chmod(dir.file("card.mcr").c_str(), 0444), 0);
    tool_result r = run({"delete", "card.mcr", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("'card.mcr' is read-only; nothing was changed"));
    EXPECT_EQ(read_file(dir.file("card.mcr")), card);

    // The mode is put back so that the refusal expected next comes from the lock and not from the
    // file being read-only.
    ASSERT_EQ(chmod(dir.file("card.mcr").c_str(), 0644), 0);
    int held = open(dir.file("card.mcr").c_str(), O_RDONLY);
    // A shared lock can be taken on a descriptor opened for reading, and it conflicts with an
    // exclusive one asked for through another open of the file. The program must ask without
    // waiting: the lock is released after the run, so a waiting program would hang here.
    ASSERT_EQ(flock(held, LOCK_SH), 0); // as a running simulated card holds its image
    r = run({"delete", "card.mcr", "1"});
    close(held);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("'card.mcr' is in use by another program"));
    EXPECT_EQ(read_file(dir.file("card.mcr")), card);
    EXPECT_EQ(entries(), std::vector<std::string>{"card.mcr"});
}

// --- every kind of file, and what real files and card managers leave --------------

// A card with the saves of the tests below: one in 1, one of three blocks in
// 2, 3, 4 (named BASLUS-00958GS2-1), a deleted one in 6, 7; the rest free.
image saves_card()
{
    image card = cardimg::formatted();
    cardimg::add_save(card, {{1}, "First", "SLUS-00001", "FIRST001"});
    cardimg::add_save(card, {{2, 3, 4}, "Gran Saga", "SLUS-00958", "GS2-1"});
    cardimg::save gone{{6, 7}, "Gone But Kept", "SLES-00606", "GONE0606", 'E'};
    cardimg::add_save(card, gone);
    cardimg::delete_save(card, gone);
    return card;
}

TEST_F(kvimage_test, a_card_behind_an_unknown_64_byte_header_and_a_single_save_are_listed)
{
    image card = saves_card();
    bytes mem = container::card_file(container::kind::vgs, card.data());
    const char header[] = "FF9 emulator card"; // not 'VgsM'; the card behind it is good
    // Copies the text with its closing zero over the start of the 64-byte header, wiping out the
    // 'VgsM' mark but leaving the card from byte 64 on as it was.
    std::memcpy(mem.data(), header, sizeof header);
    put("ff9e.mem", mem);
    tool_result r = run({"list", "ff9e.mem"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Cut before the first block line to compare just the format line and the note.
    EXPECT_EQ(r.out.substr(0, r.out.find("Block  1")),
              "'ff9e.mem': vgs card image\nNote: its 64-byte header is not 'VgsM' and was skipped; the card starts "
              "'MC' behind it.\n");
    EXPECT_THAT(r.out, HasSubstr("Block  2: used    'Gran Saga' SLUS-00958 GS2-1, 3 blocks, 24576 bytes\n"));

    put("card.mcr", card);
    ASSERT_EQ(run({"export", "card.mcr", "2", "gs.mcs"}).status, 0);
    r = run({"list", "gs.mcs"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "'gs.mcs': mcs single save\nSave: used    'Gran Saga' SLUS-00958 GS2-1, 3 blocks, 24576 bytes\n");
    r = run({"check", "gs.mcs"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "No problems.\n");
    bytes broken = get("gs.mcs");
    // The last byte of a 128-byte directory frame is its checksum, the XOR of the 127 bytes before
    // it. Flipping it makes the frame wrong and leaves the rest of the save as it was.
    broken[127] ^= 0xFF;
    put("broken.mcs", broken);
    r = run({"check", "broken.mcs"});
    EXPECT_EQ(r.status, 1);
    // A single save has no block number of its own, so its problems are headed "Save:" in place of
    // "Block".
    EXPECT_EQ(r.out, "Save: the directory frame's checksum is wrong\n1 problem.\n");
}

TEST_F(kvimage_test, import_never_puts_a_second_save_of_one_name_on_a_card)
{
    image card = saves_card();
    put("card.mcr", card);
    ASSERT_EQ(run({"export", "card.mcr", "2", "gs.mcs"}).status, 0);
    tool_result r = run({"import", "card.mcr", "gs.mcs"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("the card holds a save of the same directory name 'BASLUS-00958GS2-1' in block 2"));
    EXPECT_THAT(r.err, HasSubstr("--replace"));
    // The refusal comes although there is room: blocks 5 and 8 to 15 would hold the three blocks
    // of the save easily.
    EXPECT_EQ(get("card.mcr"), card);

    // --replace: the old one deleted (and kept, as there is room), the new one in never-used blocks.
    r = run({"import", "--replace", "card.mcr", "gs.mcs"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The new save goes around both deleted ones: never-used 5, then 8 and 9, past 6 and 7 and
    // without taking back 2, 3 and 4, which --replace has just deleted.
    EXPECT_EQ(r.out, "Imported 'gs.mcs' into 'card.mcr', blocks 5, 8, 9. The save of the same name in block 2 was "
                     "deleted.\n");
    EXPECT_EQ(run({"check", "card.mcr"}).out, "No problems.\n");
    // Byte 0 of directory frame 2: 0xA1 is a deleted first block, so the old save can still be
    // found there.
    EXPECT_EQ(get("card.mcr")[2 * 128], 0xA1);

    // A card that has two already: check names them.
    image twice = card;
    // The generator does not look for equal names, so it can build what the program refuses to
    // make. The problem is told at the later block, 10, and points back to 2.
    cardimg::add_save(twice, {{10}, "Gran Saga", "SLUS-00958", "GS2-1"});
    put("twice.mcr", twice);
    r = run({"check", "twice.mcr"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Block 10: the save in block 10 has the directory name (product code and file name) of the save "
                     "in block 2; a console keeps one\n1 problem.\n");
}

TEST_F(kvimage_test, import_keeps_deleted_saves_while_never_used_blocks_are_left)
{
    image card = saves_card(); // 6, 7 deleted; 5 and 8..15 never used
    image other = cardimg::formatted();
    cardimg::add_save(other, {{1, 2}, "Two", "SLUS-00002", "TWO00002"});
    put("other.mcr", other);
    ASSERT_EQ(run({"export", "other.mcr", "1", "two.mcs"}).status, 0);
    put("card.mcr", card);
    tool_result r = run({"import", "card.mcr", "two.mcs"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Two blocks are needed and 5 is followed by the deleted 6 and 7, so the second is 8. A save
    // need not lie in neighbouring blocks.
    EXPECT_EQ(r.out, "Imported 'two.mcs' into 'card.mcr', blocks 5, 8.\n");
    EXPECT_EQ(run({"undelete", "card.mcr", "6"}).status, 0); // still there to bring back

    // Only deleted blocks left: --keep-deleted refuses, else they are taken and named.
    image full = card;
    for (int b = 8; b <= 15; b++)
        cardimg::add_save(full, {{b}, "Filler", "SLUS-01000", "FILL" + std::to_string(1000 + b)});
    // Block 5 is filled as well, since one never-used block left over would change the numbers in
    // the messages below.
    cardimg::add_save(full, {{5}, "Filler", "SLUS-01000", "FILL1005"});
    put("full.mcr", full);
    r = run({"import", "--keep-deleted", "full.mcr", "two.mcs"});
    EXPECT_EQ(r.status, 1);
    // The message names a deleted save by its first block, so 6 alone stands for the save in 6 and
    // 7.
    EXPECT_THAT(r.err, HasSubstr("the card has 0 never used; the rest would come from deleted saves (blocks 6), which are kept"));
    EXPECT_EQ(get("full.mcr"), full);
    r = run({"import", "full.mcr", "two.mcs"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Imported 'two.mcs' into 'full.mcr', blocks 6, 7. Overwritten: the deleted save in block 6 (there "
                     "were too few never-used blocks).\n");
}

TEST_F(kvimage_test, blocks_in_two_chains_are_named_and_such_saves_not_deleted)
{
    image card = cardimg::formatted();
    cardimg::add_save(card, {{1, 2}, "Owner", "SLUS-00001", "OWNER001"});
    cardimg::add_save(card, {{3, 4}, "Thief", "SLUS-00003", "THIEF003"});
    // Links count from 0, so the value 1 leads to block 2, which the save in block 1 already ends
    // with.
    cardimg::set_link(card, 3, 1); // 3 -> 2, the last block of the save in 1
    // Block 4 has lost its place in the chain. Left as a last block it would be a second problem,
    // and the test wants the shared block to be the only one.
    cardimg::set_entry(card, 4, cardimg::entry{});
    put("card.mcr", card);
    tool_result r = run({"check", "card.mcr"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Block  2: block 2 is in the chains of two saves, those in blocks 1 and 3\n1 problem.\n");
    // Deleting either save would mark block 2 as deleted and so break the other one, so both have
    // to be refused.
    for (const char *block : {"1", "3"}) {
        r = run({"delete", "card.mcr", block});
        EXPECT_EQ(r.status, 1);
        EXPECT_THAT(r.err, HasSubstr("block 2 of the save is also in the chain of the save in block"));
    }
    EXPECT_EQ(get("card.mcr"), card);
    r = run({"list", "--json", "card.mcr"});
    nlohmann::json j = nlohmann::json::parse(r.out);
    // "shared" holds the first blocks of the two saves, in block order, so that a script need not
    // take the sentence apart.
    EXPECT_EQ(j["problems"][0]["shared"], nlohmann::json({1, 3}));
}

TEST_F(kvimage_test, unformatted_blocks_are_listed_and_no_problem)
{
    image card = saves_card();
    // A free block in a formatted directory has a state byte and a checksum; a frame of zeros has
    // neither, and would be an unknown state if it were not treated as a case of its own.
    for (int b = 10; b <= 15; b++)
        std::memset(cardimg::frame(card, b), 0, 128); // as some emulators leave a card
    put("card.mcr", card);
    tool_result r = run({"list", "card.mcr"});
    EXPECT_EQ(r.status, 0);
    for (int b = 10; b <= 15; b++)
        EXPECT_THAT(r.out, HasSubstr("Block " + std::to_string(b) + ": unformatted (its directory frame is all zero)\n"));
    // The deleted 6 and 7 count as free, but the six unformatted blocks do not and are listed on
    // their own lines instead.
    EXPECT_THAT(r.out, HasSubstr("5 free blocks.\n")); // 5, 6, 7, 8, 9
    EXPECT_EQ(run({"check", "card.mcr"}).out, "No problems.\n");
}

TEST_F(kvimage_test, repair_gives_back_a_save_moved_without_new_checksums)
{
    image card = saves_card();
    // A card manager moved the save in 2, 3, 4 and wrote the links of 3 and 4
    // without their checksums: every other byte is consistent.
    image moved = card;
    // Only the checksum bytes of frames 3 and 4 are changed, so the original image is exactly what
    // a right repair must arrive at.
    cardimg::break_checksum(moved, 3);
    cardimg::break_checksum(moved, 4);
    put("moved.mcr", moved);
    tool_result r = run({"export", "moved.mcr", "2", "gs.mcs"});
    EXPECT_EQ(r.status, 1); // not whole as it is
    r = run({"repair", "moved.mcr"});
    // Status 1 tells a script that there is something to repair, even though nothing went wrong in
    // finding it.
    EXPECT_EQ(r.status, 1);
    char want[400];
    // The wrong and the right checksum are read from the two images rather than written as
    // constants, so the test holds whatever else the frames contain.
    std::snprintf(want, sizeof want,
                  "Block  3: directory checksum 0x%02X made 0x%02X: the save in block 2 is whole again\n"
                  "Block  4: directory checksum 0x%02X made 0x%02X: the save in block 2 is whole again\n"
                  "2 changes to make; 'kvimage repair --write moved.mcr' makes them.\n",
                  cardimg::frame(moved, 3)[127], cardimg::frame(card, 3)[127], cardimg::frame(moved, 4)[127],
                  cardimg::frame(card, 4)[127]);
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(get("moved.mcr"), moved); // shown, not made
    ASSERT_EQ(chmod(dir.file("moved.mcr").c_str(), 0444), 0); // showing needs no right to write
    EXPECT_EQ(run({"repair", "moved.mcr"}).out, r.out);
    ASSERT_EQ(chmod(dir.file("moved.mcr").c_str(), 0644), 0);
    r = run({"repair", "--write", "moved.mcr"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The written run lists the changes first and then sums up, so the text is taken from the last
    // "Repaired" on.
    EXPECT_EQ(r.out.substr(r.out.rfind("Repaired")), "Repaired 'moved.mcr': 2 changes made.\n");
    // The file is the original again byte for byte: the repair touched the two checksums and
    // nothing else.
    EXPECT_EQ(get("moved.mcr"), card);
    EXPECT_EQ(run({"check", "moved.mcr"}).out, "No problems.\n");
    ASSERT_EQ(run({"export", "moved.mcr", "2", "gs.mcs"}).status, 0);
    EXPECT_TRUE(std::equal(card.begin() + 2 * 8192, card.begin() + 5 * 8192, get("gs.mcs").begin() + 128));
    r = run({"repair", "moved.mcr"});
    // A second run finds nothing more to do, so repairing is finished after one pass and the
    // status goes back to 0.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Nothing to repair.\n");
}

TEST_F(kvimage_test, repair_links_a_deleted_save_again_and_frees_orphans_only_when_asked)
{
    image card = saves_card();
    image cleared = card;
    // Block 6 now claims to have no next block, though its size still speaks of two blocks and
    // block 7 is still marked as a deleted last one. That is what a repair can put the link
    // together from.
    cardimg::set_link(cleared, 6, cardimg::NO_NEXT); // the deleted save in 6, 7 lost its link
    cardimg::entry stray;
    stray.state = cardimg::MIDDLE;
    cardimg::set_entry(cleared, 12, stray); // a middle block no chain reaches
    put("card.mcr", cleared);
    tool_result r = run({"repair", "card.mcr"});
    EXPECT_EQ(r.status, 1);
    // The orphan is reported but not counted as a change: marking it free could throw away data
    // someone still wants, so it takes an option of its own.
    EXPECT_EQ(r.out, "Block  6: linked to block 7 again: the deleted save in block 6 (2 blocks) can be brought back\n"
                     "Block 12: middle block reached by no save's chain; --free-orphans marks it free\n"
                     "1 change to make; 'kvimage repair --write card.mcr' makes it.\n");
    r = run({"repair", "--write", "--free-orphans", "card.mcr"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Equal to the card before the damage: the link is back to block 7, and frame 12 is once more
    // a free frame as formatting writes it.
    EXPECT_EQ(get("card.mcr"), card);
    EXPECT_EQ(run({"undelete", "card.mcr", "6"}).status, 0);
}

TEST_F(kvimage_test, a_boot_image_card_is_kept_byte_for_byte_and_never_repaired)
{
    // Frame 0 odd on purpose, directory frames whose links leave the card,
    // frames 5..15 all zero: what boot-exploit cards hold.
    image card = cardimg::formatted();
    // The text has zero bytes in it, so its length is given: 8 bytes and the 5 of " boot" make 13.
    // The frame no longer begins with 'MC'.
    std::memcpy(cardimg::frame(card, 0), "\x3C\x08\x80\x01\x35\x08\x00\x00 boot", 13);
    for (int b = 1; b <= 4; b++) {
        uint8_t *f = cardimg::frame(card, b);
        std::memset(f, 0, 128);
        f[0] = 0x51;
        // The two bytes make links 0x8A40 to 0x8A43, low byte first, far beyond the highest block,
        // while 0x51 makes each frame look like the first block of a save.
        f[8] = static_cast<uint8_t>(0x3F + b);
        f[9] = 0x8A;
        // The checksums are right, so it is the content of these frames and not damage to them
        // that the program has to cope with.
        f[127] = card::frame_checksum(f);
    }
    for (int b = 5; b <= 15; b++)
        std::memset(cardimg::frame(card, b), 0, 128);
    // A filler that changes along the image, 0x00 at byte 8192 and 0x04 at the next, so that
    // blocks moved, cleared or cut off would show in the comparison.
    for (std::size_t i = 8192; i < card.size(); i++)
        card[i] = static_cast<uint8_t>(i * 37 >> 3);
    put("boot.mcr", card);
    tool_result r = run({"list", "boot.mcr"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("Note: its frame 0 is not a card header"));
    EXPECT_THAT(run({"check", "boot.mcr"}).out, HasSubstr("Block  0: the card header frame does not begin with 'M' 'C'"));
    ASSERT_EQ(run({"convert", "boot.mcr", "boot.gme"}).status, 0);
    ASSERT_EQ(run({"convert", "boot.gme", "back.mcr"}).status, 0);
    EXPECT_EQ(get("back.mcr"), card);
    // Asked in the strongest terms, with both --write and --free-orphans, repair still changes
    // nothing once frame 0 is no card header, and that is no failure.
    r = run({"repair", "--write", "--free-orphans", "boot.mcr"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Block  0: frame 0 is no card header (a boot image?); nothing on such a card is changed\n"
                     "Nothing to repair.\n");
    EXPECT_EQ(get("boot.mcr"), card);
}

TEST_F(kvimage_test, a_remapped_frame_is_read_from_its_replacement_and_kept)
{
    image card = saves_card();
    image remapped = card;
    // 3 * 64 + 5 = 197, the sixth frame of block 3, which is the middle block of the save in 2, 3
    // and 4.
    const int frame = 3 * 64 + 5; // a frame of the save's second block
    uint8_t *entry = cardimg::frame(remapped, 16);
    // The list entry holds the number of the bad frame, low byte first: 197 gives 0xC5 and then
    // zeros. Frame 16 is the first entry, and the first replacement is frame 36.
    entry[0] = static_cast<uint8_t>(frame);
    entry[1] = static_cast<uint8_t>(frame >> 8);
    entry[2] = entry[3] = 0;
    // The entry has been written byte by byte, so its checksum has to be made afterwards or the
    // entry would count as damaged.
    cardimg::seal(remapped, 16);
    // The good data goes to the replacement, and the frame itself then gets bytes found nowhere
    // else in the save, so that reading the wrong one of the two cannot pass unnoticed.
    std::memcpy(cardimg::frame(remapped, 36), cardimg::frame(card, frame), 128);
    std::memset(cardimg::frame(remapped, frame), 0xEE, 128); // what the failing frame reads as
    put("card.mcr", remapped);
    tool_result r = run({"check", "card.mcr"});
    // A remapped frame is told but is no problem: the data can be read, so the status stays 0 and
    // "No problems." follows.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Block  3: frame 197 is remapped: the broken-sector list gives its data in frame 36\nNo problems.\n");
    ASSERT_EQ(run({"export", "card.mcr", "2", "gs.mcs"}).status, 0);
    // Compared with the card before the remapping: an exported save has no broken-sector list to
    // go with it, so the replaced data must already be in its place.
    EXPECT_TRUE(std::equal(card.begin() + 2 * 8192, card.begin() + 5 * 8192, get("gs.mcs").begin() + 128));
    ASSERT_EQ(run({"convert", "card.mcr", "card.gme"}).status, 0);
    // A conversion carries the list along with the card, so here the frames are kept as they lie,
    // the bad one included.
    EXPECT_EQ(get("card.gme"), container::card_file(container::kind::gme, remapped.data()));
    // An edit leaves the list, the replacement and the remapped frame as they were.
    ASSERT_EQ(run({"delete", "card.mcr", "1"}).status, 0);
    image after = get("card.mcr");
    // Frames 16 to 63, the rest of block 0 behind the directory. Writing the replacement back into
    // the bad frame, or dropping the list, would lose the data on a real card.
    EXPECT_TRUE(std::equal(after.begin() + 16 * 128, after.begin() + 64 * 128, remapped.begin() + 16 * 128));
    EXPECT_TRUE(std::equal(after.begin() + 8192, after.end(), remapped.begin() + 8192));
}

TEST_F(kvimage_test, saves_go_between_a_card_and_the_ps3_psp_and_vita_signed)
{
    image card = saves_card();
    put("card.mcr", card);
    tool_result r = run({"convert", "card.mcr", "SCEVMC0.VMP"});
    ASSERT_EQ(r.status, 0) << r.err;
    // 131200 bytes are the 131072 of the card and a header of 128.
    EXPECT_EQ(r.out, "Wrote 'SCEVMC0.VMP': vmp card image, 131200 bytes, signed.\n");
    r = run({"list", "SCEVMC0.VMP"});
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "'SCEVMC0.VMP': vmp card image, signature good");
    ASSERT_EQ(mkdir(dir.file("ps3").c_str(), 0777), 0);
    // The output is a directory, so the program makes up the file name itself from the save's
    // directory name.
    r = run({"export", "SCEVMC0.VMP", "2", "ps3", "--format", "psv"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The product part stands as it is and the rest is spelled in hexadecimal: "GS2-1" is 47 53 32
    // 2D 31. Characters a file system might not take can thus stand in a save's name.
    EXPECT_EQ(r.out, "Wrote 'ps3/BASLUS-009584753322D31.PSV': the save of block 2, 3 blocks (psv, signed).\n");
    r = run({"list", "--json", "ps3/BASLUS-009584753322D31.PSV"});
    nlohmann::json j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["format"], "psv");
    EXPECT_EQ(j["signature"], "good");
    EXPECT_EQ(j["save"]["title"], "Gran Saga");

    // Onto a Vita PocketStation card, and back to a raw card: the same save.
    put("blank.mcr", cardimg::formatted());
    ASSERT_EQ(run({"convert", "blank.mcr", "MCX.BIN"}).status, 0);
    r = run({"import", "MCX.BIN", "ps3/BASLUS-009584753322D31.PSV"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Imported 'ps3/BASLUS-009584753322D31.PSV' into 'MCX.BIN', blocks 1, 2, 3.\n");
    EXPECT_EQ(run({"list", "MCX.BIN"}).out.substr(0, 35), "'MCX.BIN': mcx card image, signatur");
    ASSERT_EQ(run({"convert", "MCX.BIN", "back.mcr"}).status, 0);
    image back = get("back.mcr");
    // The save lay in blocks 2 to 4 and lies in 1 to 3 now, so the two sides are compared from
    // different offsets.
    EXPECT_TRUE(std::equal(card.begin() + 2 * 8192, card.begin() + 5 * 8192, back.begin() + 8192));

    // A PSV whose signature is wrong: check says so, import warns and goes on.
    bytes psv = get("ps3/BASLUS-009584753322D31.PSV");
    // One bit flipped in the signature and none in the save, so the save itself is still good and
    // can be imported.
    psv[0x1C] ^= 1;
    put("bad.psv", psv);
    r = run({"check", "bad.psv"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, HasSubstr("Save: the file's signature is wrong"));
    // back.mcr already holds this save, so --replace is needed to get as far as the warning.
    r = run({"import", "back.mcr", "bad.psv", "--replace"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr("Warning: the signature of 'bad.psv' is wrong; it is imported all the same"));

    // Every single-save kind back into a blank card gives the same blocks.
    for (const char *name : {"gs.mcs", "gs.ps1", "gs.mcb", "gs.pda", "BASLUS-00958GS2-1"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(run({"export", "card.mcr", "2", name}).status, 0);
        // A blank card again in each round, or the second import would be refused for a save of
        // the same name.
        put("blank.mcr", cardimg::formatted());
        r = run({"import", "blank.mcr", name});
        ASSERT_EQ(r.status, 0) << r.err;
        image in = get("blank.mcr");
        EXPECT_TRUE(std::equal(card.begin() + 2 * 8192, card.begin() + 5 * 8192, in.begin() + 8192));
        // Some kinds of file do not begin with a full directory frame, so it is checked that frame
        // 1 of the card has the complete name again in every case.
        EXPECT_EQ(container::directory_name(in.data() + 128), "BASLUS-00958GS2-1");
    }
}

TEST_F(kvimage_test, list_and_check_of_a_directory_take_every_file_in_name_order)
{
    ASSERT_EQ(mkdir(dir.file("cards").c_str(), 0777), 0);
    put("cards/b.mcr", saves_card());
    put("cards/a.gme", container::card_file(container::kind::gme, cardimg::demo().data()));
    put("cards/notes.txt", bytes_of("not a card"));
    tool_result r = run({"list", "cards"});
    // One file that is no card makes the status 1, but the others are still listed.
    EXPECT_EQ(r.status, 1);
    // The files were made with b before a, so the order in the output must come from sorting and
    // not from the order of creation.
    EXPECT_LT(r.out.find("'cards/a.gme': gme card image"), r.out.find("'cards/b.mcr': raw card image"));
    EXPECT_THAT(r.err, HasSubstr("'cards/notes.txt' is no card image"));
    EXPECT_THAT(r.err, HasSubstr("1 file in 'cards' is no card image or single save; it was skipped."));
    r = run({"list", "--json", "cards"});
    nlohmann::json j = nlohmann::json::parse(r.out);
    // A directory gives an array with one object per card, where a single file gives the bare
    // object. The skipped file has no entry; it is told on standard error, so the output still
    // parses.
    ASSERT_EQ(j.size(), 2u);
    EXPECT_EQ(j[0]["file"], "cards/a.gme");
    EXPECT_EQ(j[1]["format"], "raw");
    std::remove(dir.file("cards/notes.txt").c_str());
    r = run({"check", "cards"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // For a directory check ends with a sum over the files, and the status is 0 now that the text
    // file is gone.
    EXPECT_EQ(r.out, "2 files checked: 0 with problems (0 problems), 0 no card image or single save.\n");
}

TEST_F(kvimage_test, json_keys_come_in_the_listings_order)
{
    bytes vmp = container::card_file(container::kind::vmp, saves_card().data());
    put("card.vmp", vmp);
    tool_result r = run({"list", "--json", "card.vmp"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The plain json type sorts its keys, so only ordered_json, which keeps them as they were
    // read, can show the order in which the program wrote them.
    const nlohmann::ordered_json listing = nlohmann::ordered_json::parse(r.out);
    std::vector<std::string> keys;
    for (auto it = listing.begin(); it != listing.end(); ++it)
        keys.push_back(it.key());
    // "signature" is there because a VMP file is signed.
    EXPECT_EQ(keys, (std::vector<std::string>{"format", "signature", "free_blocks", "saves", "problems"}));
    keys.clear();
    const nlohmann::ordered_json &save = listing["saves"][0];
    for (auto it = save.begin(); it != save.end(); ++it)
        keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"block", "chain", "state", "title", "product_code", "file_name",
                                              "territory", "size", "icon_frames"}));
}

TEST_F(kvimage_test, card_text_that_would_command_a_terminal_is_shown_as_escapes)
{
    put("card.mcr", cardimg::terminal_commands());
    // Both locales, because a byte such as 0x9B is judged differently in each: escaping must not
    // depend on what the locale calls printable.
    for (const char *locale : {"C", "C.UTF-8"}) {
        SCOPED_TRACE(locale);
        tool_result r = run({"list", "card.mcr"}, locale);
        EXPECT_EQ(r.status, 0) << r.err;
        // Escape, bell and 0x9B, the one-byte form of escape and '[': none may reach the output as
        // a raw byte.
        for (char control : {'\x1b', '\x07', '\x9b'})
            EXPECT_THAT(r.out, Not(HasSubstr(std::string(1, control))));
        // The doubled backslashes make the expected text hold a visible \x1b of four characters.
        // The title, the product code and the file name all come from the card, so each of the
        // three has to be escaped.
        EXPECT_THAT(r.out, HasSubstr("'\\x1b]0;owned\\x07\\x1b[2J' \\x1b[31mSLUS \\x9b2JNAME"));
        r = run({"check", "card.mcr"}, locale);
        EXPECT_EQ(r.status, 1);
        EXPECT_THAT(r.out, Not(HasSubstr(std::string(1, '\x1b'))));
        EXPECT_THAT(r.out, HasSubstr("Block  1: the save's title holds control characters: '\\x1b]0;owned\\x07\\x1b[2J'\n"));
        EXPECT_THAT(r.out, HasSubstr("Block  1: the save's product code holds control characters"));
        EXPECT_THAT(r.out, HasSubstr("Block  1: the save's file name holds control characters: '\\x9b2JNAME'\n"));
        EXPECT_THAT(r.out, Not(HasSubstr("Block  2:"))) << "the plain save has no problem";
    }
}

} // namespace
