// kvimage: card image files without an adapter. Lists and checks them,
// converts them between the containers found in the wild, copies single
// saves out and in, deletes and brings back saves as a console does, and
// writes the saves' icons as PNG files. It never touches a port.
//
// Every command that writes a file goes through replace_file.h: the new
// file whole beside the old one, renamed into place only then; an output
// never replaces an existing file without --force, never the input, never
// through a link; an edited card keeps its owner and mode, and is not
// written when another program changed or holds it.
#include "card_view.h"
#include "containers.h"
#include "entry.h"
#include "image_listing.h"
#include "replace_file.h"
#include "title_text.h"
#include "whole_number.h"

#include <png.h>

#include <cctype>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

constexpr int EXIT_DONE = 0, EXIT_FAILED = 1; // and EXIT_USAGE (arguments.h)

// What a command was given besides its name: the operands, and the options
// it takes (the table says which).
struct invocation {
    std::vector<std::string> operands;
    bool json = false, all = false, force = false;
    std::string format;
    int block = 0; // the BLOCK operand, for the commands that take one
};

enum option_flags : unsigned { takes_json = 1, takes_all = 2, takes_format = 4, takes_force = 8 };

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

const command commands[] = {
    {"list", "list [--json] FILE", "the saves, the damaged blocks and the free blocks", 1, takes_json, false,
     list_command},
    {"check", "check FILE", "every problem of the image, one a line", 1, 0, false, check_command},
    {"convert", "convert [--force] IN OUT [--format raw|gme|vgs]",
     "IN's card in another container (else by OUT's name:\n"
     ".gme DexDrive, .vgs or .mem VgsM, anything else raw)",
     2, takes_format | takes_force, false, convert_command},
    {"export", "export [--force] FILE BLOCK OUT", "the save whose first block is BLOCK as a single save (.mcs)", 3,
     takes_force, true, export_command},
    {"import", "import FILE SAVE", "a single save into FILE's free blocks, lowest first", 2, 0, false,
     import_command},
    {"delete", "delete FILE BLOCK", "mark a save deleted, as a console does", 2, 0, true, delete_command},
    {"undelete", "undelete FILE BLOCK", "bring a deleted save back while its blocks are unused", 2, 0, true,
     undelete_command},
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
                   "Card images: raw (131072 bytes), DexDrive (.gme), VgsM (.mem, .vgs); recognised by\n"
                   "their content. Exit status: 0 done, 1 failed or refused, 2 a usage error.\n";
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

// A card image file in memory: the whole file, its kind, its card.
struct card_file {
    std::vector<uint8_t> bytes;
    container::kind kind = container::kind::raw;
    uint8_t *card() { return bytes.data() + container::card_offset(kind); }
    file_identity identity; // the file read, never to be written over by an output
};

bool open_card(const std::string &path, card_file &file, std::string &error)
{
    file.identity = identify_file(path);
    std::string why;
    if (!container::read_whole_file(path, container::LARGEST_CARD_FILE, file.bytes, why) ||
        !container::recognise_card(file.bytes.data(), file.bytes.size(), file.kind, why)) {
        error = "'" + path + "' is no card image: " + why + ".";
        return false;
    }
    return true;
}

bool parse_block(const std::string &text, int &block)
{
    long long n = 0;
    if (!whole_number(text, 1, card::SAVE_BLOCKS, n))
        return false;
    block = static_cast<int>(n);
    return true;
}

std::string plural(std::size_t n, const char *one) { return std::to_string(n) + " " + one + (n == 1 ? "" : "s"); }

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
    return edit.begin(path, error) && open_card(path, file, error);
}

// Writes the card back into its own container, header parts kept.
int write_card_back(file_edit &edit, card_file &file, const std::string &done)
{
    std::string error;
    if (!edit.commit(container::card_file(file.kind, file.card(), file.bytes.data()), error))
        return failed(error);
    std::printf("%s\n", done.c_str());
    return EXIT_DONE;
}

