// kvload: writes the card image file temp.mc back onto the memory card,
// block by block, reads the card back, and deletes temp.mc only once the
// card holds every byte of it.
//
// The whole image is read and checked before anything goes to the card, so
// a file that is short, unreadable or rewritten meanwhile never puts a mix
// on the card. One card tool at a time works in a directory.

// 64-bit file offsets also on 32-bit systems: an image of any length is measured.
#define _FILE_OFFSET_BITS 64

#include "card_io.h"
#include "shared_lines.h"
#include "startup.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

// The image as it was read from temp.mc, all 16 blocks.
unsigned char image[IMAGE_BYTES];

int read_failed(FILE *file)
{
    printf("Failed! Error reading file.\n");
    fclose(file);
    return 1;
}

const unsigned char *image_block(int block) { return image + static_cast<std::size_t>(block) * BLOCK_BYTES; }

// Reads the whole image from the start of `file`; the block that could not
// be read whole, or -1.
int read_image(FILE *file)
{
    for (int block = 0; block < CARD_BLOCKS; block++)
        if (fread(image + static_cast<std::size_t>(block) * BLOCK_BYTES, 1, BLOCK_BYTES, file) != BLOCK_BYTES)
            return block;
    // A file that grew while it was read is no image of one card either.
    return fgetc(file) == EOF && !ferror(file) ? -1 : CARD_BLOCKS - 1;
}

// The first frame of the block in which `card` differs from the image, or -1.
int first_differing_frame(int block, const unsigned char *card)
{
    const unsigned char *want = image_block(block);
    for (int frame = 0; frame < BLOCK_FRAMES; frame++)
        if (std::memcmp(want + frame * FRAME_BYTES, card + frame * FRAME_BYTES, FRAME_BYTES) != 0)
            return frame;
    return -1;
}

// Reads the whole card back and compares it with the image: true when all
// 131072 bytes match. A line per block, as in the other phases.
bool card_matches_image(frame_card &card)
{
    printf("Checking the card against '%s'...\n\n", IMAGE_FILE);
    std::string differing;
    static unsigned char read_back[BLOCK_BYTES];
    for (int block = 0; block < CARD_BLOCKS; block++) {
        if (!read_card_block(stdout, card, block, read_back)) {
            printf("Failed! The card could not be read back, so the restore is not proven. '%s' was kept; run "
                   "kvload again.\n",
                   IMAGE_FILE);
            return false;
        }
        int frame = first_differing_frame(block, read_back);
        if (frame < 0) {
            printf("Done.\n\n");
            continue;
        }
        printf("Failed! Block %d on the card differs from '%s', first in frame %d of the block (card frame %d).\n\n",
               block, IMAGE_FILE, frame, block * BLOCK_FRAMES + frame);
        differing += (differing.empty() ? "" : ", ") + std::to_string(block);
    }
    if (differing.empty())
        return true;
    printf("Failed! The card does not hold what '%s' holds (block%s %s). '%s' was kept; run kvload again.\n",
           IMAGE_FILE, differing.find(',') == std::string::npos ? "" : "s", differing.c_str(), IMAGE_FILE);
    return false;
}

// True when temp.mc still is the file that was restored, holding the same
// bytes: only then is it ours to delete.
bool still_the_restored_file(FILE *file)
{
    struct stat opened, named;
    if (fstat(fileno(file), &opened) != 0 || stat(IMAGE_FILE, &named) != 0 || opened.st_dev != named.st_dev ||
        opened.st_ino != named.st_ino || opened.st_size != IMAGE_BYTES)
        return false;
    static unsigned char now[BLOCK_BYTES];
    for (int block = 0; block < CARD_BLOCKS; block++) {
        off_t at = static_cast<off_t>(block) * static_cast<off_t>(BLOCK_BYTES);
        if (pread(fileno(file), now, BLOCK_BYTES, at) != static_cast<ssize_t>(BLOCK_BYTES) ||
            std::memcmp(now, image_block(block), BLOCK_BYTES) != 0)
            return false;
    }
    return true;
}

} // namespace

