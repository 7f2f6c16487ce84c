// korvane_fuzz_seeds DIR: a seed corpus for every fuzz target, in DIR/TARGET/,
// made from the project's generated cards: each seed is an input in the
// target's own form that leads it to one of those cards (or files, command
// lines, settings files), so that a short run starts from everything the
// tests know and works outward.
#include "card_image.h"
#include "card_input.h"
#include "containers.h"
#include "image_input.h"
#include "korvane.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

std::string out_dir;

void write_seed(const std::string &target, int n, const bytes &seed)
{
    const std::string dir = out_dir + "/" + target;
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        std::perror(dir.c_str());
        std::exit(1);
    }
    char name[32];
    std::snprintf(name, sizeof name, "/seed-%03d", n);
    FILE *f = std::fopen((dir + name).c_str(), "wb");
    if (!f || std::fwrite(seed.data(), 1, seed.size(), f) != seed.size() || std::fclose(f) != 0) {
        std::perror((dir + name).c_str());
        std::exit(1);
    }
}

// Cards the generated bases do not include, reached by an overlay.
std::vector<cardimg::image> other_cards()
{
    return {cardimg::demo(),      cardimg::lister_demo(),       cardimg::bad_checksum(), cardimg::relinked(),
            cardimg::lost_header(), cardimg::terminal_commands(), cardimg::untidy(11),     cardimg::untidy(12),
            cardimg::random_card(13)};
}

// The XOR of the 31 frames that describe the card, `from` to `to`.
bytes frame_overlay(const cardimg::image &from, const cardimg::image &to, int frames, int (*frame_number)(int))
{
    bytes overlay;
    for (int i = 0; i < frames; i++) {
        const std::size_t at = static_cast<std::size_t>(frame_number(i)) * card::FRAME_BYTES;
        for (std::size_t k = 0; k < card::FRAME_BYTES; k++)
            overlay.push_back(static_cast<uint8_t>(from[at + k] ^ to[at + k]));
    }
    return overlay;
}

// fuzz_card_image and fuzz_card_frames: every base with every flag, some
// key sequences, and the other cards over the formatted base.
void card_seeds(const char *target)
{
    int n = 0;
    for (uint8_t b = 0; b < fuzz_card::BASES; b++)
        for (uint8_t flags = 0; flags < 8; flags++)
            write_seed(target, n++, {b, flags});
    const bytes key_runs[] = {{27}, {' ', 27}, {' ', ' ', ' ', 27}, {'x', 'y', 'z', ' ', ' ', ' ', ' ', ' '}};
    for (const bytes &keys : key_runs) {
        bytes seed = {2, 0};
        seed.insert(seed.end(), keys.begin(), keys.end());
        write_seed(target, n++, seed);
    }
    for (const cardimg::image &other : other_cards()) {
        bytes seed = {0, 0};
        seed.resize(fuzz_card::OVERLAY_AT, ' ');
        bytes overlay = frame_overlay(fuzz_card::base(0), other, fuzz_card::READ_FRAMES, fuzz_card::read_frame_number);
        seed.insert(seed.end(), overlay.begin(), overlay.end());
        write_seed(target, n++, seed);
    }
}

// fuzz_image and fuzz_image_json: every base, container, change and single
// save size, a few blocks, and the other cards over the formatted base.
void image_seeds(const char *target)
{
    int n = 0;
    for (uint8_t b = 0; b < fuzz_image::BASES; b++)
        for (uint8_t k = 0; k < fuzz_image::KINDS; k++)
            for (uint8_t op = 0; op < 5; op++)
                for (uint8_t block : bytes{0, 3, 5}) {
                    const uint8_t size = static_cast<uint8_t>((op + block) % 4);
                    write_seed(target, n++, {b, k, static_cast<uint8_t>(op << 1 | size << 4), block});
                }
    for (const cardimg::image &other : other_cards())
        for (uint8_t k = 0; k < fuzz_image::KINDS; k++) {
            bytes seed = {0, k, 1, 3};
            seed.resize(fuzz_image::FRAMES_AT, 0); // the file's own head as it is
            bytes overlay = frame_overlay(fuzz_image::all().card[0], other, fuzz_image::FRAMES, fuzz_image::frame_number);
            seed.insert(seed.end(), overlay.begin(), overlay.end());
            write_seed(target, n++, seed);
        }
}

// fuzz_containers: every file whole, and cut at block and frame edges.
void container_seeds()
{
    int n = 0;
    for (uint8_t which = 0; which < 10; which++) {
        write_seed("fuzz_containers", n++, {which, 0, 0});
        for (unsigned eighths : {16u, 1040u, 8208u, 16400u}) { // 128 bytes, 8320, 65664, 131200
            const unsigned cut = 0x8000 | (eighths & 0x7FFF);
            write_seed("fuzz_containers", n++, {which, static_cast<uint8_t>(cut >> 8), static_cast<uint8_t>(cut)});
        }
    }
}

