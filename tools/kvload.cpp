// kvload: writes a card image file (temp.mc unless another FILE is named;
// raw, DexDrive or VgsM, told apart by its content) back onto the memory
// card, and proves it by reading back what it wrote.
//
// In this order, and nothing is written before the last of the first four:
//   - the whole image is read and checked: a file that is short, unreadable,
//     or whose card header frame is no card header (unless --force) never
//     reaches the card;
//   - the look: the card's directory and save headers are read and what the
//     card holds now is shown beside what the image holds; on a terminal
//     the user is asked (unless --yes);
//   - the whole card is read, and kept as a backup file in the working
//     directory (unless --no-backup), whole and synced;
//   - only the frames whose bytes differ are written, in frame order, and
//     only those are read back.
// A failure at any step ends with one line saying what the card holds,
// that FILE was kept, where the backup is and what to do next. temp.mc is
// deleted once the card is proven to hold it; a FILE of another name is
// kept. One card tool at a time works in a directory.

// 64-bit file offsets also on 32-bit systems: an image of any length is measured.
#define _FILE_OFFSET_BITS 64

#include "card_io.h"
#include "card_view.h"
#include "containers.h"
#include "shared_lines.h"
#include "startup.h"
#include "title_text.h"

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace {

// The image as it was read from FILE, all 16 blocks; the card as it was
// read before the first write.
unsigned char image[IMAGE_BYTES];
unsigned char before[IMAGE_BYTES];

const unsigned char *frame_of(const unsigned char *card, int frame)
{
    return card + static_cast<std::size_t>(frame) * FRAME_BYTES;
}

bool frame_differs(int frame)
{
    return std::memcmp(frame_of(image, frame), frame_of(before, frame), FRAME_BYTES) != 0;
}

int differing_frames(int block)
{
    int n = 0;
    for (int f = block * BLOCK_FRAMES; f < (block + 1) * BLOCK_FRAMES; f++)
        n += frame_differs(f) ? 1 : 0;
    return n;
}

std::string quoted(const std::string &name) { return "'" + name + "'"; }

std::string blocks_text(int first, int last)
{
    if (first == last)
        return "block " + std::to_string(first);
    return "blocks " + std::to_string(first) + "-" + std::to_string(last);
}

// Where the restore stands and what to do, for every failure after the
// backup was read. `backup` is "" with --no-backup.
struct restore_state {
    std::string path;
    std::string backup;

    std::string kept() const
    {
        std::string s = quoted(path) + " was kept; ";
        if (backup.empty())
            s += "no backup was made (--no-backup). Run kvload again to finish the restore.";
        else
            s += "the card as it was is in " + quoted(backup) + ". Run kvload again to finish the restore, or 'kvload " +
                 backup + "' to put the card back as it was.";
        return s;
    }

    // After a write that failed at card frame `frame`: the frames before it
    // hold the image, the frame itself either, the later ones their earlier
    // bytes (where those differ from the image at all).
    std::string after_failed_write(int frame) const
    {
        int block = frame / BLOCK_FRAMES, in_block = frame % BLOCK_FRAMES;
        std::string s = "The card now holds " + quoted(path) + " in ";
        if (frame == 0)
            s += "no frame";
        else if (in_block == 0)
            s += blocks_text(0, block - 1);
        else
            s += (block > 0 ? blocks_text(0, block - 1) + " and " : std::string()) +
                 (in_block == 1 ? std::string("frame 0") : "frames 0-" + std::to_string(in_block - 1)) +
                 " of block " + std::to_string(block);
        s += "; frame " + std::to_string(frame) + " (frame " + std::to_string(in_block) + " of block " +
             std::to_string(block) + ") may hold either";
        if (frame + 1 < card::CARD_FRAMES) {
            s += ", and from frame " + std::to_string(frame + 1) + " on";
            s += block + 1 < CARD_BLOCKS && in_block == BLOCK_FRAMES - 1
                     ? " (" + blocks_text(block + 1, CARD_BLOCKS - 1) + ")"
                     : "";
            s += " it holds what it held before";
        }
        return s + ". " + kept();
    }

    // Stopped (a signal) while block `block` was being written.
    std::string stopped_in_block(int block) const
    {
        std::string s = "Stopped while writing block " + std::to_string(block) + ": the card holds " + quoted(path) +
                        " in " + (block == 0 ? std::string("no block before it") : blocks_text(0, block - 1)) +
                        ", block " + std::to_string(block) + " partly";
        if (block + 1 < CARD_BLOCKS)
            s += ", and what it held before in " + blocks_text(block + 1, CARD_BLOCKS - 1);
        return s + ". " + kept() + "\n";
    }
};

bool answer_is_yes(const char *line)
{
    std::string a = line;
    while (!a.empty() && (a.back() == '\n' || a.back() == '\r' || a.back() == ' ' || a.back() == '\t'))
        a.pop_back();
    std::size_t start = a.find_first_not_of(" \t");
    a = start == std::string::npos ? "" : a.substr(start);
    return strcasecmp(a.c_str(), "y") == 0 || strcasecmp(a.c_str(), "yes") == 0;
}

// One line per save: block, title, blocks.
void print_saves(const cardview::card_view &view, bool utf8)
{
    if (view.header != card::frame_problem::none)
        printf("  no card header (%s): not a formatted card\n", card::frame_problem_text(view.header));
    if (view.saves.empty())
        printf("  no saves\n");
    for (const cardview::save_view &s : view.saves) {
        const cardview::block_view &first = view.blocks[s.first];
        std::size_t blocks = first.has_save_header ? first.header.blocks : s.chain.size();
        // A title is the card's text: no control character of it reaches the terminal.
        std::string title = terminal_text(save_title(first, utf8), utf8);
        printf("  Block %2d: '%s', %zu block%s%s\n", s.first, title.c_str(), blocks, blocks == 1 ? "" : "s",
               s.deleted ? " (deleted)" : "");
    }
}

// The reads kvlist makes: the directory (frames 0-15), then the save header
// frame of each first block, into `look` (the rest left zero), each frame
// read marked in `looked`. false, with the failed frame, when the card
// stops answering.
bool look_at_card(frame_card &card, unsigned char *look, bool *looked, int &failed_frame)
{
    auto read = [&](int f) {
        looked[f] = static_cast<bool>(card.read_frame(f, look + static_cast<std::size_t>(f) * FRAME_BYTES));
        failed_frame = f;
        return looked[f];
    };
    for (int f = 0; f < BLOCK_FRAMES / 4; f++)
        if (!read(f))
            return false;
    cardview::card_view directory = cardview::analyse(look);
    for (const cardview::save_view &s : directory.saves)
        if (!read(s.first * BLOCK_FRAMES))
            return false;
    return true;
}

// True when FILE still is the file that was restored, holding the same
// bytes: only then is it ours to delete.
bool still_the_restored_file(FILE *file, const std::string &path, const std::vector<uint8_t> &bytes)
{
    struct stat opened, named;
    if (fstat(fileno(file), &opened) != 0 || stat(path.c_str(), &named) != 0 || opened.st_dev != named.st_dev ||
        opened.st_ino != named.st_ino || opened.st_size != static_cast<off_t>(bytes.size()))
        return false;
    std::vector<uint8_t> now(bytes.size());
    return pread(fileno(file), now.data(), now.size(), 0) == static_cast<ssize_t>(now.size()) && now == bytes;
}

const tool_option kvload_options[] = {
    {"--yes", 0, "", nullptr},
    {"--force", 0, "", nullptr},
    {"--no-backup", 0, "", nullptr},
    {nullptr, 0, nullptr, nullptr},
};

} // namespace

