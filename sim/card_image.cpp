#include "card_image.h"

#include <cstdio>
#include <cstring>

namespace cardimg {

namespace {

// A small fixed generator: the same seed gives the same card everywhere.
struct lcg {
    uint32_t state;
    uint8_t next()
    {
        state = state * 1664525u + 1013904223u;
        return static_cast<uint8_t>(state >> 24);
    }
};

void put_text(uint8_t *dst, const std::string &text, std::size_t width)
{
    for (std::size_t i = 0; i < width; i++)
        dst[i] = i < text.size() ? static_cast<uint8_t>(text[i]) : 0;
}

} // namespace

uint8_t *frame(image &img, int frame_number)
{
    return img.data() + static_cast<std::size_t>(frame_number) * FRAME_BYTES;
}

void seal(image &img, int frame_number)
{
    uint8_t *f = frame(img, frame_number);
    uint8_t x = 0;
    for (int i = 0; i < 127; i++)
        x ^= f[i];
    f[127] = x;
}

image formatted()
{
    image img(CARD_BYTES, 0);
    uint8_t *header = frame(img, 0);
    header[0] = 'M';
    header[1] = 'C';
    seal(img, 0);
    for (int block = 1; block <= 15; block++)
        set_entry(img, block, entry{});
    for (int f = 16; f <= 35; f++) {
        uint8_t *b = frame(img, f);
        std::memset(b, 0xFF, 4); // no broken frame
        b[8] = b[9] = 0xFF;
        seal(img, f);
    }
    std::memcpy(frame(img, 63), header, FRAME_BYTES);
    return img;
}

void set_entry(image &img, int block, const entry &e)
{
    uint8_t *f = frame(img, block);
    std::memset(f, 0, FRAME_BYTES);
    f[0] = e.state;
    for (int i = 0; i < 4; i++)
        f[4 + i] = static_cast<uint8_t>(e.size >> (8 * i));
    f[8] = static_cast<uint8_t>(e.next & 0xFF);
    f[9] = static_cast<uint8_t>(e.next >> 8);
    if (e.state != FREE || !e.name.empty() || !e.product.empty()) {
        f[10] = 'B';
        f[11] = static_cast<uint8_t>(e.territory);
        put_text(f + 12, e.product, 10);
        put_text(f + 22, e.name, 8);
    }
    seal(img, block);
}

void set_save_header(image &img, int block, uint8_t icon, uint8_t blocks, const std::vector<uint8_t> &title, uint32_t seed)
{
    lcg rng{seed * 2654435761u + static_cast<uint32_t>(block)};
    uint8_t *first = frame(img, block * 64);
    for (std::size_t i = 0; i < BLOCK_BYTES; i++)
        first[i] = rng.next(); // icons and game data
    first[0] = 'S';
    first[1] = 'C';
    first[2] = icon;
    first[3] = blocks;
    for (std::size_t i = 0; i < 64; i++)
        first[4 + i] = i < title.size() ? title[i] : 0;
    std::memset(first + 68, 0, 28); // reserved
}

std::vector<uint8_t> fullwidth(const std::string &text)
{
    static const struct {
        char c;
        uint8_t second;
    } punct[] = {{' ', 0x40}, {'.', 0x44}, {':', 0x46}, {'!', 0x49}, {'/', 0x5E}, {'"', 0x68},
                 {'(', 0x69}, {')', 0x6A}, {'[', 0x6D}, {']', 0x6E}, {'-', 0x7C}, {'%', 0x93}};
    std::vector<uint8_t> out;
    for (char c : text) {
        uint8_t lead = 0x82, second = 0;
        if (c >= '0' && c <= '9')
            second = static_cast<uint8_t>(0x4F + (c - '0'));
        else if (c >= 'A' && c <= 'Z')
            second = static_cast<uint8_t>(0x60 + (c - 'A'));
        else if (c >= 'a' && c <= 'z')
            second = static_cast<uint8_t>(0x81 + (c - 'a'));
        else {
            lead = 0x81;
            second = 0x48; // full-width '?'
            for (const auto &p : punct)
                if (p.c == c)
                    second = p.second;
        }
        out.push_back(lead);
        out.push_back(second);
    }
    return out;
}

void add_save(image &img, const save &s)
{
    std::size_t n = s.blocks.size();
    for (std::size_t i = 0; i < n; i++) {
        entry e;
        e.state = i == 0 ? FIRST : (i + 1 == n ? LAST : MIDDLE);
        if (n == 1)
            e.state = FIRST;
        e.size = i == 0 ? static_cast<uint32_t>(n * BLOCK_BYTES) : 0;
        e.next = i + 1 < n ? static_cast<uint16_t>(s.blocks[i + 1] - 1) : NO_NEXT;
        e.territory = s.territory;
        e.product = s.product;
        e.name = s.name;
        set_entry(img, s.blocks[i], e);
    }
    set_save_header(img, s.blocks[0], 0x11, static_cast<uint8_t>(n), fullwidth(s.title),
                    static_cast<uint32_t>(s.title.size() * 31 + n));
    for (std::size_t i = 1; i < n; i++) {
        lcg rng{static_cast<uint32_t>(s.blocks[i] * 7919 + i)};
        uint8_t *b = frame(img, s.blocks[i] * 64);
        for (std::size_t k = 0; k < BLOCK_BYTES; k++)
            b[k] = rng.next();
    }
}

void delete_save(image &img, const save &s)
{
    for (int block : s.blocks) {
        uint8_t *f = frame(img, block);
        f[0] = static_cast<uint8_t>(0xA0 | (f[0] & 0x0F));
        seal(img, block);
    }
}

image demo()
{
    image img = formatted();
    add_save(img, {{1}, "MEMORY CARD DEMO", "SCES-00001", "DEMO0001", 'E'});
    add_save(img, {{2, 3, 4}, "Three Block Save: Lap 3", "SLUS-00123", "RACER003", 'A'});
    save deleted{{5}, "Deleted Save (old)", "SLPS-01234", "OLDGAME1", 'I'};
    add_save(img, deleted);
    delete_save(img, deleted);
    add_save(img, {{6, 7}, "Chapter 2 - 100% [Hard]", "SLES-02468", "STORY002", 'E'});
    // 32 full-width characters fill the whole 64-byte title.
    add_save(img, {{8}, "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", "SLUS-99999", "LONGNAME", 'A'});
    return img;
}

image random(uint32_t seed)
{
    lcg rng{seed};
    image img(CARD_BYTES);
    for (auto &b : img)
        b = rng.next();
    return img;
}

bool write_file(const std::string &path, const image &img)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = std::fwrite(img.data(), 1, img.size(), f) == img.size();
    return std::fclose(f) == 0 && ok;
}

bool read_file(const std::string &path, image &img)
{
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    image data;
    uint8_t buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        data.insert(data.end(), buf, buf + n);
    bool ok = !std::ferror(f);
    std::fclose(f);
    if (ok)
        img = std::move(data);
    return ok;
}

} // namespace cardimg
