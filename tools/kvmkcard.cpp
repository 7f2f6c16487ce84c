// kvmkcard: writes a card image (131072 bytes, the format of temp.mc) for
// the simulated adapter: a demo card with saves, a freshly formatted card,
// or random bytes.
#include "card_image.h"
#include "entry.h"
#include "replace_file.h"
#include "whole_number.h"

#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Serves twice: as the option text of kvmkcard_tool and as what usage() prints after wrong
// arguments. A kind added in main needs its line here as well.
const char *const usage_text =
    "Use: kvmkcard [--force] (demo | lister | badsum | relinked | lostheader | blank | random SEED | untidy SEED) FILE\n"
    "  demo    a formatted card with saves of one and several blocks, a deleted save\n"
    "  lister  every case kvlist shows: chains forward and back, a broken chain,\n"
    "          a deleted save, an unreached middle block, long titles\n"
    "  badsum  the demo card with a wrong directory checksum on block 5\n"
    "  relinked    a card whose blocks 3 and 4 have wrong directory checksums\n"
    "  lostheader  a card whose deleted save in block 5 lost its save header\n"
    "  blank   a freshly formatted card\n"
    "  random  131072 random bytes from SEED (a number)\n"
    "  untidy  a demo card with links, counts, titles and states mangled from SEED\n"
    "  --force overwrite FILE if it exists (without it an existing FILE is left alone)\n";

const tool_info kvmkcard_tool = {"Kvmkcard", "kvmkcard",
                                 "Writes a card image (131072 bytes, the format of temp.mc) for the simulated "
                                 "adapter.",
                                 usage_text};

// One line naming what is wrong, then the usage; exit status 2.
int usage(const std::string &why)
{
    std::fprintf(stderr, "kvmkcard: %s\n%s", why.c_str(), usage_text);
    return EXIT_USAGE;
}

} // namespace

int main(int argc, char **argv)
{
    if (int status = 0; !enter_file_tool(kvmkcard_tool, argc, argv, status))
        return status;
    // --force may stand anywhere; the rest are the kind, its seed and the file.
    bool force = false;
    int kept = 1;
    bool options_ended = false;
    for (int i = 1; i < argc; i++) {
        if (!options_ended && std::strcmp(argv[i], "--") == 0)
            options_ended = true;
        else if (!options_ended && std::strcmp(argv[i], "--force") == 0)
            force = true;
        else if (!options_ended && argv[i][0] == '-' && argv[i][1] != '\0')
            return usage(std::string("unknown option '") + argv[i] + "'");
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    argv[argc] = nullptr;
    if (argc < 3)
        return usage(argc < 2 ? "no kind of card given" : "no FILE given");
    std::string kind = argv[1];
    cardimg::image img;
    const char *path = argv[argc - 1];
    if (kind == "demo" && argc == 3) {
        img = cardimg::demo();
    } else if (kind == "blank" && argc == 3) {
        img = cardimg::formatted();
    } else if (kind == "lister" && argc == 3) {
        img = cardimg::lister_demo();
    } else if (kind == "badsum" && argc == 3) {
        img = cardimg::bad_checksum();
    } else if (kind == "relinked" && argc == 3) {
        img = cardimg::relinked();
    } else if (kind == "lostheader" && argc == 3) {
        img = cardimg::lost_header();
    } else if ((kind == "random" || kind == "untidy") && argc == 4) {
        long long seed = 0;
        if (!whole_number(argv[2], 0, 0xFFFFFFFF, seed, number_form::decimal_or_hex))
            return usage(std::string("'") + argv[2] + "' is no SEED (a number 0..4294967295)");
        img = kind == "random" ? cardimg::random(static_cast<uint32_t>(seed)) : cardimg::untidy(static_cast<uint32_t>(seed));
    } else {
        bool seeded = kind == "random" || kind == "untidy";
        bool known = seeded || kind == "demo" || kind == "blank" || kind == "lister" || kind == "badsum" ||
                     kind == "relinked" || kind == "lostheader";
        return usage(!known ? "unknown kind of card '" + kind + "'"
                            : "'" + kind + "' takes " + (seeded ? "SEED and FILE" : "FILE alone"));
    }
    // A new file only where nothing of that name exists (a file, a link,
    // anything); with --force the name is replaced as a whole, through a
    // scratch file, so a failed write leaves the old file whole.
    output_rules rules;
    rules.force = force;
    std::string error;
    output_result result = write_output(path, std::vector<uint8_t>(img.begin(), img.end()), rules, error);
    if (result == output_result::exists) {
        std::printf("Failed! '%s' exists already; it was left as it was. Give --force to overwrite it.\n", path);
        return 1;
    }
    if (result != output_result::written) {
        std::printf("Failed! Could not write the card image '%s': %s. It is as it was.\n", path, error.c_str());
        return 1;
    }
    std::printf("Wrote %s card image '%s' (131072 bytes).\n", kind.c_str(), path);
    return 0;
}
