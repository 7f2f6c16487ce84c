/*
 * Builds memory card images as flat byte vectors, with frame() turning a frame number into a
 * pointer that the other functions write through. A card starts from formatted(). add_save() then
 * writes directory entries and block contents over it, and the small setters bend single bytes
 * afterwards. That order matters, because set_entry() clears a whole directory frame and
 * set_save_header() refills a whole block, wiping earlier edits there. A directory frame changed
 * directly needs seal() again, while save headers carry no checksum here. Contents come from
 * seeded generators, so a given call gives the same bytes each time.
 */
#include "card_image.h"

#include <cstdio>
#include <cstring>

namespace cardimg {

namespace {

// A small fixed generator: the same seed gives the same card everywhere.
struct lcg {
    // The arithmetic wraps modulo 2^32, and next() hands out the top byte, since the low bits of
    // such a generator repeat with short periods.
    uint32_t state;
    uint8_t next()
    {
        state = state * 1664525u + 1013904223u;
        return static_cast<uint8_t>(state >> 24);
    }
};

// Text longer than the field is cut and shorter text is padded with zeros, so a text that fills
// the field has no terminator: "SLUS-00123" takes all ten product bytes.
void put_text(uint8_t *dst, const std::string &text, std::size_t width)
{
    for (std::size_t i = 0; i < width; i++)
        dst[i] = i < text.size() ? static_cast<uint8_t>(text[i]) : 0;
}

} // namespace

// There is no range check, so callers must pass a frame that lies within the image. The pointer
// stays good as long as the vector isn't resized.
uint8_t *frame(image &img, int frame_number)
{
    return img.data() + static_cast<std::size_t>(frame_number) * FRAME_BYTES;
}

void seal(image &img, int frame_number)
{
    // Byte 127 stays out of its own sum, so sealing twice gives the same result. For the card
    // header it is 'M' ^ 'C' = 0x4D ^ 0x43 = 0x0E.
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
    // The six 0xFF bytes cancel out in the XOR, so the checksum of these frames is 0.
    for (int f = 16; f <= 35; f++) {
        uint8_t *b = frame(img, f);
        std::memset(b, 0xFF, 4); // no broken frame
        b[8] = b[9] = 0xFF;
        seal(img, f);
    }
    // Copied after the seal, so that frame 63 carries the checksum too.
    std::memcpy(frame(img, 63), header, FRAME_BYTES);
    return img;
}

void set_entry(image &img, int block, const entry &e)
{
    uint8_t *f = frame(img, block);
    // Clearing first keeps nothing of an earlier entry, so a block can be taken over by a new save
    // without traces of the old one.
    std::memset(f, 0, FRAME_BYTES);
    f[0] = e.state;
    // Low byte first: a three-block size of 24576 (0x6000) is stored as 00 60 00 00.
    for (int i = 0; i < 4; i++)
        f[4 + i] = static_cast<uint8_t>(e.size >> (8 * i));
    card::set_directory_next(f, e.next);
    // A free entry without texts keeps bytes 10 to 29 at zero. A free entry that still has a name
    // or product code gets them written, along with the 'B' and the territory.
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
    // The block number goes into the seed, so equal seeds still give different contents in
    // different blocks.
    lcg rng{seed * 2654435761u + static_cast<uint32_t>(block)};
    uint8_t *first = frame(img, block * card::BLOCK_FRAMES);
    // The noise covers all 8192 bytes of the block and must come first, because the header fields
    // are then laid over it. Bytes 96 to 127 of the header frame stay noise.
    for (std::size_t i = 0; i < BLOCK_BYTES; i++)
        first[i] = rng.next(); // icons and game data
    first[0] = 'S';
    first[1] = 'C';
    first[2] = icon;
    first[3] = blocks;
    for (std::size_t i = 0; i < 64; i++) // the title's first 64 bytes; the rest is reserved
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
        // Each character becomes two bytes, so 32 characters fill 64 bytes. Digits and letters
        // share lead byte 0x82: '3' gives 82 52, 'A' gives 82 60 and 'a' gives 82 81.
        uint8_t lead = 0x82, second = 0;
        if (c >= '0' && c <= '9')
            second = static_cast<uint8_t>(0x4F + (c - '0'));
        else if (c >= 'A' && c <= 'Z')
            second = static_cast<uint8_t>(0x60 + (c - 'A'));
        else if (c >= 'a' && c <= 'z')
            second = static_cast<uint8_t>(0x81 + (c - 'a'));
        else {
            // Punctuation has lead byte 0x81. A character that isn't in the table, such as a
            // comma, keeps the preset question mark.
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
    // The list must hold at least one block, as blocks[0] is read below. Blocks 2, 3, 4 become
    // FIRST, MIDDLE, LAST, with sizes 24576, 0, 0 and links 2, 3, NO_NEXT.
    std::size_t n = s.blocks.size();
    for (std::size_t i = 0; i < n; i++) {
        entry e;
        e.state = i == 0 ? FIRST : (i + 1 == n ? LAST : MIDDLE);
        if (n == 1)
            e.state = FIRST;
        e.size = i == 0 ? static_cast<uint32_t>(n * BLOCK_BYTES) : 0;
        // Links count blocks from 0 while the list counts from 1, hence the minus one.
        e.next = i + 1 < n ? static_cast<uint16_t>(s.blocks[i + 1] - 1) : NO_NEXT;
        e.territory = s.territory;
        e.product = s.product;
        e.name = s.name;
        set_entry(img, s.blocks[i], e);
    }
    // Only the first block gets a save header; the loop below fills the others with plain noise,
    // seeded from the block number and the place in the chain.
    set_save_header(img, s.blocks[0], 0x11, static_cast<uint8_t>(n), fullwidth(s.title),
                    static_cast<uint32_t>(s.title.size() * 31 + n));
    for (std::size_t i = 1; i < n; i++) {
        lcg rng{static_cast<uint32_t>(static_cast<std::size_t>(s.blocks[i] * 7919) + i)};
        uint8_t *b = frame(img, s.blocks[i] * 64);
        for (std::size_t k = 0; k < BLOCK_BYTES; k++)
            b[k] = rng.next();
    }
}

void delete_save(image &img, const save &s)
{
    // Only the state byte changes. Size, link, product code and name stay, so the deleted chain
    // can still be followed. The entries must have been written by add_save() before.
    for (int block : s.blocks) {
        uint8_t *f = frame(img, block);
        f[0] = card::state_byte(card::STATE_DELETED, card::link_of(f[0]));
        seal(img, block);
    }
}

image demo()
{
    image img = formatted();
    add_save(img, {{1}, "MEMORY CARD DEMO", "SCES-00001", "DEMO0001", 'E'});
    add_save(img, {{2, 3, 4}, "Three Block Save: Lap 3", "SLUS-00123", "RACER003", 'A'});
    save deleted{{5}, "Deleted Save (old)", "SLPS-01234", "OLDGAME1", 'I'};
    // The save has to be added before it can be deleted, since add_save() writes used states.
    add_save(img, deleted);
    delete_save(img, deleted);
    add_save(img, {{6, 7}, "Chapter 2 - 100% [Hard]", "SLES-02468", "STORY002", 'E'});
    // 32 full-width characters fill the whole 64-byte title.
    add_save(img, {{8}, "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", "SLUS-99999", "LONGNAME", 'A'});
    return img;
}

void set_state(image &img, int block, uint8_t state)
{
    // Only byte 0 changes, so the link and size may now contradict the state; the callers here
    // want just that.
    frame(img, block)[0] = state;
    seal(img, block);
}

void set_link(image &img, int block, uint16_t next)
{
    card::set_directory_next(frame(img, block), next);
    seal(img, block);
}

// The size is written as given, even if it isn't a multiple of 8192 or exceeds the card.
void set_size(image &img, int block, uint32_t size)
{
    uint8_t *f = frame(img, block);
    for (int i = 0; i < 4; i++)
        f[4 + i] = static_cast<uint8_t>(size >> (8 * i));
    seal(img, block);
}

void break_checksum(image &img, int frame_number)
{
    // Sealing first makes the result wrong for certain, even after direct edits, and a second call
    // doesn't turn it right again. A later setter that seals the frame does repair it, so this
    // call comes last.
    seal(img, frame_number);
    frame(img, frame_number)[127] ^= 0xFF;
}

// The size in the directory entry isn't touched, so the two can be made to disagree.
void set_block_count(image &img, int block, uint8_t blocks) { frame(img, block * card::BLOCK_FRAMES)[3] = blocks; }

// Reaches past the 64 title bytes into the area add_save() leaves at zero, up to the end at byte
// 95. The bytes go in raw, without fullwidth(), and must be set after add_save().
void set_title_bytes(image &img, int block, const std::vector<uint8_t> &bytes)
{
    uint8_t *f = frame(img, block * card::BLOCK_FRAMES);
    for (std::size_t i = 0; i < 92; i++)
        f[4 + i] = i < bytes.size() ? bytes[i] : 0;
}

image lister_demo()
{
    image img = formatted();
    add_save(img, {{1}, "Single Block Save", "SCES-00101", "ONEBLOCK", 'E'});
    add_save(img, {{3, 4, 6}, "Three Blocks: 3-4-6", "SLUS-00303", "THREE003", 'A'});
    add_save(img, {{5, 2}, "Runs Back to Block 2", "SLPS-00502", "BACKWARD", 'I'});
    // Block 8 held the second part of a save before a one-block save took
    // it over; block 7 still links to it.
    add_save(img, {{7, 8}, "Broken Chain", "SLES-00708", "BROKEN07", 'E'});
    // This rewrites entry 8 as a FIRST with no next block, while entry 7 keeps its link value 7,
    // so the order of these two saves makes the broken chain.
    add_save(img, {{8}, "Took Over Block 8", "SLES-00800", "TAKEOVER", 'E'});
    save deleted{{9, 10}, "Deleted Two Blocks", "SLUS-00910", "DELETED9", 'A'};
    add_save(img, deleted);
    delete_save(img, deleted);
    // A middle block left from a save whose other blocks were reused.
    entry stale;
    stale.state = MIDDLE;
    stale.size = 3 * BLOCK_BYTES;
    stale.product = "SLUS-01111";
    stale.name = "STALE011";
    stale.territory = 'X';
    set_entry(img, 11, stale);
    add_save(img, {{12}, "x", "SLUS-01212", "ASCII012", 'A'});
    std::string plain = "PLAIN TITLE OF 92 BYTES, NO TERMINATOR: ";
    // The text starts at 40 bytes, so the filling begins with 'a' + 40 % 26 = 'o' and stops at
    // exactly 92.
    while (plain.size() < 92)
        plain += static_cast<char>('a' + plain.size() % 26);
    set_title_bytes(img, 12, std::vector<uint8_t>(plain.begin(), plain.end()));
    add_save(img, {{13}, "Full Width Title: 32 Characters!", "SLPM-01313", "FULL0013", 'I'});
    add_save(img, {{14, 15}, "Claims Three Blocks", "SCUS-01415", "CLAIMS14", 'A'});
    // The directory entry still says 16384 bytes, two blocks, so only the save header makes the
    // claim.
    set_block_count(img, 14, 3);
    // Icons of every kind: none valid, 0, 2 and 3 frames.
    frame(img, 8 * card::BLOCK_FRAMES)[2] = 0x01;
    frame(img, 12 * card::BLOCK_FRAMES)[2] = 0x10;
    frame(img, 5 * card::BLOCK_FRAMES)[2] = 0x12;
    frame(img, 13 * card::BLOCK_FRAMES)[2] = 0x13;
    return img;
}

image bad_checksum()
{
    image img = demo();
    // Frame 5 is the directory entry of block 5, which demo() leaves as a deleted save.
    break_checksum(img, 5);
    return img;
}

const std::vector<japanese_title> &japanese_titles()
{
    // Built once, on the first call, and handed out by reference. Other cards pick titles by
    // index, so the order matters. In the UTF-8 text the full-width Latin letters, digits, space,
    // ampersand and equals sign are plain ASCII.
    static const std::vector<japanese_title> titles = {
        {{0x83, 0x81, 0x83, 0x82, 0x83, 0x8A, 0x81, 0x5B, 0x83, 0x4A, 0x81, 0x5B, 0x83, 0x68, 0x81, 0x95, 0x83, 0x5A,
          0x81, 0x5B, 0x83, 0x75},
         "\u30E1\u30E2\u30EA\u30FC\u30AB\u30FC\u30C9&\u30BB\u30FC\u30D6"}, // メモリーカード＆セーブ
        {{0x82, 0xDA, 0x82, 0xAD, 0x82, 0xCC, 0x81, 0x71, 0x82, 0xC8, 0x82, 0xC2, 0x82, 0xE2, 0x82, 0xB7, 0x82, 0xDD,
          0x81, 0x72, 0x81, 0x40, 0x82, 0x63, 0x82, 0x60, 0x82, 0x78, 0x82, 0x50, 0x82, 0x51},
         "\u307C\u304F\u306E\u3008\u306A\u3064\u3084\u3059\u307F\u3009 DAY12"}, // ぼくの〈なつやすみ〉　ＤＡＹ１２
        {{0x83, 0x8D, 0x83, 0x62, 0x83, 0x4E, 0x81, 0x66, 0x83, 0x93, 0x81, 0x81, 0x83, 0x8D, 0x81, 0x5B, 0x83, 0x8B},
         "\u30ED\u30C3\u30AF\u2019\u30F3=\u30ED\u30FC\u30EB"}, // ロック’ン＝ロール
    };
    return titles;
}

image relinked()
{
    image img = formatted();
    const auto &jp = japanese_titles();
    add_save(img, {{1}, "Memory Card Manager", "SCES-00101", "MANAGER1", 'E'});
    add_save(img, {{2, 3, 4}, "Relinked Three Blocks", "SLPS-00234", "RELINKED", 'I'});
    set_title_bytes(img, 2, jp[0].sjis);
    add_save(img, {{5, 6}, "Summer Holiday", "SLPM-00556", "SUMMER56", 'I'});
    set_title_bytes(img, 5, jp[1].sjis);
    add_save(img, {{7}, "Rock and Roll", "SLPS-00777", "ROCKROLL", 'I'});
    set_title_bytes(img, 7, jp[2].sjis);
    add_save(img, {{8}, "FF8 DISC2", "SLUS-00892", "FF8DISC2", 'A'});
    // The manager wrote the links anew, high byte first, and never fixed
    // the checksums.
    frame(img, 3)[9] = 0x00;
    // Byte 9 is the high half, so the link reads 0x0003, which is block 4. The chain 2, 3, 4 stays
    // whole and only the checksums are wrong.
    frame(img, 3)[8] = 3;
    break_checksum(img, 3);
    frame(img, 4)[9] = 0xFF;
    frame(img, 4)[8] = 0xFF;
    break_checksum(img, 4);
    return img;
}

image terminal_commands()
{
    image img = formatted();
    // The name is split into two literals because a hex escape takes every hex digit after it, and
    // the '2' would otherwise join 9b.
    add_save(img, {{1}, "x", "\x1b[31mSLUS", "\x9b" "2JNAME", 'A'});
    const std::string title = "\x1b]0;owned\x07\x1b[2J";
    // The raw bytes must bypass fullwidth(), which would turn each control character into a
    // question mark.
    set_title_bytes(img, 1, std::vector<uint8_t>(title.begin(), title.end()));
    add_save(img, {{2}, "Plain", "SLUS-00002", "PLAIN002", 'A'});
    return img;
}

image lost_header()
{
    image img = formatted();
    const auto &jp = japanese_titles();
    add_save(img, {{1, 2}, "Two Blocks", "SLPM-00012", "TWOBLOCK", 'I'});
    set_title_bytes(img, 1, jp[1].sjis);
    add_save(img, {{3}, "Third", "SCPS-00003", "THIRD003", 'I'});
    add_save(img, {{4}, "Fourth", "SLUS-00004", "FOURTH04", 'A'});
    save lost{{5, 6}, "Lost Its Header", "SLPS-00556", "LOSTHEAD", 'I'};
    add_save(img, lost);
    delete_save(img, lost);
    // Has to follow add_save(), which would fill the block again. Directory entries 5 and 6 keep
    // their names, link and right checksums.
    std::memset(frame(img, 5 * card::BLOCK_FRAMES), 0, FRAME_BYTES); // the save header frame overwritten
    add_save(img, {{7}, "Seventh", "SLPS-00777", "SEVENTH7", 'I'});
    set_title_bytes(img, 7, jp[0].sjis);
    add_save(img, {{8, 9, 10}, "Eight to Ten", "SLES-00810", "EIGHTTEN", 'E'});
    add_save(img, {{11}, "Eleven", "SLPS-01111", "ELEVEN11", 'I'});
    set_title_bytes(img, 11, jp[2].sjis);
    return img;
}

image untidy(uint32_t seed)
{
    // Every choice below draws from this one generator, so adding, removing or reordering a draw
    // changes the card that a seed gives.
    lcg rng{seed ^ 0x5EEDCA4Du};
    image img = (rng.next() & 1) ? demo() : lister_demo();
    static const uint8_t states[] = {FIRST, MIDDLE, LAST, FREE, DELETED_FIRST, DELETED_MIDDLE, DELETED_LAST,
                                     0x50, 0x5F, 0xF1, 0x00, 0x51, 0x52, 0x53};
    static const char territories[] = {'E', 'A', 'I', 'J', 0, '?'};
    int changes = 1 + rng.next() % 24;
    for (int c = 0; c < changes; c++) {
        int block = 1 + rng.next() % 15;
        // Edits through `dir` need a seal afterwards; edits through `head` don't.
        uint8_t *dir = frame(img, block);
        uint8_t *head = frame(img, block * card::BLOCK_FRAMES);
        switch (rng.next() % 10) {
        case 0: // a link anywhere: a loop, a block off the card, none
        {
            uint16_t next = static_cast<uint16_t>(rng.next() % 15);
            if (rng.next() >= 200) {
                // The low byte is drawn in its own statement because the operands of | have no
                // fixed order, and two draws in one expression could swap.
                uint8_t low = rng.next();
                next = static_cast<uint16_t>(low | (rng.next() << 8));
            }
            set_link(img, block, next);
            break;
        }
        case 1: // a save whose blocks link to each other: 5 -> 6 -> 5
        {
            // This may be the same block. It then ends up as a MIDDLE block that links to itself.
            int other = 1 + rng.next() % 15;
            set_state(img, block, FIRST);
            set_state(img, other, MIDDLE);
            set_link(img, block, static_cast<uint16_t>(other - 1));
            set_link(img, other, static_cast<uint16_t>(block - 1));
            head[0] = 'S';
            head[1] = 'C';
            set_block_count(img, block, rng.next() < 128 ? 255 : rng.next());
            break;
        }
        case 2: // any block count on a save's first block, 255 among them
        {
            // Each first block, used or deleted, is taken on an even chance and the last one taken
            // wins. If none is taken, the block drawn above is used, whatever its state.
            int first = block;
            for (int b = 1; b <= 15; b++)
                if ((frame(img, b)[0] & 0x0F) == 1 && rng.next() < 128)
                    first = b;
            uint8_t *h = frame(img, first * card::BLOCK_FRAMES);
            h[0] = 'S';
            h[1] = 'C';
            set_block_count(img, first, rng.next() < 96 ? 255 : rng.next());
            break;
        }
        case 3: // another state; a block made a first block mostly gets a save header
        {
            uint8_t state = states[rng.next() % sizeof states];
            set_state(img, block, state);
            // A low digit of 1 marks a first block, among them 0xF1. 224 of 256 draws add the 'S'
            // 'C' mark, and the rest leave the bytes as they were.
            if ((state & 0x0F) == 1 && rng.next() < 224) {
                head[0] = 'S';
                head[1] = 'C';
            }
            break;
        }
        case 4: // junk behind the title's terminator
            // Starts at an even offset from 4 to 94, so the two-byte characters before it stay
            // whole.
            for (int i = 4 + 2 * (rng.next() % 46); i < 96; i++)
                head[i] = rng.next();
            break;
        case 5: // a title with no terminator in any pair
            // Setting the lowest bit makes every byte non-zero, so no pair can read as a
            // terminator.
            for (int i = 4; i < 96; i++)
                head[i] = static_cast<uint8_t>(rng.next() | 1);
            break;
        case 6: // a stale name and size from an earlier save
            // Bytes 12 to 29 span the product code and the name, filled with printable ASCII from
            // 0x20 to 0x7E. The set_size() call below also seals these edits, so it must come
            // after them.
            for (int i = 12; i < 30; i++)
                dir[i] = static_cast<uint8_t>(' ' + rng.next() % 95);
            set_size(img, block, static_cast<uint32_t>(rng.next()) << (rng.next() % 24));
            break;
        case 7:
            dir[11] = static_cast<uint8_t>(territories[rng.next() % sizeof territories]);
            dir[10] = rng.next() < 32 ? 'X' : 'B';
            seal(img, block);
            break;
        case 8:
            // Otherwise one draw in eight hits the 'S' 'C' mark, and the rest hit the icon byte or
            // the block count.
            if (rng.next() < 48)
                break_checksum(img, block);
            else
                head[rng.next() < 32 ? rng.next() % 2 : 2 + rng.next() % 2] = rng.next(); // the save header damaged
            break;
        default: // the icon byte
            head[2] = rng.next();
            break;
        }
    }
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

image random_card(uint32_t seed)
{
    image img = random(seed);
    image blank = formatted();
    // Only frame 0 is replaced; its copy in frame 63 stays random.
    std::memcpy(frame(img, 0), frame(blank, 0), FRAME_BYTES);
    return img;
}

bool write_file(const std::string &path, const image &img)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = std::fwrite(img.data(), 1, img.size(), f) == img.size();
    // fclose() comes first so that the file is closed even after a short write. Its result counts
    // because buffered bytes may fail only when they are flushed.
    return std::fclose(f) == 0 && ok;
}

} // namespace cardimg
