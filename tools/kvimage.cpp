// kvimage: card image files, and the card in the adapter or reader. Lists
// and checks them, converts them between the containers found in the wild,
// copies single saves out and in, deletes and brings back saves as a
// console does, and writes the saves' icons as PNG files.
//
// `card:` in place of a card file is the card kvsave would dump, chosen and
// reached the same way (the start-up of the card tools, its words on
// standard error): a command reads only the frames it needs, and a change
// writes only the frames that change, each read back, after keeping the
// frames it overwrites in a backup file. What a command prints is what it
// prints for a dump of that card.
//
// Every command that writes a file goes through replace_file.h: the new
// file whole beside the old one, renamed into place only then; an output
// never replaces an existing file without --force, never the input, never
// through a link; an edited card keeps its owner and mode, and is not
// written when another program changed or holds it.
#include "card_frames_cache.h"
#include "card_place.h"
#include "card_image.h"
#include "card_io.h"
#include "card_repair.h"
#include "card_view.h"
#include "containers.h"
#include "entry.h"
#include "icon_png.h"
#include "image_actions.h"
#include "question.h"
#include "image_files.h"
#include "image_listing.h"
#include "replace_file.h"
#include "startup.h"
#include "title_text.h"
#include "whole_number.h"


#include <algorithm>
#include <cctype>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int EXIT_DONE = 0, EXIT_FAILED = 1; // and EXIT_USAGE (arguments.h)

// What a command was given besides its name: the operands, and the options
// it takes (the table says which).
struct invocation {
    std::vector<std::string> operands;
    bool json = false, all = false, force = false, replace = false, keep_deleted = false, write = false, free_orphans = false;
    bool yes = false; // a change of the card: no question first
    std::string format;
    int block = 0; // the BLOCK operand, for the commands that take one
};

enum option_flags : unsigned {
    takes_json = 1,
    takes_all = 2,
    takes_format = 4,
    takes_replace = 8,      // --replace and --keep-deleted
    takes_write = 16,       // --write and --free-orphans
    takes_more_operands = 32, // the last operand may be given again
    takes_force = 64,
    takes_yes = 128 // --yes: a change of the card without the question
};

struct command {
    const char *name;
    const char *synopsis; // for the help: "list [--json] FILE"
    const char *what;     // for the help; a line after the first is indented under the first
    std::size_t operands;
    unsigned options;          // option_flags
    bool second_is_block;      // the second operand is a save block (1..15)
    int (*run)(const invocation &);
};

int list_command(const invocation &);
int check_command(const invocation &);
int convert_command(const invocation &);
int export_command(const invocation &);
int import_command(const invocation &);
int delete_command(const invocation &);
int undelete_command(const invocation &);
int icons_command(const invocation &);
int repair_command(const invocation &);
int restore_frames_command(const invocation &);

const command commands[] = {
    {"list", "list [--json] FILE|DIR",
     "the saves, the damaged blocks and the free blocks; of a\n"
     "single save its line; of a directory every file in it",
     1, takes_json, false, list_command},
    {"check", "check FILE|DIR...", "every problem of the image or save, one a line", 1, takes_more_operands, false,
     check_command},
    {"convert", "convert [--force] IN OUT [--format raw|gme|vgs|vmp|mcx]",
     "IN's card in another container (else by OUT's name:\n"
     ".gme DexDrive, .vgs or .mem VgsM, .vmp PSP/Vita (signed),\n"
     "MCX.BIN Vita PocketStation, anything else raw); OUT card::\n"
     "IN put onto the card, only the frames that differ written",
     2, takes_format | takes_force | takes_yes, false, convert_command},
    {"export", "export [--force] FILE BLOCK OUT [--format mcs|psv|mcb|raw]",
     "the save whose first block is BLOCK as a single save (by\n"
     "OUT's name: .psv PS3 (signed), .mcb/.mcx/.pda, no extension\n"
     "raw, else .mcs); OUT a directory: named as a PS3 or PS2 would",
     3, takes_format | takes_force, true, export_command},
    {"import", "import FILE SAVE [--replace] [--keep-deleted]",
     "a single save of any kind into FILE: never-used blocks first,\n"
     "deleted saves' only when needed; never beside a save of its name",
     2, takes_replace | takes_yes, false, import_command},
    {"delete", "delete FILE BLOCK", "mark a save deleted, as a console does", 2, takes_yes, true, delete_command},
    {"undelete", "undelete FILE BLOCK", "bring a deleted save back while its blocks are unused", 2, takes_yes, true,
     undelete_command},
    {"repair", "repair FILE [--write] [--free-orphans]",
     "show (--write: make) the smallest change that makes the\n"
     "directory consistent; never touches save data",
     1, takes_write | takes_yes, false, repair_command},
    {"restore-frames", "restore-frames card: BACKUP",
     "put back the card frames a change of the card kept in\n"
     "BACKUP (kvimage-backup-YYYYMMDD-HHMMSS.frames)",
     2, takes_yes, false, restore_frames_command},
    {"icons", "icons [--all] [--force] FILE DIR", "each save's icon as DIR/BLOCK.png (--all: DIR/BLOCK-FRAME.png)",
     2, takes_all | takes_force, false, icons_command},
};

