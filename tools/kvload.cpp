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
#include "question.h"
#include "shared_lines.h"
#include "startup.h"
#include "title_text.h"
#include "whole_card.h"

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace {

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

// kvload's lines, printed as the restore goes.
class printed_restore final : public restore_events {
public:
    printed_restore(tool_run &run, const card_restore &state) : run_(run), state_(state), name_(state.path().c_str()) {}

    void reading_begins() override { printf("Reading the card before the restore...\n\n"); }
    void block_begins(restore_phase phase, int block) override
    {
        if (phase == restore_phase::writing) {
            printf("Reading block %d from '%s'...\n", block, name_);
            run_.say_on_signal(stopped_[static_cast<std::size_t>(block)].c_str());
            printf("Done, Writing block %d to Memory Card (%s).\n", block, name_);
        } else {
            printf("Reading block %d from Memory Card...\n", block);
        }
    }
    void block_done(restore_phase, int) override { printf("Done.\n\n"); }
    void block_holds_it(int block) override
    {
        printf("Reading block %d from '%s'...\n", block, name_);
        printf("Block %d on the card holds it already: nothing to write.\n\n", block);
    }
    void backup_made(const std::string &name) override
    {
        printf("Backup of the card: '%s'.\n\n", name.c_str());
        lines_after_backup();
    }
    void no_backup() override
    {
        printf("No backup file of the card (--no-backup).\n\n");
        lines_after_backup();
    }
    void nothing_to_write() override { printf("The card holds '%s' already: nothing to write.\n\n", name_); }
    void checking_begins() override
    {
        run_.say_on_signal(checking_.c_str());
        printf("Checking the card against '%s'...\n\n", name_);
    }
    void block_differs(int block, int first_wrong) override
    {
        printf("Failed! Block %d on the card differs from '%s', first in frame %d of the block (card frame "
               "%d).\n\n",
               block, name_, first_wrong % BLOCK_FRAMES, first_wrong);
    }

private:
    // The signal lines, which name the backup; they live until the run has
    // ended (static: beyond `run`).
    void lines_after_backup()
    {
        for (int block = 0; block < CARD_BLOCKS; block++)
            stopped_.push_back(state_.stopped_in_block(block));
        checking_ = "Stopped while checking the card: every frame that differed is written but not yet read back. " +
                    state_.kept() + "\n";
    }

    tool_run &run_;
    const card_restore &state_;
    const char *name_;
    static std::vector<std::string> stopped_;
    static std::string checking_;
};
std::vector<std::string> printed_restore::stopped_;
std::string printed_restore::checking_;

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
    std::string error;
    frame_card &card = run.card();
    const bus_settings *bus = run.link().bus();
    // The signal lines live until the run has ended (static: beyond `run`).
    static const std::string untouched =
        "Stopped before anything was written to the card: the card and '" + path + "' are as they were.\n";
    run.say_on_signal(untouched.c_str());
    const std::string nothing_written = "Nothing was written; the card and '" + path + "' are as they were.";

    printf("Opening Memory Card file '%s'...\n", name);
    FILE *file = open_regular_file(name, error);
    if (!file) {
        printf("Failed! Error opening '%s'.\n", name);
        print_reason(stdout, error);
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
    bool recognised = fits && container::read_card(bytes.data(), bytes.size(), read, error);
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
            print_reason(stdout, "'" + path + "' is no card image: " + error);
        fclose(file);
        return 1;
    }
    printf("Done.\n\n");

    // A file that is no card image would leave a card no tool can read: it
    // goes to the card only when the user says it is meant to be odd.
    card::frame_problem header = card::card_header_problem(read.card.data());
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
    card_restore state(path, read.card.data());
    std::string failure;
    if (!state.look(card, run.link(), failure)) {
        fputs(failure.c_str(), stdout);
        fclose(file);
        return 1;
    }
    printf("%s\n", state.look_text(locale_is_utf8()).c_str());

    if (!args.has("--yes") && isatty(STDIN_FILENO) && isatty(STDOUT_FILENO)) {
        if (!ask_yes(stdout, "Replace the card in " + where + "?")) {
            printf("%s\n", nothing_written.c_str());
            fclose(file);
            return 1;
        }
        printf("\n");
    }

    printed_restore events(run, state);
    if (!state.restore(card, run.link(), args.has("--no-backup") ? card_restore::NO_BACKUP : AT_FDCWD,
                       backup_stamp(), events, failure)) {
        fputs(failure.c_str(), stdout);
        fclose(file);
        return 1;
    }

    if (!state.backup().empty())
        printf("The card as it was before is in '%s'.\n", state.backup().c_str());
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
