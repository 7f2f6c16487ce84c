// kvsave: dumps the whole memory card into a card image file, temp.mc
// unless another FILE is named. The container comes from FILE's name:
// .gme a DexDrive file, .mem or .vgs a VgsM file, anything else the raw card.
//
// The blocks go to ~FILE first, a file this run creates itself; only a
// dump in which all 16 blocks were read and reached the disk whole is
// renamed over FILE, in one step, so a failed dump never costs the image
// that was there before. A FILE other than temp.mc that exists already is
// replaced only with --force. One card tool at a time works in a directory.
#include "card_io.h"
#include "containers.h"
#include "startup.h"
#include "whole_card.h"

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// A failed dump leaves its whole blocks in ~FILE, and no ~FILE at all when
// it has none.
void drop_empty_scratch(const scratch_file &file, const std::string &scratch)
{
    if (file.whole == 0 && names_file(scratch.c_str(), file.device, file.inode))
        unlink(scratch.c_str());
}

// What a failed dump leaves behind, in one line.
void say_what_is_left(const scratch_file &file, const std::string &path, const std::string &scratch)
{
    long long blocks = file.whole / static_cast<long long>(BLOCK_BYTES);
    if (blocks == 0) {
        printf("'%s' is untouched; no part of the card was kept. Run kvsave again.\n", path.c_str());
        return;
    }
    printf("'%s' is untouched; '%s' holds only block%s 0%s%lld of the card (%lld of 16), not a card image. Run "
           "kvsave again.\n",
           path.c_str(), scratch.c_str(), blocks == 1 ? "" : "s", blocks == 1 ? "" : "-", blocks == 1 ? 0 : blocks - 1,
           blocks);
}

// kvsave's lines as the dump goes, each block written to the scratch file
// as soon as it is whole.
class printed_dump final : public dump_events {
public:
    printed_dump(scratch_file &file, const std::string &scratch) : file_(file), scratch_(scratch) {}
    void block_begins(int block) override { printf("Reading block %d from Memory Card...\n", block); }
    void block_read(int block, const unsigned char *data) override
    {
        std::string error;
        printf("Done, Writing block %d to '%s'.\n", block, scratch_.c_str());
        if (append_block(file_, data, BLOCK_BYTES, error)) {
            printf("Done.\n\n");
        } else {
            printf("Failed! Error writing block %d to '%s'.\n", block, scratch_.c_str());
            print_reason(stdout, error);
        }
    }

private:
    scratch_file &file_;
    const std::string &scratch_;
};

const tool_option kvsave_options[] = {
    {"--force", 0, "", nullptr},
    {nullptr, 0, nullptr, nullptr},
};

} // namespace

const tool_info kvsave_tool = {
    "Kvsave", "kvsave",
    "Dumps the whole memory card into the card image file FILE (temp.mc when none is named);\n"
    "FILE's name says the container: .gme DexDrive, .mem or .vgs VgsM, anything else raw.",
    "  FILE     the card image file to write; kept as it was unless the whole card was read\n"
    "  --force  replace FILE when it exists already (temp.mc is always replaced by a whole dump)\n",
    kvsave_options, 1, " [--force] [FILE]"};