const command *find_command(const std::string &name)
{
    for (const command &c : commands)
        if (name == c.name)
            return &c;
    return nullptr;
}

// The help's list of commands, from the table.
const std::string &commands_text()
{
    static const std::string text = [] {
        const std::size_t column = 29;
        std::string t = "Use: kvimage COMMAND ...\n";
        for (const command &c : commands) {
            std::string line = std::string("  ") + c.synopsis;
            if (line.size() + 1 > column)
                line += "\n" + std::string(column, ' ');
            else
                line += std::string(column - line.size(), ' ');
            for (const char *w = c.what; *w; w++)
                line += *w == '\n' ? "\n" + std::string(column, ' ') : std::string(1, *w);
            t += line + "\n";
        }
        return t + "  --force                    replace an existing OUT or icon file (never the input)\n"
                   "  --yes                      change the card without asking first\n"
                   "FILE may be card: (the card kvsave would dump: KORVANE_PORT, korvane.cfg, -lpt, -con,\n"
                   "-tap, -del) or card:1B (controller port 1, slot B): only the frames a command needs are\n"
                   "read, a change writes only the frames that change, keeping the old ones in a backup.\n"
                   "Card images: raw (131072 bytes), DexDrive (.gme), VgsM (.mem, .vgs), PSP/Vita .VMP,\n"
                   "Vita MCX.BIN, magazine .psx (read only). Single saves: .mcs/.ps1, PS3 .PSV,\n"
                   ".mcb/.mcx/.pda, raw saves (named like BASLUS-00067DRAX00). Recognised by their\n"
                   "content. Exit status: 0 done, 1 failed, refused or problems found, 2 a usage error.\n";
    }();
    return text;
}

int usage(const std::string &why)
{
    std::fprintf(stderr, "kvimage: %s\n%s", why.c_str(), commands_text().c_str());
    return EXIT_USAGE;
}

int failed(const std::string &what)
{
    std::fprintf(stderr, "Failed! %s\n", what.c_str());
    return EXIT_FAILED;
}

// --- the card in the adapter or reader --------------------------------------------------

// The run on the card, when an operand is card: (set up in main).
struct card_run {
    std::unique_ptr<tool_run> run;
    std::unique_ptr<card_place> card;
    bool yes = false;
};
card_run *place = nullptr;

bool fetch_frames(card_file &file, const std::vector<int> &frames, std::string &error)
{
    return place->card->fetch_frames(file, frames, error);
}

bool fetch_blocks(card_file &file, const std::vector<int> &blocks, std::string &error)
{
    return place->card->fetch_blocks(file, blocks, error);
}

// Writes the change to the card, each frame read back, the frames it
// replaces kept in a backup file first. Asks first on a terminal. `done` is
// printed when all went through.
int write_to_card(const card_place::change &c, const std::string &done)
{
    if (c.to_write.empty()) {
        std::printf("%s\n", done.c_str());
        return EXIT_DONE;
    }
    const std::string &where = place->card->where();
    if (!place->yes && isatty(STDIN_FILENO) && isatty(STDERR_FILENO) &&
        !ask_yes(stderr, "Write " + plural(c.to_write.size(), "frame") + " to " + where + "?"))
        return failed("Nothing written; the card is as it was.");
    // A signal during the writes ends the run with this line (after the
    // port is put back).
    static std::string on_signal;
    const card_place::written w = place->card->write(c, AT_FDCWD, [&c, &where](const std::string &backup) {
        on_signal = "Stopped while writing " + plural(c.to_write.size(), "frame") + " to " + where +
                    ": some may be written. 'kvimage check card:' shows what the card holds; 'kvimage "
                    "restore-frames card: " + backup + "' puts back the frames as they were.\n";
        place->run->say_on_signal(on_signal.c_str());
    });
    place->run->say_on_signal(nullptr);
    if (!w.ok)
        return failed(w.message);
    std::printf("%s\n", done.c_str());
    std::fprintf(stderr, "%s\n", place->card->written_note(c, w.backup).c_str());
    return EXIT_DONE;
}

// The frames of `after` (card::CARD_BYTES, raw frames) named in `order`, in
// that order, less those known to hold the same already.
int write_card_frames(const std::vector<uint8_t> &after, const std::vector<int> &order, const std::string &done)
{
    return write_to_card(place->card->frames_change(after, order), done);
}

// The change made in `file` (the card in memory) written to the card
// (card_place::file_change).
int write_change_to_card(card_file &file, const std::vector<int> &whole_blocks, const std::vector<int> &unread_blocks,
                         int first_block, const std::string &done)
{
    card_place::change c;
    std::string error;
    if (!place->card->file_change(file, whole_blocks, unread_blocks, first_block, c, error))
        return failed(error);
    return write_to_card(c, done);
}

// Reads `path` as a card or, when `saves_too`, a single save. The error
// says what was expected.
bool open_any(const std::string &path, any_file &file, bool saves_too, std::string &error)
{
    if (names_card(path)) {
        if (!place) {
            error = "'" + path + "' names the card, which only the first operand may (check: any)";
            return false;
        }
        return place->card->open(path, file.card, error);
    }
    return open_file_any(path, file, saves_too, error);
}

