#include "containers.h"

#include "card_frames.h"
#include "signatures.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace container {

namespace {

constexpr char GME_MAGIC[] = "123-456-STD"; // and its zero byte: 12 bytes
constexpr std::size_t GME_MAGIC_BYTES = sizeof GME_MAGIC;
// Bytes 0x0C..0x14: nine bytes as a real file holds them; readers ignore them.
constexpr uint8_t GME_FILLER[] = {0x26, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01};
constexpr std::size_t GME_FILLER_AT = 0x0C;
constexpr std::size_t GME_STATES = 0x15; // byte 0 of card frames 0..15
constexpr std::size_t GME_NEXTS = 0x25;  // byte 8 of card frames 0..15
// Sixteen entries fill each table exactly: the states run from 0x15 to 0x24 and the nexts from
// 0x25 to 0x34. A larger count would make the first table run into the second.
constexpr int GME_MIRRORED_FRAMES = 16;

constexpr uint8_t VGS_MAGIC[] = {'V', 'g', 's', 'M'};
constexpr uint32_t VGS_WORDS[] = {1, 1, 1, 0x200}; // little-endian, bytes 4..19

// PSP/Vita card file.
constexpr uint8_t VMP_MAGIC[] = {0x00, 'P', 'M', 'V'};
constexpr std::size_t VMP_SEED = 0x0C, VMP_SIGNATURE = 0x20;

// PocketStation card file: in the plaintext, the card at 0x80, then the
// SHA-256 of everything before it.
constexpr std::size_t MCX_DIGEST = MCX_HEADER_BYTES + card::CARD_BYTES;
constexpr std::size_t MCX_FILE_BYTES = MCX_DIGEST + signing::SHA256_BYTES;

constexpr uint8_t PSX_MAGIC[] = {'P', 'S', 'V'};

// PS3 single save.
constexpr uint8_t PSV_MAGIC[] = {0x00, 'V', 'S', 'P'};
constexpr std::size_t PSV_SEED = 0x08, PSV_SIGNATURE = 0x1C;
constexpr std::size_t PSV_TYPE = 0x3C, PSV_SIZE = 0x40, PSV_NAME = 0x64;
constexpr uint32_t PSV_PS1 = 1, PSV_PS2 = 2;
// The fixed words of a PS1 .PSV: (offset, value).
constexpr std::pair<std::size_t, uint32_t> PSV_WORDS[] = {
    {0x38, 0x14}, {0x3C, PSV_PS1}, {0x44, PSV_HEADER_BYTES}, {0x48, 0x200}, {0x5C, 0x2000}, {0x60, 0x9003}};

// 54-byte header: the directory name, zero-terminated, then the title.
constexpr std::size_t MCB_TITLE = 21, MCB_TITLE_BYTES = MCB_HEADER_BYTES - MCB_TITLE;


bool starts_with(const uint8_t *data, std::size_t size, const void *magic, std::size_t n)
{
    // The size is tested first, so a buffer shorter than the magic is never compared past its end.
    return size >= n && std::memcmp(data, magic, n) == 0;
}

std::string bytes_text(std::size_t n) { return std::to_string(n) + " bytes"; }

uint32_t u32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
void put_u32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

std::string lower(std::string s)
{
    for (char &c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string base_name(const std::string &path)
{
    std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool has_suffix(const std::string &s, const char *suffix)
{
    std::size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

bool is_card_header(const uint8_t *card) { return card[0] == 'M' || card[1] == 'C'; }

// A signed file's signature, checked: good, wrong, or wrong when it cannot be computed.
signature check_signature(const uint8_t *file, std::size_t size, std::size_t seed_at, std::size_t signature_at)
{
    uint8_t want[signing::SIGNATURE_BYTES];
    if (!signing::signature(file, size, seed_at, signature_at, want))
        return signature::wrong;
    return std::memcmp(want, file + signature_at, sizeof want) == 0 ? signature::good : signature::wrong;
}

bool sign(std::vector<uint8_t> &file, std::size_t seed_at, std::size_t signature_at)
{
    uint8_t sig[signing::SIGNATURE_BYTES];
    if (!signing::signature(file.data(), file.size(), seed_at, signature_at, sig))
        return false;
    std::memcpy(file.data() + signature_at, sig, sizeof sig);
    return true;
}

const char NO_CRYPTO[] = "this build of korvane has no OpenSSL libcrypto, which the consoles' signed and "
                         "encrypted files need";

// The plaintext of a PocketStation file, or false.
bool pocketstation_plain(const uint8_t *data, std::size_t size, std::vector<uint8_t> &plain)
{
    if (size != MCX_FILE_BYTES)
        return false;
    plain.resize(size);
    return signing::pocketstation_crypt(data, size, plain.data(), false) &&
           starts_with(plain.data() + MCX_HEADER_BYTES, card::CARD_BYTES, "MC", 2);
}

} // namespace

const char *kind_name(kind k)
{
    switch (k) {
    case kind::gme: return "gme";
    case kind::vgs: return "vgs";
    case kind::vmp: return "vmp";
    case kind::mcx: return "mcx";
    case kind::psx: return "psx";
    case kind::raw: break;
    }
    return "raw";
}

bool kind_named(const std::string &name, kind &k)
{
    for (kind each : {kind::raw, kind::gme, kind::vgs, kind::vmp, kind::mcx, kind::psx})
        if (name == kind_name(each)) {
            k = each;
            return true;
        }
    return false;
}

kind kind_for_name(const std::string &path)
{
    const std::string name = lower(base_name(path));
    if (has_suffix(name, ".gme"))
        return kind::gme;
    if (has_suffix(name, ".vgs") || has_suffix(name, ".mem"))
        return kind::vgs;
    if (has_suffix(name, ".vmp"))
        return kind::vmp;
    if (name == "mcx.bin" || has_suffix(name, ".mcx.bin"))
        return kind::mcx;
    return kind::raw;
}

std::size_t card_offset(kind k)
{
    switch (k) {
    case kind::gme: return GME_HEADER_BYTES;
    case kind::vgs: return VGS_HEADER_BYTES;
    case kind::vmp: return VMP_HEADER_BYTES;
    case kind::mcx: return MCX_HEADER_BYTES;
    case kind::psx: return PSX_HEADER_BYTES;
    case kind::raw: break;
    }
    return 0;
}

std::size_t file_bytes(kind k) { return k == kind::mcx ? MCX_FILE_BYTES : card_offset(k) + card::CARD_BYTES; }

bool writable(kind k) { return k != kind::psx && (!signed_kind(k) || signing::available()); }

bool stored_in_place(kind k) { return !signed_kind(k); }

bool signed_kind(kind k) { return k == kind::vmp || k == kind::mcx; }

const char *signature_name(signature s)
{
    return s == signature::good ? "good" : s == signature::wrong ? "wrong" : "none";
}

namespace {

const char NOT_A_CARD[] =
    "; a card image is a raw card (131072 bytes starting 'MC'), a DexDrive file (134976 bytes starting "
    "'123-456-STD'), a VgsM file (131136 bytes starting 'VgsM'), a PSP/Vita .VMP (131200 bytes), a Vita "
    "MCX.BIN (131232 bytes) or a magazine .psx card (131328 bytes starting 'PSV')";

// What kind of card file the bytes are, by their size and header alone
// (a PocketStation file is only a candidate until it is decrypted): the
// kind, how many card bytes it holds, and what was odd about it.
bool identify(const uint8_t *data, std::size_t size, kind &k, std::size_t &held, std::string &note, std::string &error)
{
    held = card::CARD_BYTES;
    if (size == file_bytes(kind::vmp) && starts_with(data, size, VMP_MAGIC, sizeof VMP_MAGIC)) {
        if (!signing::available()) {
            error = std::string("it is a PSP/Vita card file, but ") + NO_CRYPTO;
            return false;
        }
        k = kind::vmp;
        return true;
    }
    if (size == MCX_FILE_BYTES) {
        if (!signing::available()) {
            error = std::string("it has the size of a Vita PocketStation card file (MCX.BIN), but ") + NO_CRYPTO;
            return false;
        }
        k = kind::mcx;
        return true;
    }
    if (size == file_bytes(kind::psx) && starts_with(data, size, PSX_MAGIC, sizeof PSX_MAGIC)) {
        k = kind::psx;
        return true;
    }
    if (starts_with(data, size, GME_MAGIC, GME_MAGIC_BYTES) && size >= GME_HEADER_BYTES + card::BLOCK_BYTES &&
        size <= file_bytes(kind::gme)) {
        k = kind::gme;
        held = size - GME_HEADER_BYTES;
        if (held < card::CARD_BYTES) {
            char text[200];
            std::snprintf(text, sizeof text,
                          "the DexDrive file stops after %zu of the card's 131072 bytes; the rest is read as zeros "
                          "and written whole",
                          held);
            note = text;
        }
        return true;
    }
    if (size == file_bytes(kind::vgs)) {
        k = kind::vgs;
        if (starts_with(data, size, VGS_MAGIC, sizeof VGS_MAGIC))
            return true;
        if (starts_with(data + VGS_HEADER_BYTES, card::CARD_BYTES, "MC", 2)) {
            // A header of another emulator: the card behind it is good.
            note = "its 64-byte header is not 'VgsM' and was skipped; the card starts 'MC' behind it";
            return true;
        }
        error = "it has the size of a card behind a 64-byte header (" + bytes_text(size) +
                "), but the header is not 'VgsM' and no card header 'MC' follows it";
        return false;
    }
    // A raw card may hold any bytes at all (boot images make frame 0 odd on
    // purpose): it is read whatever its frame 0 holds, and said so.
    if (size == file_bytes(kind::raw)) {
        k = kind::raw;
        if (!is_card_header(data))
            note = "its frame 0 is not a card header ('MC'); it is read as a raw card all the same";
        return true;
    }
    error = "it is " + bytes_text(size) + NOT_A_CARD;
    return false;
}

} // namespace

bool recognise_card(const uint8_t *data, std::size_t size, kind &k, std::string &error)
{
    std::size_t held = 0;
    std::string note;
    if (!identify(data, size, k, held, note, error))
        return false;
    if (k == kind::mcx || held != card::CARD_BYTES) {
        error = "its card does not lie whole in the file";
        return false;
    }
    return true;
}

bool read_card(const uint8_t *data, std::size_t size, card_image &image, std::string &error)
{
    image = card_image{};
    std::size_t held = 0;
    if (!identify(data, size, image.k, held, image.note, error))
        return false;
    image.card.assign(card::CARD_BYTES, 0);
    image.source.assign(data, data + size);
    if (image.k == kind::mcx) {
        std::vector<uint8_t> plain;
        if (!pocketstation_plain(data, size, plain)) {
            error = "it has the size of a Vita PocketStation card file (MCX.BIN), but it does not decrypt to a card" +
                    std::string(NOT_A_CARD);
            return false;
        }
        std::memcpy(image.card.data(), plain.data() + MCX_HEADER_BYTES, card::CARD_BYTES);
        uint8_t digest[signing::SHA256_BYTES];
        image.sig = signing::sha256(plain.data(), MCX_DIGEST, digest) &&
                            std::memcmp(digest, plain.data() + MCX_DIGEST, sizeof digest) == 0
                        ? signature::good
                        : signature::wrong;
        return true;
    }
    std::memcpy(image.card.data(), data + card_offset(image.k), held);
    if (held < card::CARD_BYTES)
        image.source.resize(file_bytes(image.k), 0);
    if (image.k == kind::vmp)
        image.sig = check_signature(data, size, VMP_SEED, VMP_SIGNATURE);
    return true;
}

std::vector<uint8_t> card_file(kind k, const uint8_t *card, const uint8_t *source)
{
    if (!writable(k))
        return {};
    if (k == kind::mcx) {
        std::vector<uint8_t> file(MCX_FILE_BYTES, 0);
        std::memcpy(file.data() + MCX_HEADER_BYTES, card, card::CARD_BYTES);
        uint8_t digest[signing::SHA256_BYTES];
        if (!signing::sha256(file.data(), MCX_DIGEST, digest))
            return {};
        std::memcpy(file.data() + MCX_DIGEST, digest, sizeof digest);
        if (!signing::pocketstation_crypt(file.data(), file.size(), file.data(), true))
            return {};
        return file;
    }
    std::size_t at = card_offset(k);
    std::vector<uint8_t> file(at + card::CARD_BYTES, 0);
    std::memcpy(file.data() + at, card, card::CARD_BYTES);
    if (k == kind::vgs) {
        if (source) {
            std::memcpy(file.data(), source, VGS_HEADER_BYTES);
        } else {
            std::memcpy(file.data(), VGS_MAGIC, sizeof VGS_MAGIC);
            for (std::size_t w = 0; w < 4; w++)
                put_u32(file.data() + 4 + 4 * w, VGS_WORDS[w]);
        }
    } else if (k == kind::gme) {
        std::memcpy(file.data(), GME_MAGIC, GME_MAGIC_BYTES);
        std::memcpy(file.data() + GME_FILLER_AT, GME_FILLER, sizeof GME_FILLER);
        for (int f = 0; f < GME_MIRRORED_FRAMES; f++) {
            file[GME_STATES + static_cast<std::size_t>(f)] = card[f * card::FRAME_BYTES];
            file[GME_NEXTS + static_cast<std::size_t>(f)] = card[f * card::FRAME_BYTES + 8];
        }
        if (source)
            std::memcpy(file.data() + GME_COMMENTS, source + GME_COMMENTS, GME_HEADER_BYTES - GME_COMMENTS);
    } else if (k == kind::vmp) {
        std::memcpy(file.data(), VMP_MAGIC, sizeof VMP_MAGIC);
        put_u32(file.data() + 4, VMP_HEADER_BYTES);
        // The seed may be any bytes: a source's is kept, else all zero.
        if (source)
            std::memcpy(file.data() + VMP_SEED, source + VMP_SEED, signing::SEED_BYTES);
        if (!sign(file, VMP_SEED, VMP_SIGNATURE))
            return {};
    }
    return file;
}

std::vector<uint8_t> card_file(const card_image &image)
{
    return card_file(image.k, image.card.data(), image.source.size() >= card_offset(image.k) ? image.source.data() : nullptr);
}

int header_mirrors(kind k, int frame, mirror (&out)[2])
{
    if (k != kind::gme || frame < 0 || frame >= GME_MIRRORED_FRAMES)
        return 0;
    // Frame 3, for example, is repeated at 0x18 (its byte 0) and at 0x28 (its byte 8). `out` is
    // not written when the result is 0.
    out[0] = {GME_STATES + static_cast<std::size_t>(frame), 0};
    out[1] = {GME_NEXTS + static_cast<std::size_t>(frame), 8};
    return 2;
}

// --- single saves ----------------------------------------------------------------

const char *save_kind_name(save_kind k)
{
    switch (k) {
    case save_kind::psv: return "psv";
    case save_kind::mcb: return "mcb";
    case save_kind::raw: return "raw save";
    case save_kind::mcs: break;
    }
    return "mcs";
}

bool save_kind_named(const std::string &name, save_kind &k)
{
    if (name == "mcs" || name == "ps1")
        k = save_kind::mcs;
    else if (name == "psv")
        k = save_kind::psv;
    else if (name == "mcb" || name == "mcx" || name == "pda")
        k = save_kind::mcb;
    else if (name == "raw")
        k = save_kind::raw;
    else
        return false;
    return true;
}

save_kind save_kind_for_name(const std::string &path)
{
    const std::string name = lower(base_name(path));
    if (has_suffix(name, ".psv"))
        return save_kind::psv;
    if (has_suffix(name, ".mcb") || has_suffix(name, ".mcx") || has_suffix(name, ".pda"))
        return save_kind::mcb;
    if (name.find('.') == std::string::npos)
        return save_kind::raw;
    return save_kind::mcs;
}

namespace {

// A first directory frame for a save known only by its directory name.
void build_directory(uint8_t (&frame)[card::FRAME_BYTES], const uint8_t *name, std::size_t name_bytes, int blocks)
{
    std::memset(frame, 0, sizeof frame);
    frame[card::DIR_STATE_LINK] = card::USED_FIRST;
    uint32_t size = static_cast<uint32_t>(blocks) * card::BLOCK_BYTES;
    frame[card::DIR_SIZE] = static_cast<uint8_t>(size);
    frame[card::DIR_SIZE + 1] = static_cast<uint8_t>(size >> 8);
    frame[card::DIR_SIZE + 2] = static_cast<uint8_t>(size >> 16);
    card::set_directory_next(frame, card::NO_NEXT);
    for (std::size_t i = 0; i < name_bytes && i < DIRECTORY_NAME_BYTES && name[i]; i++)
        frame[DIRECTORY_NAME_AT + i] = name[i];
    frame[card::FRAME_CHECKSUM] = card::frame_checksum(frame);
}

std::string blocks_text(std::size_t n) { return std::to_string(n) + " block" + (n == 1 ? "" : "s"); }

// Blocks after a header of `header` bytes: false when they are not whole or too many.
bool count_blocks(std::size_t size, std::size_t header, const char *what, int &blocks, std::string &error)
{
    std::size_t body = size - header;
    if (body == 0 || body % card::BLOCK_BYTES != 0) {
        error = std::string("it holds ") + bytes_text(body) + " after its " + what +
                ", not a whole number of 8192-byte blocks";
        return false;
    }
    if (body / card::BLOCK_BYTES > static_cast<std::size_t>(card::SAVE_BLOCKS)) {
        error = "it holds " + blocks_text(body / card::BLOCK_BYTES) + "; a card has room for 15";
        return false;
    }
    blocks = static_cast<int>(body / card::BLOCK_BYTES);
    return true;
}

bool save_header_at(const uint8_t *p) { return (p[0] == 'S' && p[1] == 'C') || (p[0] == 's' && p[1] == 'c'); }

} // namespace

bool read_save_file(const uint8_t *data, std::size_t size, const std::string &file_name, save_file &save,
                    std::string &error)
{
    save = save_file{};
    if (starts_with(data, size, PSV_MAGIC, sizeof PSV_MAGIC) && size >= PSV_HEADER_BYTES) {
        uint32_t type = u32(data + PSV_TYPE);
        if (type == PSV_PS2) {
            error = "it is a PS3 file of a PS2 save, which no PlayStation card holds";
            return false;
        }
        if (type != PSV_PS1) {
            error = "it is a PS3 save file of an unknown type (" + std::to_string(type) + ")";
            return false;
        }
        if (!signing::available()) {
            error = std::string("it is a PS3 save file, but ") + NO_CRYPTO;
            return false;
        }
        if (!count_blocks(size, PSV_HEADER_BYTES, "PS3 header", save.blocks, error))
            return false;
        save.kind = save_kind::psv;
        save.data = data + PSV_HEADER_BYTES;
        build_directory(save.directory, data + PSV_NAME, DIRECTORY_NAME_BYTES, save.blocks);
        save.sig = check_signature(data, size, PSV_SEED, PSV_SIGNATURE);
        if (u32(data + PSV_SIZE) != static_cast<uint32_t>(save.blocks) * card::BLOCK_BYTES)
            save.note = "its header gives the save " + bytes_text(u32(data + PSV_SIZE)) + ", but it holds " +
                        blocks_text(static_cast<std::size_t>(save.blocks));
        return true;
    }
    if (size > MCB_HEADER_BYTES && (size - MCB_HEADER_BYTES) % card::BLOCK_BYTES == 0 &&
        save_header_at(data + MCB_HEADER_BYTES)) {
        if (!count_blocks(size, MCB_HEADER_BYTES, "54-byte header", save.blocks, error))
            return false;
        save.kind = save_kind::mcb;
        save.data = data + MCB_HEADER_BYTES;
        build_directory(save.directory, data, MCB_TITLE, save.blocks);
        return true;
    }
    if (size > SAVE_FILE_HEADER && (size - SAVE_FILE_HEADER) % card::BLOCK_BYTES == 0 &&
        card::link_of(data[card::DIR_STATE_LINK]) == card::LINK_FIRST) {
        if (!count_blocks(size, SAVE_FILE_HEADER, "directory frame", save.blocks, error))
            return false;
        const std::size_t body = size - SAVE_FILE_HEADER;
        // The size the directory frame gives (bytes 4..6) must be the blocks held.
        const uint32_t stated = u32(data + 4) & 0xFFFFFF;
        if (stated != body) {
            error = "its directory frame gives the save " + bytes_text(stated) + " but it holds " +
                    blocks_text(static_cast<std::size_t>(save.blocks)) + " (" + bytes_text(body) + ")";
            return false;
        }
        save.kind = save_kind::mcs;
        save.data = data + SAVE_FILE_HEADER;
        std::memcpy(save.directory, data, SAVE_FILE_HEADER);
        return true;
    }
    if (size >= card::BLOCK_BYTES && size % card::BLOCK_BYTES == 0 && save_header_at(data)) {
        if (!count_blocks(size, 0, "start", save.blocks, error))
            return false;
        const std::string name = base_name(file_name).substr(0, DIRECTORY_NAME_BYTES);
        save.kind = save_kind::raw;
        save.data = data;
        build_directory(save.directory, reinterpret_cast<const uint8_t *>(name.c_str()), name.size(), save.blocks);
        save.note = "a raw save: its directory name '" + name + "' is taken from the file's name";
        return true;
    }
    // Something like a .mcs that is not one: say what is wrong with it.
    if (size > SAVE_FILE_HEADER && card::link_of(data[card::DIR_STATE_LINK]) == card::LINK_FIRST &&
        !count_blocks(size, SAVE_FILE_HEADER, "directory frame", save.blocks, error))
        return false;
    error = "a single save is a .mcs or .ps1 (the save's first directory frame, 128 bytes, "
            "then its blocks), a PS3 .PSV, a .mcb/.mcx/.pda (a 54-byte header, then the blocks) or a raw save (its "
            "8192-byte blocks alone, starting 'SC')";
    return false;
}

std::vector<uint8_t> save_file_bytes(save_kind k, const uint8_t *directory, const std::vector<const uint8_t *> &blocks)
{
    std::size_t header = k == save_kind::psv ? PSV_HEADER_BYTES
                         : k == save_kind::mcb ? MCB_HEADER_BYTES
                         : k == save_kind::raw ? 0
                                               : SAVE_FILE_HEADER;
    std::vector<uint8_t> file(header + blocks.size() * card::BLOCK_BYTES, 0);
    for (std::size_t i = 0; i < blocks.size(); i++)
        std::memcpy(file.data() + header + i * card::BLOCK_BYTES, blocks[i], card::BLOCK_BYTES);
    const std::string name = directory_name(directory);
    switch (k) {
    case save_kind::mcs: std::memcpy(file.data(), directory, SAVE_FILE_HEADER); break;
    case save_kind::mcb: {
        std::memcpy(file.data(), name.data(), name.size());
        if (!blocks.empty()) { // the title as plain ASCII, zero-terminated
            mcb_info_dat dat{};
            card::save_header_fields(blocks[0], dat);
            std::size_t n = strnlen(dat.title, sizeof dat.title);
            std::memcpy(file.data() + MCB_TITLE, dat.title, n < MCB_TITLE_BYTES - 1 ? n : MCB_TITLE_BYTES - 1);
        }
        break;
    }
    case save_kind::psv: {
        if (!signing::available())
            return {};
        std::memcpy(file.data(), PSV_MAGIC, sizeof PSV_MAGIC);
        for (const auto &[at, value] : PSV_WORDS)
            put_u32(file.data() + at, value);
        put_u32(file.data() + PSV_SIZE, static_cast<uint32_t>(blocks.size() * card::BLOCK_BYTES));
        std::memcpy(file.data() + PSV_NAME, directory + DIRECTORY_NAME_AT, DIRECTORY_NAME_BYTES);
        if (!sign(file, PSV_SEED, PSV_SIGNATURE))
            return {};
        break;
    }
    case save_kind::raw: break;
    }
    return file;
}

std::vector<uint8_t> save_file_bytes(const uint8_t *directory, const std::vector<const uint8_t *> &blocks)
{
    return save_file_bytes(save_kind::mcs, directory, blocks);
}

std::string directory_name(const uint8_t *directory)
{
    const char *name = reinterpret_cast<const char *>(directory + DIRECTORY_NAME_AT);
    return std::string(name, strnlen(name, DIRECTORY_NAME_BYTES));
}

std::string ps3_file_name(const uint8_t *directory)
{
    const std::string name = directory_name(directory);
    std::string out = name.substr(0, 12);
    for (std::size_t i = 12; i < name.size(); i++) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned char>(name[i]));
        out += hex;
    }
    return out + ".PSV";
}

bool read_whole_file(const std::string &path, std::size_t largest, std::vector<uint8_t> &bytes, std::string &error)
{
    // O_NONBLOCK: a FIFO in the way must not hang the open; it is refused below.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = "it is not a regular file";
        close(fd);
        return false;
    }
    // Refused before the buffer is allocated, so a huge file costs no memory.
    if (static_cast<unsigned long long>(st.st_size) > largest) {
        error = "it is " + bytes_text(static_cast<std::size_t>(st.st_size)) + ", larger than any card image";
        close(fd);
        return false;
    }
    std::vector<uint8_t> data(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    // One byte more than stat promised tells a file that grew meanwhile.
    uint8_t extra;
    for (;;) {
        // Once the buffer is full the read goes to `extra`: asking for 0 bytes would return 0 and
        // look like the end of the file. An empty file starts here directly.
        ssize_t n = got < data.size() ? ::read(fd, data.data() + got, data.size() - got) : ::read(fd, &extra, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // The reason is taken before close, which may change errno.
            error = std::strerror(errno);
            close(fd);
            return false;
        }
        if (n == 0)
            break;
        if (got == data.size()) {
            error = "it changed size while it was read";
            close(fd);
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    close(fd);
    // A file that became shorter ends the loop early; only the bytes really read are kept.
    data.resize(got);
    bytes = std::move(data);
    return true;
}

} // namespace container