int list(const std::string &path, bool json)
{
    card_file file;
    std::string error;
    if (!open_card(path, file, error))
        return failed(error);
    cardview::card_view view = cardview::analyse(file.card());
    if (json) {
        std::printf("%s\n", listing_json_text(view, file.kind).c_str());
        return EXIT_DONE;
    }
    bool utf8 = locale_is_utf8();
    std::printf("'%s': %s card image\n", path.c_str(), container::kind_name(file.kind));
    for (const cardview::save_view &s : view.saves) {
        const cardview::block_view &first = view.blocks[s.first];
        // Blocks used as the save header counts them, else as far as the chain goes.
        std::size_t blocks = first.has_save_header ? first.header.blocks : s.chain.size();
        std::printf("Block %2d: %-7s '%s' %s %s, %s, %u bytes\n", s.first, s.deleted ? "deleted" : "used",
                    save_title(first, utf8).c_str(), first.fields.product_code, first.fields.file_name,
                    plural(blocks, "block").c_str(), s.size);
    }
    if (view.header != card::frame_problem::none)
        std::printf("Block  0: damaged: %s\n", card::frame_problem_text(view.header));
    for (int b = 1; b <= card::SAVE_BLOCKS; b++)
        if (view.blocks[b].damage != card::frame_problem::none)
            std::printf("Block %2d: damaged: %s\n", b, card::frame_problem_text(view.blocks[b].damage));
    std::printf("%s.\n", plural(view.free.size(), "free block").c_str());
    return EXIT_DONE;
}

int check(const std::string &path)
{
    card_file file;
    std::string error;
    if (!open_card(path, file, error))
        return failed(error);
    cardview::card_view view = cardview::analyse(file.card());
    for (const cardview::problem &p : view.problems)
        std::printf("Block %2d: %s\n", p.block, cardview::problem_text(p).c_str());
    if (view.problems.empty()) {
        std::printf("No problems.\n");
        return EXIT_DONE;
    }
    std::printf("%s.\n", plural(view.problems.size(), "problem").c_str());
    return EXIT_FAILED;
}