bool open_card(const std::string &path, card_file &file, std::string &error)
{
    any_file any;
    if (!open_any(path, any, false, error))
        return false;
    file = std::move(any.card);
    return true;
}

bool open_save(const std::string &path, std::vector<uint8_t> &bytes, container::save_file &save, std::string &error)
{
    std::string why;
    if (!container::read_whole_file(path, container::LARGEST_IMAGE_FILE, bytes, why)) {
        error = "'" + path + "' is no single save: " + why + ".";
        return false;
    }
    return read_save(path, bytes, save, error);
}

// Accepts 1 to 15 only: block 0 holds the card's directory, not a save. On a refusal block keeps
// its old value.
bool parse_block(const std::string &text, int &block)
{
    long long n = 0;
    if (!whole_number(text, 1, card::SAVE_BLOCKS, n))
        return false;
    block = static_cast<int>(n);
    return true;
}


// The line for an output that was not written.
std::string output_refusal(const std::string &path, output_result result, const std::string &error)
{
    switch (result) {
    case output_result::exists:
        return "'" + path + "' exists already; it was left as it was. Give --force to replace it.";
    case output_result::is_input:
        return "'" + path + "' is the file being read; nothing was written. Name another output.";
    default:
        return "Could not write '" + path + "': " + error + ". It is as it was; check the directory's rights and "
               "free space.";
    }
}

// Writes the output `path` whole or not at all, never over `from`.
int write_out(const std::string &path, const std::vector<uint8_t> &bytes, const invocation &given,
              const card_file &from, const std::string &done)
{
    std::string error;
    output_rules rules;
    rules.force = given.force;
    rules.inputs.push_back(from.identity);
    output_result result = write_output(path, bytes, rules, error);
    if (result != output_result::written)
        return failed(output_refusal(path, result, error));
    std::printf("%s\n", done.c_str());
    return EXIT_DONE;
}

// A card opened to be changed: locked, and refused when it cannot be written.
bool open_card_to_edit(const std::string &path, file_edit &edit, card_file &file, std::string &error)
{
    if (names_card(path))
        return open_card(path, file, error);
    return edit.begin(path, error) && open_card(path, file, error);
}

// Writes the card back into its own container, header parts kept (and a
// signed one signed anew); remapped frames go back into their replacements.
int write_card_back(file_edit &edit, card_file &file, const std::string &done, int first_block = 0)
{
    if (file.on_card)
        return write_change_to_card(file, {}, {}, first_block, done);
    std::vector<uint8_t> bytes;
    const action_result made = card_bytes(file, bytes);
    if (!made.ok)
        return failed(made.message);
    std::string error;
    if (!edit.commit(bytes, error))
        return failed(error);
    std::printf("%s\n", done.c_str());
    return EXIT_DONE;
}

std::string signature_words(container::signature sig)
{
    return sig == container::signature::good ? "signature good" : "signature WRONG (a console refuses the file)";
}

// The first line of a listing: the file and what it is.
void print_head(const std::string &path, const char *what, bool is_signed, container::signature sig,
                const std::string &note)
{
    std::printf("'%s': %s%s\n", terminal_text(path, locale_is_utf8()).c_str(), what,
                is_signed ? (", " + signature_words(sig)).c_str() : "");
    if (!note.empty())
        std::printf("Note: %s.\n", note.c_str());
}

void print_save_line(const char *label, const cardview::card_view &view, const cardview::save_view &s, bool utf8)
{
    const cardview::block_view &first = view.blocks[s.first];
    // Blocks used as the save header counts them, else as far as the chain goes.
    std::size_t blocks = first.has_save_header ? first.header.blocks : s.chain.size();
    // Card text reaches the terminal with its control characters as escapes;
    // the product code and file name are raw bytes, never UTF-8.
    std::printf("%s %-7s '%s' %s %s, %s, %u bytes\n", label, s.deleted ? "deleted" : "used",
                terminal_text(save_title(first, utf8), utf8).c_str(),
                terminal_bytes(first.fields.product_code).c_str(),
                terminal_bytes(first.fields.file_name).c_str(), plural(blocks, "block").c_str(), s.size);
}

// A title, product code or file name holding control characters: what a
// terminal would take for commands. One problem each, the text shown safely.
std::vector<std::string> text_problems(const cardview::block_view &first)
{
    std::vector<std::string> found;
    const std::string title = save_title(first, true);
    const struct {
        const char *what;
        std::string text;
        bool raw;
    } fields[] = {{"title", title, false},
                  {"product code", first.fields.product_code, true},
                  {"file name", first.fields.file_name, true}};
    for (const auto &f : fields)
        if (has_control_characters(f.text, true, f.raw))
            found.push_back(std::string("the save's ") + f.what + " holds control characters: '" +
                            (f.raw ? terminal_bytes(f.text) : terminal_text(f.text, true)) + "'");
    return found;
}