int main(int argc, char **argv)
{
    tool_run run(kvsave_tool, argc, argv);
    const std::vector<std::string> &operands = run.arguments().operands;
    const std::string path = operands.empty() ? IMAGE_FILE : operands[0];
    const std::string scratch = scratch_name(path);
    if (int status = 0; !hold_working_directory(run, status, path))
        return status;
    const container::kind kind = container::kind_for_name(path);
    std::string error;
    frame_card &card = run.card();
    // The signal lines live until the run has ended (static: beyond `run`).
    static const std::string before = "Stopped before the dump began: '" + path + "' is as it was.\n";
    static const std::string during = "Stopped during the dump: '" + path + "' is as it was, and '" + scratch +
                                      "' holds only part of the card. Run kvsave again.\n";
    static const std::string renaming =
        "Stopped at the rename: '" + path + "' holds either the earlier image or the whole new dump.\n";
    static const std::string after = "Stopped after the dump: '" + path + "' holds the new dump.\n";
    run.say_on_signal(before.c_str());

    // A directory in the way would only show at the rename, after the
    // whole card had been read.
    if (is_directory(path.c_str())) {
        printf("\nUnable to replace '%s'.\n", path.c_str());
        print_reason(stdout, "it is a directory; move it out of the way and run again");
        return 1;
    }
    // The file a user named holds something of theirs: it is replaced only
    // when they say so. temp.mc is the tools' own exchange file.
    struct stat st;
    bool replace = path == IMAGE_FILE || run.arguments().has("--force");
    if (!replace && lstat(path.c_str(), &st) == 0) {
        printf("Failed! '%s' exists already; it was left as it was and the card was not read. Name another file, or "
               "give --force to replace it.\n",
               path.c_str());
        return 1;
    }

    // A container that cannot be written here is said before the card is read.
    static const unsigned char blank[card::CARD_BYTES] = {};
    if (kind != container::kind::raw && container::card_file(kind, blank).empty()) {
        printf("Failed! kvsave cannot write a %s card file ('%s'): name the file .mcr (raw), .gme (DexDrive) or .mem "
               "(VgsM). The card was not read.\n",
               container::kind_name(kind), path.c_str());
        return 1;
    }

    scratch_file file;
    if (!create_scratch(scratch.c_str(), file, error)) {
        printf("Error creating '%s'.\n", scratch.c_str());
        print_reason(stdout, error);
        return 1;
    }
    // Where the card's bytes stand in FILE as they arrive: behind the header
    // of a container that keeps them as they are, else at the start (a
    // signed or encrypted file is made whole at the end).
    const bool in_place = container::stored_in_place(kind);
    file.base = in_place ? static_cast<long long>(container::card_offset(kind)) : 0;

    run.say_on_signal(during.c_str());
    static unsigned char whole_card[card::CARD_BYTES];
    printed_dump events(file, scratch);
    dump_outcome dump = dump_card(card, run.link(), whole_card, events);
    if (!dump.whole) {
        fputs(dump.failure.c_str(), stdout);
        finish_scratch(file, error);
        drop_empty_scratch(file, scratch);
        fputs(dump.hint.c_str(), stdout);
        say_what_is_left(file, path, scratch);
        return 1;
    }
    // The container around the card is built from the whole card: a header
    // before it (DexDrive, VgsM), or the whole file (signed, encrypted).
    if (kind != container::kind::raw && file.complete) {
        std::vector<uint8_t> bytes = container::card_file(kind, whole_card);
        scratch_file around = file;
        around.base = 0;
        around.whole = 0;
        std::size_t size = in_place ? static_cast<std::size_t>(file.base) : bytes.size();
        if (bytes.empty() || !append_block(around, bytes.data(), size, error)) {
            printf("Failed! Error writing the %s file around the card to '%s'.\n", container::kind_name(kind),
                   scratch.c_str());
            print_reason(stdout, bytes.empty() ? "the container could not be made" : error);
            file.complete = false;
        } else if (!in_place) {
            file.whole = static_cast<long long>(bytes.size());
        }
    }
    bool whole = file.complete;
    // The new FILE keeps the rights the earlier one had (a card kept private stays so).
    struct stat earlier;
    if (lstat(path.c_str(), &earlier) == 0 && S_ISREG(earlier.st_mode))
        fchmod(file.fd, earlier.st_mode & 07777);
    if (!finish_scratch(file, error)) {
        printf("Failed! Error writing '%s' to the disk.\n", scratch.c_str());
        print_reason(stdout, error);
        whole = false;
    }
    if (!whole) {
        drop_empty_scratch(file, scratch);
        printf("'%s' is incomplete, so '%s' was left as it was.\n", scratch.c_str(), path.c_str());
        return 1;
    }
    // Only the file written here may become FILE.
    if (!names_file(scratch.c_str(), file.device, file.inode)) {
        printf("Failed! '%s' was removed or replaced by another program during the dump, so '%s' was left as it "
               "was.\n",
               scratch.c_str(), path.c_str());
        return 1;
    }

    printf("Renaming '%s' to '%s'...\n", scratch.c_str(), path.c_str());
    run.say_on_signal(renaming.c_str());
    bool renamed = replace ? rename_into_place(scratch.c_str(), path.c_str(), error)
                           : rename_without_replacing(scratch.c_str(), path.c_str(), error);
    if (!renamed) {
        printf("Failed! Could not rename '%s' to '%s': %s. The new image is in '%s'.\n", scratch.c_str(),
               path.c_str(), error.c_str(), scratch.c_str());
        return 1;
    }
    run.say_on_signal(after.c_str());
    printf("Done.\n");
    return run.done();
}