bool ends_with(std::string s, const char *suffix)
{
    std::size_t n = std::strlen(suffix);
    for (char &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

int convert(const std::string &in, const std::string &out, const std::string &format, const invocation &given)
{
    container::kind to = container::kind::raw;
    if (format == "gme" || (format.empty() && ends_with(out, ".gme")))
        to = container::kind::gme;
    else if (format == "vgs" || (format.empty() && (ends_with(out, ".vgs") || ends_with(out, ".mem"))))
        to = container::kind::vgs;
    else if (!format.empty() && format != "raw")
        return usage("unknown format '" + format + "' (raw, gme or vgs)");
    card_file file;
    std::string error;
    if (!open_card(in, file, error))
        return failed(error);
    std::vector<uint8_t> bytes = container::card_file(to, file.card(), file.kind == to ? file.bytes.data() : nullptr);
    return write_out(out, bytes, given, file,
                     "Wrote '" + out + "': " + container::kind_name(to) + " card image, " +
                         std::to_string(bytes.size()) + " bytes.");
}

int export_save(const std::string &path, int block, const std::string &out, const invocation &given)
{
    card_file file;
    std::string error;
    if (!open_card(path, file, error))
        return failed(error);
    std::vector<uint8_t> save;
    if (!cardview::export_save(cardview::analyse(file.card()), block, save, error))
        return failed("Nothing exported: " + error + ". 'kvimage list " + path + "' shows the saves.");
    return write_out(out, save, given, file,
                     "Wrote '" + out + "': the save of block " + std::to_string(block) + ", " +
                         plural((save.size() - container::SAVE_FILE_HEADER) / card::BLOCK_BYTES, "block") + ".");
}

int import_save(const std::string &path, const std::string &save_path)
{
    card_file file;
    file_edit edit;
    std::string error;
    if (!open_card_to_edit(path, edit, file, error))
        return failed(error);
    std::vector<uint8_t> save;
    if (!container::read_whole_file(save_path, container::LARGEST_SAVE_FILE, save, error))
        return failed("'" + save_path + "' is no single save: " + error + ".");
    std::vector<int> placed;
    if (!cardview::import_save(file.card(), cardview::analyse(file.card()), save.data(), save.size(), placed, error))
        return failed("Nothing imported, '" + path + "' is unchanged: " + error + ".");
    std::string blocks;
    for (int b : placed)
        blocks += (blocks.empty() ? "" : ", ") + std::to_string(b);
    return write_card_back(edit, file, "Imported '" + save_path + "' into '" + path + "', block" +
                                           (placed.size() > 1 ? "s " : " ") + blocks + ".");
}

int restate(const std::string &path, int block, bool to_deleted)
{
    card_file file;
    file_edit edit;
    std::string error;
    if (!open_card_to_edit(path, edit, file, error))
        return failed(error);
    const cardview::card_view view = cardview::analyse(file.card());
    bool ok = to_deleted ? cardview::delete_save(file.card(), view, block, error)
                         : cardview::undelete_save(file.card(), view, block, error);
    if (!ok)
        return failed(std::string(to_deleted ? "Nothing deleted" : "Nothing brought back") + ", '" + path +
                      "' is unchanged: " + error + ".");
    return write_card_back(edit, file, std::string(to_deleted ? "Deleted" : "Brought back") + " the save of block " +
                                           std::to_string(block) + " in '" + path + "'.");
}

// One icon frame as a PNG file in memory.
bool icon_png(const uint8_t (&rgba)[cardview::ICON_FRAME_PIXELS * 4], std::vector<uint8_t> &png)
{
    png_structp write = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = write ? png_create_info_struct(write) : nullptr;
    if (!info) {
        png_destroy_write_struct(&write, nullptr);
        return false;
    }
    if (setjmp(png_jmpbuf(write))) {
        png_destroy_write_struct(&write, &info);
        return false;
    }
    png.clear();
    png_set_write_fn(
        write, &png,
        [](png_structp p, png_bytep data, png_size_t n) {
            auto *out = static_cast<std::vector<uint8_t> *>(png_get_io_ptr(p));
            out->insert(out->end(), data, data + n);
        },
        nullptr);
    png_set_IHDR(write, info, 16, 16, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_bytep rows[16];
    for (int y = 0; y < 16; y++)
        rows[y] = const_cast<png_bytep>(rgba + 16 * 4 * y);
    png_set_rows(write, info, rows);
    png_write_png(write, info, PNG_TRANSFORM_IDENTITY, nullptr);
    png_destroy_write_struct(&write, &info);
    return true;
}

int icons(const std::string &path, const std::string &dir, const invocation &given)
{
    card_file file;
    std::string error;
    if (!open_card(path, file, error))
        return failed(error);
    if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST)
        return failed("Could not make the directory '" + dir + "': " + std::strerror(errno) + ".");
    // The PNGs are made by name inside this one directory: a link planted
    // in it is never followed, and replaced only with --force.
    output_directory out;
    if (!out.open(dir, error))
        return failed("Could not open the directory '" + dir + "': " + error + ".");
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
        std::printf("Wrote '%s'.\n", shown.c_str());
        written++;
    }
    if (written == 0)
        std::printf("No save on '%s' has a valid icon.\n", path.c_str());
    return EXIT_DONE;
}

int list_command(const invocation &i) { return list(i.operands[0], i.json); }
int check_command(const invocation &i) { return check(i.operands[0]); }
int convert_command(const invocation &i) { return convert(i.operands[0], i.operands[1], i.format, i); }
int export_command(const invocation &i) { return export_save(i.operands[0], i.block, i.operands[2], i); }
int import_command(const invocation &i) { return import_save(i.operands[0], i.operands[1]); }
int delete_command(const invocation &i) { return restate(i.operands[0], i.block, true); }
int undelete_command(const invocation &i) { return restate(i.operands[0], i.block, false); }
int icons_command(const invocation &i) { return icons(i.operands[0], i.operands[1], i); }

} // namespace

int main(int argc, char **argv)
{
    const std::string help_text = commands_text();
    const tool_info kvimage_tool = {"Kvimage", "kvimage",
                                    "Lists, checks, converts and edits memory card image files; touches no port.",
                                    help_text.c_str()};
    if (int status = 0; !enter_file_tool(kvimage_tool, argc, argv, status))
        return status;
    std::setlocale(LC_CTYPE, ""); // titles as UTF-8 on a UTF-8 terminal
    std::vector<std::string> args;
    invocation given;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--json")
            given.json = true;
        else if (a == "--all")
            given.all = true;
        else if (a == "--force")
            given.force = true;
        else if (a == "--format" && i + 1 >= argc)
            return usage("option '--format' needs a value (raw, gme or vgs)");
        else if (a == "--format")
            given.format = argv[++i];
        else if (a.size() > 1 && a[0] == '-' && a != "-")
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
        (!given.format.empty() && !(options & takes_format)) || (given.force && !(options & takes_force)))
        return usage("an option that '" + name + "' does not take");
    if (c && c->second_is_block && given.operands.size() >= 2 && !parse_block(given.operands[1], given.block))
        return usage("'" + given.operands[1] + "' is no save block (1..15)");
    if (c && given.operands.size() == c->operands)
        return c->run(given);
    return usage("'" + name + "' with " + plural(given.operands.size(), "operand") + " is no command");
}