std::vector<std::string> save_problems(const save_on_card &on, const container::save_file &save)
{
    std::vector<std::string> all;
    if (save.sig == container::signature::wrong)
        all.push_back("the file's signature is wrong: a PS3 refuses it ('kvimage export' writes it signed)");
    if (!on.whole_frame_checksum)
        all.push_back("the directory frame's checksum is wrong");
    for (const cardview::problem &p : on.view.problems)
        all.push_back(cardview::problem_text(p));
    const cardview::block_view &first = on.view.blocks[1];
    for (const std::string &t : text_problems(first))
        all.push_back(t);
    if (first.has_save_header && first.header.blocks != save.blocks)
        all.push_back("the save header counts " + plural(first.header.blocks, "block") + ", the file holds " +
                      std::to_string(save.blocks));
    return all;
}

// --- list and check, of one file -------------------------------------------------------

int list_file(const std::string &path, bool json, std::vector<std::string> *json_objects)
{
    any_file file;
    std::string error;
    if (!open_any(path, file, true, error))
        return failed(error);
    // The JSON listing, of a card or a single save, is the listing's own.
    if (json || json_objects) {
        std::string text = file_listing_json(file, json_objects ? path : "");
        if (json_objects)
            json_objects->push_back(text);
        else
            std::printf("%s\n", text.c_str());
        return EXIT_DONE;
    }
    const bool utf8 = locale_is_utf8();
    if (file.is_save) {
        const container::save_file &save = file.save;
        save_on_card on;
        put_on_card(save, on);
        const cardview::save_view *s = cardview::save_at(on.view, 1);
        print_head(path, (std::string(container::save_kind_name(save.kind)) + " single save").c_str(),
                   signed_save(save.kind), save.sig, save.note);
        if (s)
            print_save_line("Save:", on.view, *s, utf8);
        else
            std::printf("Save: damaged: %s\n", card::frame_problem_text(on.view.blocks[1].damage));
        return EXIT_DONE;
    }
    card_file &card = file.card;
    const container::card_image &image = card.image;
    cardview::card_view view = cardview::analyse(card.card());
    const bool is_signed = container::signed_kind(image.k);
    print_head(path, (std::string(container::kind_name(image.k)) + " card image").c_str(), is_signed, image.sig,
               image.note);
    for (const cardview::save_view &s : view.saves) {
        char label[16];
        std::snprintf(label, sizeof label, "Block %2d:", s.first);
        print_save_line(label, view, s, utf8);
    }
    if (view.header != card::frame_problem::none)
        std::printf("Block  0: damaged: %s\n", card::frame_problem_text(view.header));
    for (int b = 1; b <= card::SAVE_BLOCKS; b++)
        if (view.blocks[b].damage != card::frame_problem::none && !view.blocks[b].unformatted)
            std::printf("Block %2d: damaged: %s\n", b, card::frame_problem_text(view.blocks[b].damage));
    for (int b = 1; b <= card::SAVE_BLOCKS; b++)
        if (view.blocks[b].unformatted)
            std::printf("Block %2d: unformatted (its directory frame is all zero)\n", b);
    std::printf("%s.\n", plural(view.free.size(), "free block").c_str());
    return EXIT_DONE;
}

// The problems of one file, one a line; their number, or -1 when the file
// cannot be read.
long check_file(const std::string &path, const char *prefix)
{
    any_file file;
    std::string error;
    if (!open_any(path, file, true, error)) {
        failed(error);
        return -1;
    }
    long problems = 0;
    if (file.is_save) {
        save_on_card on;
        put_on_card(file.save, on);
        if (!file.save.note.empty())
            std::printf("%sNote: %s.\n", prefix, file.save.note.c_str());
        for (const std::string &p : save_problems(on, file.save)) {
            std::printf("%sSave: %s\n", prefix, p.c_str());
            problems++;
        }
        return problems;
    }
    card_file &card = file.card;
    if (!card.image.note.empty())
        std::printf("%sNote: %s.\n", prefix, card.image.note.c_str());
    if (container::signed_kind(card.image.k) && card.image.sig != container::signature::good) {
        std::printf("%sBlock  0: the file's signature is wrong: a console refuses it (kvimage signs what it "
                    "writes)\n", prefix);
        problems++;
    }
    for (const cardview::remap &r : card.remaps)
        std::printf("%sBlock %2d: frame %d is remapped: the broken-sector list gives its data in frame %d\n", prefix,
                    r.frame / card::BLOCK_FRAMES, r.frame, r.replacement);
    cardview::card_view view = cardview::analyse(card.card());
    for (const cardview::problem &p : view.problems) {
        std::printf("%sBlock %2d: %s\n", prefix, p.block, cardview::problem_text(p).c_str());
        problems++;
    }
    for (const cardview::save_view &s : view.saves)
        for (const std::string &t : text_problems(view.blocks[s.first])) {
            std::printf("%sBlock %2d: %s\n", prefix, s.first, t.c_str());
            problems++;
        }
    return problems;
}

