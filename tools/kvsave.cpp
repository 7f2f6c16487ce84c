// kvsave: dumps the whole memory card into the card image file temp.mc.
//
// The blocks go to ~temp.mc first; only a dump in which all 16 blocks were
// read and reached the disk whole is renamed over temp.mc, in one step, so
// a failed dump never costs the image that was there before.
#include "card_io.h"
#include "startup.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

const tool_info kvsave_tool = {
    "Kvsave", "kvsave", "Dumps the whole memory card into the card image file temp.mc.", ""
};

int main(int argc, char **argv)
{
    tool_run run(kvsave_tool, argc, argv);
    if (!run)
        return run.status();
    frame_card &card = run.card();

    // A directory in the way would only show at the rename, after the
    // whole card had been read.
    if (is_directory(IMAGE_FILE)) {
        printf("\nUnable to replace '%s'.\n", IMAGE_FILE);
        print_reason(stdout, "it is a directory; move it out of the way and run again");
        return 1;
    }

    std::string reason;
    FILE *file = create_file(IMAGE_TEMP_FILE, reason);
    if (!file) {
        printf("Error creating '%s'.\n", IMAGE_TEMP_FILE);
        print_reason(stdout, reason);
        return 1;
    }

    bool whole = true;
    unsigned char data[BLOCK_BYTES];
    for (int block = 0; block < CARD_BLOCKS; block++) {
        if (!read_card_block(stdout, card, block, data)) {
            fclose(file);
            return 1;
        }
        printf("Done, Writing block %d to '%s'.\n", block, IMAGE_TEMP_FILE);
        if (fwrite(data, 1, BLOCK_BYTES, file) == BLOCK_BYTES) {
            printf("Done.\n\n");
        } else {
            std::string why = strerror(errno);
            printf("Failed! Error writing block %d to '%s'.\n", block, IMAGE_TEMP_FILE);
            print_reason(stdout, why);
            whole = false;
        }
    }
    if (!finish_file(file, reason)) {
        printf("Failed! Error writing '%s' to the disk.\n", IMAGE_TEMP_FILE);
        print_reason(stdout, reason);
        whole = false;
    }
    if (!whole) {
        printf("'%s' is incomplete, so '%s' was left as it was.\n", IMAGE_TEMP_FILE, IMAGE_FILE);
        return 1;
    }

    printf("Renaming '%s' to '%s'...\n", IMAGE_TEMP_FILE, IMAGE_FILE);
    if (!replace_file(IMAGE_TEMP_FILE, IMAGE_FILE, reason)) {
        printf("Failed! Could not rename '%s' to '%s': %s. The new image is in '%s'.\n", IMAGE_TEMP_FILE, IMAGE_FILE,
               reason.c_str(), IMAGE_TEMP_FILE);
        return 1;
    }
    printf("Done.\n");
    return 0;
}