const tool_info kvload_tool = {
    "Kvload", "kvload", "Writes the card image file temp.mc back onto the memory card, reads the card back, and\n"
    "deletes the file once the card holds all of it.", ""
};

int main(int argc, char **argv)
{
    tool_run run(kvload_tool, argc, argv);
    if (int status = 0; !hold_working_directory(run, status))
        return status;
    std::string reason;
    frame_card &card = run.card();
    run.say_on_signal("Stopped before anything was written to the card: the card and 'temp.mc' are as they were.\n");

    printf("Opening Memory Card file '%s'...\n", IMAGE_FILE);
    FILE *file = open_regular_file(IMAGE_FILE, reason);
    if (!file) {
        printf("Failed! Error opening '%s'.\n", IMAGE_FILE);
        print_reason(stdout, reason);
        return 1;
    }
    printf("Done.\n\n");

    printf("Determining '%s' file length...\n", IMAGE_FILE);
    if (fseeko(file, 0, SEEK_END) != 0)
        return read_failed(file);
    off_t length = ftello(file);
    if (length < 0)
        return read_failed(file);
    if (length != IMAGE_BYTES) {
        printf("Failed! Expected %lld bytes, found %lld bytes.\n", IMAGE_BYTES, static_cast<long long>(length));
        fclose(file);
        return 1;
    }
    if (fseeko(file, 0, SEEK_SET) != 0)
        return read_failed(file);
    int unread = read_image(file);
    if (unread >= 0) {
        printf("Reading block %d from '%s'...\n", unread, IMAGE_FILE);
        printf("Failed! Error reading block %d from '%s'.\n\n", unread, IMAGE_FILE);
        fclose(file);
        return 1;
    }
    printf("Done.\n\n");

    // Before the first write: a card on the port that shares the lines would
    // be overwritten with the same image, without a word.
    if (const bus_settings *bus = run.link().bus(); bus && second_device_answers(*bus)) {
        int other = port_sharing_lines(bus->con_port);
        printf("Failed! A card answers at controller port %d too. Ports 1 and 2 share the select, command and clock "
               "lines, so every block written to the card at port %d would also be written to the card at port %d. "
               "Remove the card from controller port %d and run kvload again. Nothing was written, and '%s' was "
               "kept.\n",
               other, bus->con_port, other, other, IMAGE_FILE);
        fclose(file);
        return 1;
    }

    run.say_on_signal("Stopped while writing the card: the card is partly written, and 'temp.mc' is kept. Run kvload "
                      "again.\n");
    for (int block = 0; block < CARD_BLOCKS; block++) {
        printf("Reading block %d from '%s'...\n", block, IMAGE_FILE);
        printf("Done, Writing block %d to Memory Card (%s).\n", block, IMAGE_FILE);
        if (!card_write_block(card, block, image_block(block))) {
            printf("Failed! Error writing block %d to Memory Card (%s).\n", block, IMAGE_FILE);
            print_card_fault(stdout, card);
            if (block == 0)
                print_no_card_hint(stdout, run.link());
            fclose(file);
            return 1;
        }
        printf("Done.\n\n");
    }

    run.say_on_signal("Stopped while checking the card: the card is written but not yet checked, and 'temp.mc' is "
                      "kept. Run kvload again.\n");
    if (!card_matches_image(card)) {
        fclose(file);
        return 1;
    }

    run.say_on_signal("Stopped at the end: the card was restored and checked; 'temp.mc' may already be deleted.\n");
    printf("Deleting '%s'...\n", IMAGE_FILE);
    if (!still_the_restored_file(file)) {
        fclose(file);
        printf("'%s' was changed by another program during the restore, so it was kept. The card holds the image "
               "as it was read at the start.\n",
               IMAGE_FILE);
        return run.done();
    }
    fclose(file);
    if (unlink(IMAGE_FILE) != 0) {
        // The card holds the image all the same: this is no failure of the restore.
        printf("Could not delete '%s': %s. The card was restored; delete the file yourself.\n", IMAGE_FILE,
               strerror(errno));
        return run.done();
    }
    printf("Done.\n");
    return run.done();
}