// Every file in `dir` in name order, but hidden ones; false and the reason.
bool files_in(const std::string &dir, std::vector<std::string> &paths, std::string &error)
{
    DIR *d = opendir(dir.c_str());
    if (!d) {
        error = std::strerror(errno);
        return false;
    }
    std::vector<std::string> names;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    const std::string base = dir.empty() || dir.back() == '/' ? dir : dir + "/";
    for (const std::string &n : names) {
        struct stat st;
        if (stat((base + n).c_str(), &st) == 0 && S_ISREG(st.st_mode))
            paths.push_back(base + n);
    }
    return true;
}

bool is_directory(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int list(const std::string &path, bool json)
{
    if (!is_directory(path))
        return list_file(path, json, nullptr);
    std::vector<std::string> paths;
    std::string error;
    if (!files_in(path, paths, error))
        return failed("Cannot read the directory '" + path + "': " + error + ".");
    std::vector<std::string> objects;
    int skipped = 0;
    for (std::size_t i = 0; i < paths.size(); i++) {
        if (!json && i > 0)
            std::printf("\n");
        if (list_file(paths[i], json, json ? &objects : nullptr) != EXIT_DONE)
            skipped++;
    }
    if (json) {
        std::string text = "[";
        for (std::size_t i = 0; i < objects.size(); i++)
            text += (i ? ",\n" : "\n") + objects[i];
        std::printf("%s\n]\n", text.c_str());
    }
    if (skipped) {
        std::fprintf(stderr, "Failed! %s in '%s' %s no card image or single save; %s skipped.\n",
                     plural(static_cast<std::size_t>(skipped), "file").c_str(), path.c_str(),
                     skipped == 1 ? "is" : "are", skipped == 1 ? "it was" : "they were");
        return EXIT_FAILED;
    }
    return EXIT_DONE;
}

int check(const std::vector<std::string> &operands)
{
    std::vector<std::string> paths;
    for (const std::string &o : operands) {
        std::string error;
        if (!is_directory(o))
            paths.push_back(o);
        else if (!files_in(o, paths, error))
            return failed("Cannot read the directory '" + o + "': " + error + ".");
    }
    const bool many = paths.size() != 1 || is_directory(operands[0]);
    long problems = 0, unread = 0, with_problems = 0;
    for (const std::string &p : paths) {
        long n = check_file(p, many ? terminal_text(p + ": ", locale_is_utf8()).c_str() : "");
        if (n < 0)
            unread++;
        else {
            problems += n;
            with_problems += n > 0;
        }
    }
    if (!many) {
        if (unread)
            return EXIT_FAILED;
        if (problems == 0) {
            std::printf("No problems.\n");
            return EXIT_DONE;
        }
        std::printf("%s.\n", plural(static_cast<std::size_t>(problems), "problem").c_str());
        return EXIT_FAILED;
    }
    std::printf("%s checked: %s with problems (%s), %s no card image or single save.\n",
                plural(paths.size(), "file").c_str(), std::to_string(with_problems).c_str(),
                plural(static_cast<std::size_t>(problems), "problem").c_str(), std::to_string(unread).c_str());
    return problems || unread ? EXIT_FAILED : EXIT_DONE;
}

// --- convert, export, import ------------------------------------------------------------

// IN's card onto the card: every frame read (to keep those that change), only
// those that differ written and read back, data blocks before block 0.
int restore_onto_card(const std::string &in, const std::string &out)
{
    card_file file;
    std::string error;
    if (!open_card(in, file, error))
        return failed(error);
    for (int f = 0; f < card::CARD_FRAMES; f++)
        if (!place->card->frames().fetch(f))
            return failed(place->card->read_failure(f));
    std::vector<int> order;
    for (int f = card::BLOCK_FRAMES; f < card::CARD_FRAMES; f++)
        order.push_back(f);
    for (int f = card::BLOCK_FRAMES - 1; f >= 0; f--) // the directory from block 15 down, frame 0 last
        order.push_back(f);
    return write_card_frames(file.image.card, order, "Wrote '" + in + "' onto '" + out + "'.");
}

int convert(const std::string &in, const std::string &out, const std::string &format, const invocation &given)
{
    if (names_card(out))
        return format.empty() ? restore_onto_card(in, out) : usage("--format is for a file; the card takes no format");
    container::kind to = container::kind_for_name(out);
    if (!format.empty() && !container::kind_named(format, to))
        return usage("unknown card format '" + format + "' (raw, gme, vgs, vmp or mcx)");
    if (to == container::kind::psx)
        return usage("kvimage reads magazine .psx cards but does not write them");
    card_file file;
    std::string error;
    if (!open_card(in, file, error))
        return failed(error);
    if (file.on_card) {
        // A dump: every frame as the card holds it.
        for (int f = 0; f < card::CARD_FRAMES; f++)
            if (!place->card->frames().fetch(f))
                return failed(place->card->read_failure(f));
        file.image.card = place->card->frames().bytes();
        resolve(file);
    }
    const card_made made = convert_of(file, to, out);
    if (!made.ok)
        return failed(made.message);
    return write_out(out, made.bytes, given, file, made.message);
}

int export_save(const std::string &path, int block, const std::string &out, const std::string &format,
                const invocation &given)
{
    container::save_kind kind = container::save_kind_for_name(out);
    const bool into_directory = is_directory(out);
    if (into_directory)
        kind = container::save_kind::mcs;
    if (!format.empty() && !container::save_kind_named(format, kind))
        return usage("unknown single-save format '" + format + "' (mcs, ps1, psv, mcb, mcx, pda or raw)");
    card_file file;
    std::string error;
    if (!open_card(path, file, error))
        return failed(error);
    if (file.on_card) {
        // The save's own blocks, as far as its chain goes.
        const cardview::card_view directory = cardview::analyse(file.card());
        if (const cardview::save_view *s = cardview::save_at(directory, block))
            if (!fetch_blocks(file, s->chain.to_vector(), error))
                return failed(error);
    }
    const export_made made = export_of(file, path, block, kind);
    if (!made.ok)
        return failed(made.message);
    std::string target = out;
    if (into_directory) {
        if (made.name.empty())
            return failed("Nothing exported: the save's directory name makes no safe file name; give OUT as a "
                          "file name.");
        target = out + (out.back() == '/' ? "" : "/") + made.name;
    }
    return write_out(target, made.bytes, given, file, made.sentence(target));
}

int import_save(const std::string &path, const std::string &save_path, bool replace, bool keep_deleted)
{
    card_file file;
    file_edit edit;
    std::string error;
    if (!open_card_to_edit(path, edit, file, error))
        return failed(error);
    std::vector<uint8_t> bytes;
    container::save_file save;
    if (!open_save(save_path, bytes, save, error))
        return failed(error);
    cardview::import_options options;
    options.replace = replace;
    options.keep_deleted = keep_deleted;
    const import_done made = import_into(file, path, save, "'" + save_path + "'", options);
    for (const std::string &w : made.warnings)
        std::fprintf(stderr, "%s\n", w.c_str());
    if (!made.ok)
        return failed(made.message);
    const cardview::import_result &result = made.placed;
    const std::string &done = made.message;
    if (file.on_card) // blocks never used since formatting hold nothing to keep
        return write_change_to_card(file, result.placed, made.never_used, result.placed.front(), done);
    return write_card_back(edit, file, done);
}

int restate(const std::string &path, int block, bool to_deleted)
{
    card_file file;
    file_edit edit;
    std::string error;
    if (!open_card_to_edit(path, edit, file, error))
        return failed(error);
    const action_result made = restate_save(file, path, block, to_deleted);
    if (!made.ok)
        return failed(made.message);
    return write_card_back(edit, file, made.message, block);
}

// --- repair ------------------------------------------------------------------------------

int repair(const std::string &path, bool write, bool free_orphans)
{
    card_file file;
    file_edit edit;
    std::string error;
    // Only showing needs no right to write, nor the lock.
    if (!(write ? open_card_to_edit(path, edit, file, error) : open_card(path, file, error)))
        return failed(error);
    const repair_shown shown = plan_repair_of(file, path, free_orphans);
    for (const std::string &l : shown.lines)
        std::printf("%s\n", l.c_str());
    if (shown.ok || !write) {
        // The plan alone, on standard output; not done while changes are left to make.
        std::printf("%s\n", shown.message.c_str());
        return shown.ok ? EXIT_DONE : EXIT_FAILED;
    }
    return write_card_back(edit, file, apply_repair_of(file, path, shown.plan).message);
}

int icons(const std::string &path, const std::string &dir, const invocation &given)
{
    card_file file;
    std::string error;
    if (!open_card(path, file, error))
        return failed(error);
    if (file.on_card) {
        // The icon frames of each save, behind its save header frame.
        const cardview::card_view directory = cardview::analyse(file.card());
        std::vector<int> frames;
        for (const cardview::save_view &s : directory.saves)
            for (int f = 1; f <= cardview::icon_frames(directory.blocks[s.first]); f++)
                if (given.all || f == 1)
                    frames.push_back(s.first * card::BLOCK_FRAMES + f);
        if (!fetch_frames(file, frames, error))
            return failed(error);
    }
    if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST)
        return failed("Could not make the directory '" + dir + "': " + std::strerror(errno) + ".");
    // The PNGs are made by name inside this one directory: a link planted
    // in it is never followed, and replaced only with --force.
    output_directory out;
    if (!out.open(dir, error))
        return failed("Could not open the directory '" + dir + "': " + error + ".");
    out.begin_batch(); // every icon written, then all of them synced at once
    cardview::card_view view = cardview::analyse(file.card());
    struct icon {
        int block, frame;
        std::string name;
    };
    std::vector<icon> wanted;
    for (const cardview::save_view &s : view.saves) {
        int frames = cardview::icon_frames(view.blocks[s.first]);
        for (int f = 1; f <= (given.all ? frames : (frames > 0 ? 1 : 0)); f++)
            wanted.push_back({s.first, f, std::to_string(s.first) + (given.all ? "-" + std::to_string(f) : "") + ".png"});
    }
    // Refused as a whole before any is written.
    if (!given.force)
        for (const icon &i : wanted)
            if (out.has(i.name))
                return failed("'" + dir + "/" + i.name + "' exists already; no icon was written. Give --force to "
                              "replace the icons.");
    output_rules rules;
    rules.force = given.force;
    rules.inputs.push_back(file.identity);
    int written = 0;
    std::vector<std::string> done;
    for (const icon &i : wanted) {
        uint8_t rgba[cardview::ICON_FRAME_PIXELS * 4];
        cardview::icon_rgba(file.card(), i.block, i.frame, rgba);
        std::vector<uint8_t> png;
        if (!icon_png(rgba, png))
            return failed("Could not make the icon of block " + std::to_string(i.block) + ".");
        std::string shown = dir + "/" + i.name;
        output_result result = out.write(i.name, png, rules, error);
        if (result != output_result::written)
            return failed(output_refusal(shown, result, error));
        done.push_back("Wrote '" + shown + "'.");
        written++;
    }
    if (!out.sync_all(error))
        return failed("The icons in '" + dir + "' could not be written to the disk: " + error +
                      ". Check the disk and run again.");
    for (const std::string &line : done)
        std::printf("%s\n", line.c_str());
    if (written == 0)
        std::printf("No save on '%s' has a valid icon.\n", path.c_str());
    return EXIT_DONE;
}

