// kvsave: dumps the whole memory card into the card image file temp.mc.
//
// The blocks go to ~temp.mc first, a file this run creates itself; only a
// dump in which all 16 blocks were read and reached the disk whole is
// renamed over temp.mc, in one step, so a failed dump never costs the image
// that was there before. One card tool at a time works in a directory.
#include "card_io.h"
#include "startup.h"

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A failed dump leaves its whole blocks in ~temp.mc, and no ~temp.mc at
// all when it has none.
void drop_empty_scratch(const scratch_file &file)
{
    if (file.whole == 0 && names_file(IMAGE_TEMP_FILE, file.device, file.inode))
        unlink(IMAGE_TEMP_FILE);
}

} // namespace

const tool_info kvsave_tool = {
    "Kvsave", "kvsave", "Dumps the whole memory card into the card image file temp.mc.", ""
};

int main(int argc, char **argv)
{
    tool_run run(kvsave_tool, argc, argv);
    if (int status = 0; !hold_working_directory(run, status))
        return status;
    std::string reason;
    frame_card &card = run.card();
    run.say_on_signal("Stopped before the dump began: 'temp.mc' is as it was.\n");

    // A directory in the way would only show at the rename, after the
    // whole card had been read.
    if (is_directory(IMAGE_FILE)) {
        printf("\nUnable to replace '%s'.\n", IMAGE_FILE);
        print_reason(stdout, "it is a directory; move it out of the way and run again");
        return 1;
    }

    scratch_file file;
    if (!create_scratch(IMAGE_TEMP_FILE, file, reason)) {
        printf("Error creating '%s'.\n", IMAGE_TEMP_FILE);
        print_reason(stdout, reason);
        return 1;
    }

    run.say_on_signal("Stopped during the dump: 'temp.mc' is as it was, and '~temp.mc' holds only part of the card. "
                      "Run kvsave again.\n");
    unsigned char data[BLOCK_BYTES];
    for (int block = 0; block < CARD_BLOCKS; block++) {
        if (!read_card_block(stdout, card, block, data)) {
            finish_scratch(file, reason);
            drop_empty_scratch(file);
            if (block == 0)
                print_no_card_hint(stdout, run.link());
            return 1;
        }
        printf("Done, Writing block %d to '%s'.\n", block, IMAGE_TEMP_FILE);
        if (append_block(file, data, BLOCK_BYTES, reason)) {
            printf("Done.\n\n");
        } else {
            printf("Failed! Error writing block %d to '%s'.\n", block, IMAGE_TEMP_FILE);
            print_reason(stdout, reason);
        }
    }
    bool whole = file.complete;
    // The new temp.mc keeps the rights the earlier one had (a card kept private stays so).
    struct stat earlier;
    if (lstat(IMAGE_FILE, &earlier) == 0 && S_ISREG(earlier.st_mode))
        fchmod(file.fd, earlier.st_mode & 07777);
    if (!finish_scratch(file, reason)) {
        printf("Failed! Error writing '%s' to the disk.\n", IMAGE_TEMP_FILE);
        print_reason(stdout, reason);
        whole = false;
    }
    if (!whole) {
        drop_empty_scratch(file);
        printf("'%s' is incomplete, so '%s' was left as it was.\n", IMAGE_TEMP_FILE, IMAGE_FILE);
        return 1;
    }
    // Only the file written here may become temp.mc.
    if (!names_file(IMAGE_TEMP_FILE, file.device, file.inode)) {
        printf("Failed! '%s' was removed or replaced by another program during the dump, so '%s' was left as it "
               "was.\n",
               IMAGE_TEMP_FILE, IMAGE_FILE);
        return 1;
    }

    printf("Renaming '%s' to '%s'...\n", IMAGE_TEMP_FILE, IMAGE_FILE);
    run.say_on_signal("Stopped at the rename: 'temp.mc' holds either the earlier image or the whole new dump.\n");
    if (!rename_into_place(IMAGE_TEMP_FILE, IMAGE_FILE, reason)) {
        printf("Failed! Could not rename '%s' to '%s': %s. The new image is in '%s'.\n", IMAGE_TEMP_FILE, IMAGE_FILE,
               reason.c_str(), IMAGE_TEMP_FILE);
        return 1;
    }
    run.say_on_signal("Stopped after the dump: 'temp.mc' holds the new dump.\n");
    printf("Done.\n");
    return run.done();
}
