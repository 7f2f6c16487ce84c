#include "containers.h"

#include <cerrno>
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
constexpr int GME_MIRRORED_FRAMES = 16;

constexpr uint8_t VGS_MAGIC[] = {'V', 'g', 's', 'M'};
constexpr uint32_t VGS_WORDS[] = {1, 1, 1, 0x200}; // little-endian, bytes 4..19

constexpr uint8_t FIRST_LINK = 1; // low nibble of a directory frame's byte 0

bool starts_with(const uint8_t *data, std::size_t size, const void *magic, std::size_t n)
{
    return size >= n && std::memcmp(data, magic, n) == 0;
}

std::string bytes_text(std::size_t n) { return std::to_string(n) + " bytes"; }

} // namespace

const char *kind_name(kind k)
{
    switch (k) {
    case kind::gme: return "gme";
    case kind::vgs: return "vgs";
    case kind::raw: break;
    }
    return "raw";
}

std::size_t card_offset(kind k)
{
    return k == kind::gme ? GME_HEADER_BYTES : k == kind::vgs ? VGS_HEADER_BYTES : 0;
}

std::size_t file_bytes(kind k) { return card_offset(k) + card::CARD_BYTES; }

bool recognise_card(const uint8_t *data, std::size_t size, kind &k, std::string &error)
{
    if (size == file_bytes(kind::gme) && starts_with(data, size, GME_MAGIC, GME_MAGIC_BYTES)) {
        k = kind::gme;
        return true;
    }
    if (size == file_bytes(kind::vgs) && starts_with(data, size, VGS_MAGIC, sizeof VGS_MAGIC)) {
        k = kind::vgs;
        return true;
    }
    // A raw card begins with its card header frame, 'M' 'C'; one right
    // letter is enough, as for the card header on a card.
    if (size == file_bytes(kind::raw) && (data[0] == 'M' || data[1] == 'C')) {
        k = kind::raw;
        return true;
    }
    if (size == file_bytes(kind::vgs))
        error = "it has the size of a card behind a 64-byte header (" + bytes_text(size) +
                "), but the header is not 'VgsM' and no other one is known";
    else
        error = "it is " + bytes_text(size) + "; a card image is a raw card (131072 bytes starting 'MC'), "
                "a DexDrive file (134976 bytes starting '123-456-STD') or a VgsM file (131136 bytes starting 'VgsM')";
    return false;
}

std::vector<uint8_t> card_file(kind k, const uint8_t *card, const uint8_t *source)
{
    std::size_t at = card_offset(k);
    std::vector<uint8_t> file(at + card::CARD_BYTES, 0);
    std::memcpy(file.data() + at, card, card::CARD_BYTES);
    if (k == kind::vgs) {
        if (source) {
            std::memcpy(file.data(), source, VGS_HEADER_BYTES);
        } else {
            std::memcpy(file.data(), VGS_MAGIC, sizeof VGS_MAGIC);
            for (std::size_t w = 0; w < 4; w++)
                for (std::size_t i = 0; i < 4; i++)
                    file[4 + 4 * w + i] = static_cast<uint8_t>(VGS_WORDS[w] >> (8 * i));
        }
    } else if (k == kind::gme) {
        std::memcpy(file.data(), GME_MAGIC, GME_MAGIC_BYTES);
        std::memcpy(file.data() + GME_FILLER_AT, GME_FILLER, sizeof GME_FILLER);
        for (int f = 0; f < GME_MIRRORED_FRAMES; f++) {
            const std::size_t n = static_cast<std::size_t>(f);
            file[GME_STATES + n] = card[n * card::FRAME_BYTES];
            file[GME_NEXTS + n] = card[n * card::FRAME_BYTES + 8];
        }
        if (source)
            std::memcpy(file.data() + GME_COMMENTS, source + GME_COMMENTS, GME_HEADER_BYTES - GME_COMMENTS);
    }
    return file;
}

int header_mirrors(kind k, int frame, mirror (&out)[2])
{
    if (k != kind::gme || frame < 0 || frame >= GME_MIRRORED_FRAMES)
        return 0;
    out[0] = {GME_STATES + static_cast<std::size_t>(frame), 0};
    out[1] = {GME_NEXTS + static_cast<std::size_t>(frame), 8};
    return 2;
}

bool read_save_file(const uint8_t *data, std::size_t size, save_file &save, std::string &error)
{
    if (size < SAVE_FILE_HEADER + 1 || (data[0] & 0x0F) != FIRST_LINK) {
        error = "it is no single save: a single save (.mcs) is the save's first directory frame (128 bytes, "
                "state 0x51) followed by its blocks";
        return false;
    }
    std::size_t body = size - SAVE_FILE_HEADER;
    if (body % card::BLOCK_BYTES != 0) {
        error = "it holds " + bytes_text(body) + " after its directory frame, not a whole number of 8192-byte blocks";
        return false;
    }
    if (body / card::BLOCK_BYTES > static_cast<std::size_t>(card::SAVE_BLOCKS)) {
        error = "it holds " + std::to_string(body / card::BLOCK_BYTES) + " blocks; a card has room for 15";
        return false;
    }
    save.directory = data;
    save.data = data + SAVE_FILE_HEADER;
    save.blocks = static_cast<int>(body / card::BLOCK_BYTES);
    // The size the directory frame gives (bytes 4..6) must be the blocks held.
    uint32_t stated = static_cast<uint32_t>(data[4] | (data[5] << 8) | (data[6] << 16));
    if (stated != body) {
        error = "its directory frame gives the save " + bytes_text(stated) + " but it holds " +
                std::to_string(save.blocks) + " block" + (save.blocks > 1 ? "s" : "") + " (" + bytes_text(body) + ")";
        return false;
    }
    return true;
}

std::vector<uint8_t> save_file_bytes(const uint8_t *directory, const std::vector<const uint8_t *> &blocks)
{
    std::vector<uint8_t> file(directory, directory + SAVE_FILE_HEADER);
    for (const uint8_t *b : blocks)
        file.insert(file.end(), b, b + card::BLOCK_BYTES);
    return file;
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
        ssize_t n = got < data.size() ? ::read(fd, data.data() + got, data.size() - got) : ::read(fd, &extra, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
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
    data.resize(got);
    bytes = std::move(data);
    return true;
}

} // namespace container