// The frames a change kept, put back where they were (themselves kept
// first, as every change of the card keeps what it overwrites).
int restore_frames(const std::string &path, const std::string &backup)
{
    if (!names_card(path) || !place)
        return usage("restore-frames puts frames back onto a card: 'kvimage restore-frames card: " + backup + "'");
    std::vector<uint8_t> bytes;
    std::vector<saved_frame> saved;
    std::string error;
    if (!container::read_whole_file(backup, 2 + 8 + card::CARD_FRAMES * (2 + card::FRAME_BYTES), bytes, error) ||
        !read_frames_file(bytes, saved, error))
        return failed("'" + backup + "' is no backup of card frames: " + error + ". Nothing was written.");
    std::vector<int> order;
    for (const saved_frame &f : saved)
        if (!place->card->frames().fetch(f.frame))
            return failed(place->card->read_failure(f.frame));
    std::vector<uint8_t> after = place->card->frames().bytes();
    // Data frames first, then block 0's: a save's first directory frame
    // last of all, so that no chain points at data not yet back.
    std::vector<int> data, directory;
    for (const saved_frame &f : saved) {
        std::memcpy(after.data() + static_cast<std::size_t>(f.frame) * card::FRAME_BYTES, f.bytes, card::FRAME_BYTES);
        (f.frame >= card::BLOCK_FRAMES ? data : directory).push_back(f.frame);
    }
    std::sort(data.begin(), data.end());
    std::stable_sort(directory.begin(), directory.end(), [&](int a, int b) {
        auto first = [&](int f) {
            return card::link_of(after[static_cast<std::size_t>(f) * card::FRAME_BYTES]) == card::LINK_FIRST;
        };
        return !first(a) && first(b);
    });
    order = data;
    order.insert(order.end(), directory.begin(), directory.end());
    return write_card_frames(after, order, "Put back " + plural(saved.size(), "frame") + " from '" + backup +
                                               "' onto '" + path + "'.");
}