// fuzz_adapter: whole transactions on the adapter's devices, as the tools
// send them, after each choice of faults.
void adapter_seeds()
{
    // op: bits 2..7 the controller port less one, bits 0..1 what is done
    auto init = [](int con, bytes &s) { s.insert(s.end(), {static_cast<uint8_t>((con - 1) << 2 | 3), 1}); };
    auto close = [](int con, bytes &s) { s.insert(s.end(), {static_cast<uint8_t>((con - 1) << 2 | 3), 0}); };
    auto send = [](int con, uint8_t byte, bytes &s) { s.insert(s.end(), {static_cast<uint8_t>((con - 1) << 2 | 2), byte}); };
    std::vector<bytes> transactions;
    for (int con : {1, 2, 8}) {
        bytes read;
        init(con, read);
        for (uint8_t b : bytes{0x81, 0x52, 0x00, 0x00, 0x01, 0xC5})
            send(con, b, read);
        for (int i = 0; i < 134; i++)
            send(con, 0x00, read);
        close(con, read);
        transactions.push_back(read);
        bytes write;
        init(con, write);
        uint8_t sum = 0x03 ^ 0xFF;
        for (uint8_t b : bytes{0x81, 0x57, 0x00, 0x00, 0x03, 0xFF})
            send(con, b, write);
        for (int i = 0; i < 128; i++) {
            send(con, static_cast<uint8_t>(i), write);
            sum ^= static_cast<uint8_t>(i);
        }
        for (uint8_t b : bytes{sum, uint8_t{0}, uint8_t{0}, uint8_t{0}})
            send(con, b, write);
        close(con, write);
        transactions.push_back(write);
    }
    for (int con : {1, 3}) { // the pads: a poll and the analogue mode's set-up
        bytes poll;
        init(con, poll);
        for (uint8_t b : bytes{0x01, 0x42, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00})
            send(con, b, poll);
        close(con, poll);
        transactions.push_back(poll);
        bytes config;
        init(con, config);
        for (uint8_t b : bytes{0x01, 0x43, 0x00, 0x01, 0x00})
            send(con, b, config);
        close(con, config);
        transactions.push_back(config);
    }
    int n = 0;
    for (uint8_t faults : bytes{0, 1, 2, 4, 8, 15})
        for (const bytes &t : transactions) {
            bytes seed = {faults};
            seed.insert(seed.end(), t.begin(), t.end());
            write_seed("fuzz_adapter", n++, seed);
        }
}

// fuzz_options: the command lines of the documentation, NUL between the
// arguments.
void option_seeds()
{
    const std::vector<std::vector<std::string>> lines = {
        {"-lpt", "1", "-con", "1"},
        {"-lpt", "2", "-con", "8", "-tap", "D", "-del", "10"},
        {"-lpt", "0x378", "-con", "2", "-tap", "b"},
        {"-lpt", "3", "-con", "1", "-del", "1"},
        {"-con", "1"},
        {"-tap", "A", "-del", "3", "-polls", "20"},
        {"--help"},
        {"-lpt", "-1", "-con", "9", "-tap", "E", "-del", "0"},
    };
    int n = 0;
    for (const auto &line : lines) {
        bytes seed;
        for (std::size_t i = 0; i < line.size(); i++) {
            if (i)
                seed.push_back(0);
            seed.insert(seed.end(), line[i].begin(), line[i].end());
        }
        write_seed("fuzz_options", n++, seed);
    }
}

// fuzz_settings_file: the file the library writes where there is none,
// and that file with every setting given.
void settings_seeds()
{
    char dir[] = "/tmp/korvane-seeds-XXXXXX";
    if (!mkdtemp(dir) || chdir(dir) != 0) {
        std::perror("korvane_fuzz_seeds: a directory for korvane.cfg");
        std::exit(1);
    }
    int lpt = 0, con = 0, tap = 0, delay = 0;
    korv_cfg(&lpt, &con, &tap, &delay); // writes the default file
    std::string made;
    if (FILE *f = std::fopen("korvane.cfg", "rb")) {
        char buf[4096];
        std::size_t got = std::fread(buf, 1, sizeof buf, f);
        made.assign(buf, got);
        std::fclose(f);
    }
    unlink("korvane.cfg");
    if (chdir("/") != 0 || rmdir(dir) != 0 || made.empty()) {
        std::fprintf(stderr, "korvane_fuzz_seeds: the library wrote no korvane.cfg\n");
        std::exit(1);
    }
    const std::string head = made.substr(0, made.find("lpt = "));
    const std::string files[] = {
        made,
        head + "lpt = 1\ncon = 1\ntap = A\ndel = 3\n",
        head + "lpt = 2\ncon = 8\ntap = D\ndel = 10\n",
        head + "lpt = 3\r\ncon = 2\r\ntap = b\r\ndel = 1\r\n",
        "del = 5\ntap = C\ncon = 4\nlpt = 1\n",
    };
    int n = 0;
    for (const std::string &f : files)
        write_seed("fuzz_settings_file", n++, bytes(f.begin(), f.end()));
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "Use: korvane_fuzz_seeds DIR\n");
        return 2;
    }
    out_dir = argv[1];
    char *absolute = nullptr;
    if ((mkdir(out_dir.c_str(), 0755) != 0 && errno != EEXIST) || !(absolute = realpath(out_dir.c_str(), nullptr))) {
        std::perror(out_dir.c_str());
        return 1;
    }
    out_dir = absolute; // the settings seeds are made in a directory of their own
    std::free(absolute);
    card_seeds("fuzz_card_image");
    card_seeds("fuzz_card_frames");
    image_seeds("fuzz_image");
    image_seeds("fuzz_image_json");
    container_seeds();
    adapter_seeds();
    option_seeds();
    settings_seeds(); // last: it leaves the working directory
    return 0;
}
