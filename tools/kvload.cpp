// kvload: writes the card image file temp.mc back onto the memory card,
// block by block, and deletes it after a complete restore.
//
// The file's length is checked before anything goes to the card, and each
// block is read whole from the file before it is written.

// 64-bit file offsets also on 32-bit systems: an image of any length is measured.
#define _FILE_OFFSET_BITS 64

#include "card_io.h"
#include "startup.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/types.h>
#include <unistd.h>

namespace {

int read_failed(FILE *file)
{
    printf("Failed! Error reading file.\n");
    fclose(file);
    return 1;
}

} // namespace

const tool_info kvload_tool = {
    "Kvload", "kvload", "Writes the card image file temp.mc back onto the memory card, and deletes the file\n"
    "after a complete restore.", ""
};

int main(int argc, char **argv)
{
    tool_run run(kvload_tool, argc, argv);
    if (!run)
        return run.status();

    printf("Opening Memory Card file '%s'...\n", IMAGE_FILE);
    std::string reason;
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
    printf("Done.\n\n");

    frame_card &card = run.card();
    unsigned char buf[BLOCK_BYTES];
    for (int block = 0; block < CARD_BLOCKS; block++) {
        printf("Reading block %d from '%s'...\n", block, IMAGE_FILE);
        if (fread(buf, 1, BLOCK_BYTES, file) != BLOCK_BYTES) {
            printf("Failed! Error reading block %d from '%s'.\n\n", block, IMAGE_FILE);
            fclose(file);
            return 1;
        }
        printf("Done, Writing block %d to Memory Card (%s).\n", block, IMAGE_FILE);
        if (!card_write_block(card, block, buf)) {
            printf("Failed! Error writing block %d to Memory Card (%s).\n", block, IMAGE_FILE);
            fclose(file);
            return 1;
        }
        printf("Done.\n\n");
    }
    fclose(file);

    printf("Deleting '%s'...\n", IMAGE_FILE);
    if (unlink(IMAGE_FILE) != 0) {
        // The card holds the image all the same: this is no failure of the restore.
        printf("Could not delete '%s': %s. The card was restored; delete the file yourself.\n", IMAGE_FILE,
               strerror(errno));
        return 0;
    }
    printf("Done.\n");
    return 0;
}