const tool_info kvload_tool = {
    "Kvload", "kvload",
    "Writes the card image file FILE (temp.mc when none is named; raw, DexDrive or VgsM) back\n"
    "onto the memory card. It first shows what the card holds and what FILE holds, reads\n"
    "the whole card into a backup file, then writes only the frames that differ and reads\n"
    "them back. temp.mc is deleted once the card holds all of it; another FILE is kept.",
    "  FILE         the card image file to restore\n"
    "  --yes        do not ask before replacing the card (the question comes only on a terminal)\n"
    "  --force      write an image whose card header frame is no card header, byte for byte\n"
    "  --no-backup  keep no backup file of the card (it is read all the same)\n"
    "The backup is kvload-backup-YYYYMMDD-HHMMSS.mcr in the working directory; 'kvload' of it\n"
    "puts the card back as it was.\n",
    kvload_options, 1, " [--yes] [--force] [--no-backup] [FILE]"};

int main(int argc, char **argv)
{
    std::setlocale(LC_CTYPE, ""); // titles as UTF-8 on a UTF-8 terminal
    tool_run run(kvload_tool, argc, argv);
    const tool_arguments &args = run.arguments();
    const std::string path = args.operands.empty() ? IMAGE_FILE : args.operands[0];
    const char *name = path.c_str();
    if (int status = 0; !hold_working_directory(run, status, path))
        return status;
    std::string reason;
    frame_card &card = run.card();
    const bus_settings *bus = run.link().bus();
    // The signal lines live until the run has ended (static: beyond `run`).
    static const std::string untouched =
        "Stopped before anything was written to the card: the card and '" + path + "' are as they were.\n";
    run.say_on_signal(untouched.c_str());
    const std::string nothing_written = "Nothing was written; the card and " + quoted(path) + " are as they were.";

    printf("Opening Memory Card file '%s'...\n", name);
    FILE *file = open_regular_file(name, reason);
    if (!file) {
        printf("Failed! Error opening '%s'.\n", name);
        print_reason(stdout, reason);
        return 1;
    }
    printf("Done.\n\n");

    printf("Determining '%s' file length...\n", name);
    struct stat st;
    if (fstat(fileno(file), &st) != 0) {
        printf("Failed! Error reading file.\n");
        fclose(file);
        return 1;
    }
    long long length = static_cast<long long>(st.st_size);
    std::vector<uint8_t> bytes;
    const bool fits = length <= static_cast<long long>(container::LARGEST_IMAGE_FILE);
    if (fits) {
        bytes.resize(static_cast<std::size_t>(length));
        if (pread(fileno(file), bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
            printf("Reading block 0 from '%s'...\n", name);
            printf("Failed! Error reading block 0 from '%s'.\n\n", name);
            fclose(file);
            return 1;
        }
    }
    container::card_image read;
    bool recognised = fits && container::read_card(bytes.data(), bytes.size(), read, reason);
    // A raw card whose card header is wrong is still the size of one: the
    // check of its header frame below says what is wrong with it.
    if (!recognised && length == IMAGE_BYTES) {
        read = container::card_image{};
        read.card = bytes;
        recognised = true;
    }
    if (!recognised) {
        printf("Failed! Expected %lld bytes, found %lld bytes.\n", IMAGE_BYTES, length);
        if (fits)
            print_reason(stdout, "'" + path + "' is no card image: " + reason);
        fclose(file);
        return 1;
    }
    std::memcpy(image, read.card.data(), IMAGE_BYTES);
    printf("Done.\n\n");

    // A file that is no card image would leave a card no tool can read: it
    // goes to the card only when the user says it is meant to be odd.
    card::frame_problem header = card::card_header_problem(image);
    if (header != card::frame_problem::none) {
        if (!args.has("--force")) {
            printf("Failed! '%s' is not a card image: %s. %s Give --force to "
                   "write it byte for byte all the same.\n",
                   name, card::frame_problem_text(header), nothing_written.c_str());
            fclose(file);
            return 1;
        }
        printf("Warning! '%s' is not a card image (%s); it is written byte for "
               "byte as --force asks.\n\n",
               name, card::frame_problem_text(header));
    }

    // Before the first write: a card on the port that shares the lines would
    // be overwritten with the same image, without a word.
    if (bus && second_device_answers(*bus)) {
        int other = port_sharing_lines(bus->con_port);
        printf("Failed! A card answers at controller port %d too. Ports 1 and 2 share the select, command and clock "
               "lines, so every block written to the card at port %d would also be written to the card at port %d. "
               "Remove the card from controller port %d and run kvload again. Nothing was written, and '%s' was "
               "kept.\n",
               other, bus->con_port, other, other, name);
        fclose(file);
        return 1;
    }

    // The look: what would be replaced, beside what replaces it.
    const std::string where = bus ? "controller port " + std::to_string(bus->con_port) + ", tap " +
                                        std::string(1, static_cast<char>('@' + bus->tap))
                                  : std::string("the card reader");
    printf("Looking at the card in %s...\n", where.c_str());
    static unsigned char look[IMAGE_BYTES];
    static bool looked[card::CARD_FRAMES];
    int failed_frame = 0;
    if (!look_at_card(card, look, looked, failed_frame)) {
        printf("Failed! Error reading frame %d from Memory Card.\n", failed_frame);
        print_card_fault(stdout, card);
        print_stop_hint(stdout, run.link(), failed_frame, failed_frame > 0);
        printf("%s\n", nothing_written.c_str());
        fclose(file);
        return 1;
    }
    const bool utf8 = locale_is_utf8();
    printf("The card holds now:\n");
    print_saves(cardview::analyse(look), utf8);
    printf("'%s' holds:\n", name);
    print_saves(cardview::analyse(image), utf8);
    printf("\n");

    if (!args.has("--yes") && isatty(STDIN_FILENO) && isatty(STDOUT_FILENO)) {
        printf("Replace the card in %s? [y/N] ", where.c_str());
        fflush(stdout);
        char answer[64] = "";
        if (!fgets(answer, sizeof answer, stdin) || !answer_is_yes(answer)) {
            printf("%s\n", nothing_written.c_str());
            fclose(file);
            return 1;
        }
        printf("\n");
    }

    // The whole card as it is, before anything changes.
    // The frames the look read a moment ago (nothing was written since) are
    // taken from it rather than read again.
    printf("Reading the card before the restore...\n\n");
    for (int block = 0; block < CARD_BLOCKS; block++) {
        printf("Reading block %d from Memory Card...\n", block);
        for (int f = block * BLOCK_FRAMES; f < (block + 1) * BLOCK_FRAMES; f++) {
            unsigned char *into = before + static_cast<std::size_t>(f) * FRAME_BYTES;
            if (looked[f]) {
                std::memcpy(into, frame_of(look, f), FRAME_BYTES);
                continue;
            }
            if (card.read_frame(f, into))
                continue;
            printf("Failed! Error reading block %d from Memory Card.\n\n", block);
            print_card_fault(stdout, card);
            print_stop_hint(stdout, run.link(), f, true);
            printf("%s\n", nothing_written.c_str());
            fclose(file);
            return 1;
        }
        printf("Done.\n\n");
    }
    restore_state state{path, ""};
    if (!args.has("--no-backup")) {
        if (!create_backup(before, sizeof before, backup_stamp(), state.backup, reason)) {
            printf("Failed! Could not write the backup of the card: %s. %s Run kvload where you may write files, "
                   "or give --no-backup to restore without one.\n",
                   reason.c_str(), nothing_written.c_str());
            fclose(file);
            return 1;
        }
        printf("Backup of the card: '%s'.\n\n", state.backup.c_str());
    } else {
        printf("No backup file of the card (--no-backup).\n\n");
    }

    // Only the frames that differ.
    int to_write = 0;
    for (int block = 0; block < CARD_BLOCKS; block++)
        to_write += differing_frames(block);
    static std::vector<std::string> stopped;
    for (int block = 0; block < CARD_BLOCKS; block++)
        stopped.push_back(state.stopped_in_block(block));
    if (to_write == 0) {
        printf("The card holds '%s' already: nothing to write.\n\n", name);
    } else {
        for (int block = 0; block < CARD_BLOCKS; block++) {
            printf("Reading block %d from '%s'...\n", block, name);
            if (differing_frames(block) == 0) {
                printf("Block %d on the card holds it already: nothing to write.\n\n", block);
                continue;
            }
            run.say_on_signal(stopped[static_cast<std::size_t>(block)].c_str());
            printf("Done, Writing block %d to Memory Card (%s).\n", block, name);
            for (int f = block * BLOCK_FRAMES; f < (block + 1) * BLOCK_FRAMES; f++) {
                if (!frame_differs(f) || card.write_frame(f, frame_of(image, f)))
                    continue;
                printf("Failed! Error writing block %d to Memory Card (%s).\n", block, name);
                print_card_fault(stdout, card);
                print_stop_hint(stdout, run.link(), f, true);
                printf("%s\n", state.after_failed_write(f).c_str());
                fclose(file);
                return 1;
            }
            printf("Done.\n\n");
        }

        static const std::string checking = "Stopped while checking the card: every frame that differed is "
                                            "written but not yet read back. " + state.kept() + "\n";
        run.say_on_signal(checking.c_str());
        printf("Checking the card against '%s'...\n\n", name);
        std::string differing;
        for (int block = 0; block < CARD_BLOCKS; block++) {
            if (differing_frames(block) == 0)
                continue;
            printf("Reading block %d from Memory Card...\n", block);
            int first_wrong = -1;
            for (int f = block * BLOCK_FRAMES; f < (block + 1) * BLOCK_FRAMES; f++) {
                if (!frame_differs(f))
                    continue;
                unsigned char now[FRAME_BYTES];
                if (!card.read_frame(f, now)) {
                    printf("Failed! Error reading block %d from Memory Card.\n\n", block);
                    print_card_fault(stdout, card);
                    print_stop_hint(stdout, run.link(), f, true);
                    printf("Failed! The card could not be read back, so the restore is not proven: every frame "
                           "that differed was written. %s\n",
                           state.kept().c_str());
                    fclose(file);
                    return 1;
                }
                if (first_wrong < 0 && std::memcmp(now, frame_of(image, f), FRAME_BYTES) != 0)
                    first_wrong = f;
            }
            if (first_wrong < 0) {
                printf("Done.\n\n");
                continue;
            }
            printf("Failed! Block %d on the card differs from '%s', first in frame %d of the block (card frame "
                   "%d).\n\n",
                   block, name, first_wrong % BLOCK_FRAMES, first_wrong);
            differing += (differing.empty() ? "" : ", ") + std::to_string(block);
        }
        if (!differing.empty()) {
            printf("Failed! The card does not hold what '%s' holds (block%s %s). %s\n", name,
                   differing.find(',') == std::string::npos ? "" : "s", differing.c_str(), state.kept().c_str());
            fclose(file);
            return 1;
        }
    }

    if (!state.backup.empty())
        printf("The card as it was before is in '%s'.\n", state.backup.c_str());
    if (path != IMAGE_FILE) {
        fclose(file);
        printf("The card holds '%s'; the file was kept.\n", name);
        return run.done();
    }
    static const std::string at_end =
        "Stopped at the end: the card was restored and checked; '" + path + "' may already be deleted.\n";
    run.say_on_signal(at_end.c_str());
    printf("Deleting '%s'...\n", name);
    if (!still_the_restored_file(file, path, bytes)) {
        fclose(file);
        printf("'%s' was changed by another program during the restore, so it was kept. The card holds the image "
               "as it was read at the start.\n",
               name);
        return run.done();
    }
    fclose(file);
    if (unlink(name) != 0) {
        // The card holds the image all the same: this is no failure of the restore.
        printf("Could not delete '%s': %s. The card was restored; delete the file yourself.\n", name,
               strerror(errno));
        return run.done();
    }
    printf("Done.\n");
    return run.done();
}