int list_command(const invocation &i) { return list(i.operands[0], i.json); }
int check_command(const invocation &i) { return check(i.operands); }
int convert_command(const invocation &i) { return convert(i.operands[0], i.operands[1], i.format, i); }
int export_command(const invocation &i) { return export_save(i.operands[0], i.block, i.operands[2], i.format, i); }
int import_command(const invocation &i) { return import_save(i.operands[0], i.operands[1], i.replace, i.keep_deleted); }
int repair_command(const invocation &i) { return repair(i.operands[0], i.write, i.free_orphans); }
int delete_command(const invocation &i) { return restate(i.operands[0], i.block, true); }
int undelete_command(const invocation &i) { return restate(i.operands[0], i.block, false); }
int icons_command(const invocation &i) { return icons(i.operands[0], i.operands[1], i); }
int restore_frames_command(const invocation &i) { return restore_frames(i.operands[0], i.operands[1]); }

} // namespace

// The words a run on the card takes besides kvimage's own: the bus options.
bool bus_option(const std::string &word)
{
    for (const tool_option *o = BUS_OPTIONS; o->name; o++)
        if (strcasecmp(o->name, word.c_str()) == 0)
            return true;
    return false;
}

int main(int argc, char **argv)
{
    const std::string help_text = commands_text();
    tool_info kvimage_tool = {"Kvimage", "kvimage",
                              "Lists, checks, converts and edits memory card image files and the card itself.",
                              help_text.c_str()};
    // An operand naming the card makes this a run on the bus, entered as
    // the card tools are; else the doorway of a program off the bus. Only
    // the words are looked at before the rights are given up.
    bool asks_help = false, on_card = false;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        asks_help |= a == "-h" || a == "--help" || a == "--version";
        on_card |= names_card(a);
    }
    if (asks_help || !on_card) {
        if (int status = 0; !enter_file_tool(kvimage_tool, argc, argv, status))
            return status;
    }
    std::setlocale(LC_CTYPE, ""); // titles as UTF-8 on a UTF-8 terminal
    std::vector<std::string> args, bus_words;
    invocation given;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--json")
            given.json = true;
        else if (a == "--all")
            given.all = true;
        else if (a == "--force")
            given.force = true;
        else if (a == "--replace")
            given.replace = true;
        else if (a == "--keep-deleted")
            given.keep_deleted = true;
        else if (a == "--write")
            given.write = true;
        else if (a == "--free-orphans")
            given.free_orphans = true;
        else if (a == "--yes")
            given.yes = true;
        else if (a == "--format" && i + 1 >= argc)
            return usage("option '--format' needs a value (a card or single-save format)");
        else if (a == "--format")
            given.format = argv[++i];
        else if (bus_option(a) && !on_card)
            return usage("option '" + a + "' chooses the card of a card: operand; there is none");
        else if (bus_option(a) && i + 1 >= argc)
            return usage("option '" + a + "' needs a value");
        else if (bus_option(a)) {
            bus_words.push_back(a);
            bus_words.push_back(argv[++i]);
        } else if (a.size() > 1 && a[0] == '-' && a != "-")
            return usage("unknown option '" + a + "'");
        else
            args.push_back(a);
    }
    if (args.empty())
        return usage("no command given");
    const std::string name = args[0];
    given.operands.assign(args.begin() + 1, args.end());
    const command *c = find_command(name);
    const unsigned options = c ? c->options : 0;
    if ((given.json && !(options & takes_json)) || (given.all && !(options & takes_all)) ||
        (!given.format.empty() && !(options & takes_format)) ||
        ((given.replace || given.keep_deleted) && !(options & takes_replace)) ||
        ((given.write || given.free_orphans) && !(options & takes_write)) ||
        (given.force && !(options & takes_force)) || (given.yes && !(options & takes_yes)))
        return usage("an option that '" + name + "' does not take");
    if (c && c->second_is_block && given.operands.size() >= 2 && !parse_block(given.operands[1], given.block))
        return usage("'" + given.operands[1] + "' is no save block (1..15)");
    if (!c || !(given.operands.size() == c->operands ||
                ((c->options & takes_more_operands) && given.operands.size() > c->operands)))
        return usage("'" + name + "' with " + plural(given.operands.size(), "operand") + " is no command");
    if (!on_card)
        return c->run(given);

    // The card: one, where the command takes a card FILE.
    std::string card_word;
    for (std::size_t i = 0; i < given.operands.size(); i++) {
        if (!names_card(given.operands[i]))
            continue;
        if (!card_word.empty())
            return usage("one card at a time: '" + card_word + "' and '" + given.operands[i] + "'");
        if (i > 0 && !(c->options & takes_more_operands) && !(c->run == convert_command && i == 1))
            return usage("'" + given.operands[i] + "' where '" + name + "' takes no card (" + c->synopsis +
                         "; 'kvload FILE' puts a whole card image onto the card)");
        card_word = given.operands[i];
    }
    int con_port = 0, tap = 0;
    std::string error;
    if (!card_operand(card_word, con_port, tap, error))
        return usage(error);
    std::vector<std::string> words{argv[0]};
    words.insert(words.end(), bus_words.begin(), bus_words.end());
    if (con_port) {
        for (std::size_t i = 0; i < bus_words.size(); i += 2)
            if (strcasecmp(bus_words[i].c_str(), "-con") == 0 || strcasecmp(bus_words[i].c_str(), "-tap") == 0)
                return usage("'" + card_word + "' names the controller port and slot; '" + bus_words[i] +
                             "' would choose them again");
        words.insert(words.end(), {"-con", std::to_string(con_port), "-tap", std::string(1, static_cast<char>('A' + tap - 1))});
    }
    std::vector<char *> bus_argv;
    for (std::string &w : words)
        bus_argv.push_back(w.data());
    bus_argv.push_back(nullptr);
    kvimage_tool.usage = " COMMAND ... card:[PORT SLOT] ...";
    kvimage_tool.start_on_stderr = true;
    card_run the_card;
    the_card.run = std::make_unique<tool_run>(kvimage_tool, static_cast<int>(words.size()), bus_argv.data());
    if (!*the_card.run)
        return the_card.run->status();
    switch (lock_working_directory(error)) {
    case lock_result::locked:
        break;
    case lock_result::busy:
        return failed("Another kvsave, kvload or kvimage on a card is running in this directory. Nothing was "
                      "touched; wait for it to end.");
    default:
        return failed("Could not lock this directory for the card: " + error + ". Nothing was touched.");
    }
    const bus_settings *bus = the_card.run->link().bus();
    the_card.card = std::make_unique<card_place>(
        the_card.run->card(), bus ? "the card in controller port " + std::to_string(bus->con_port) + ", tap " +
                                        std::string(1, static_cast<char>('@' + bus->tap))
                                  : std::string("the card in the card reader"));
    tool_run *run = the_card.run.get();
    the_card.card->on_failure = [run]() { run->report_lost(); };
    the_card.yes = given.yes;
    place = &the_card;
    const int status = c->run(given);
    std::fflush(stdout);
    std::fprintf(stderr, "%s read from %s.\n",
                 plural(static_cast<std::size_t>(the_card.card->frames().frames_read()), "frame").c_str(),
                 the_card.card->where().c_str());
    the_card.run->done();
    place = nullptr;
    return status;
}
