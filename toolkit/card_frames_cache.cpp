/*
 * Reads a card into a buffer frame by frame as frames are asked for, writes frames with a check of
 * each, and packs frames into a backup file and out again. In card_frames the bits of have_ decide
 * whether a frame comes from bytes_ or from the card, and write() clears and sets them too. The
 * class makes no backup itself: a caller that wants the old frames back has to call
 * create_frames_backup before write().
 */
#include "card_frames_cache.h"

#include "card_io.h"
#include "korvane.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char FRAMES_MAGIC[8] = {'K', 'V', 'F', 'R', 'A', 'M', 'E', 'S'};
// Ten bytes of head and 130 for each entry, so a file of two frames is 10 + 2 * 130 = 270 bytes.
constexpr std::size_t FRAMES_HEAD = sizeof FRAMES_MAGIC + 2, FRAMES_ENTRY = 2 + card::FRAME_BYTES;

// write() may take fewer bytes than asked, so the rest is offered again; a return of 0 counts as
// failure, which keeps the loop from spinning.
bool write_all(int fd, const uint8_t *data, std::size_t size)
{
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

bool names_card(const std::string &operand) { return operand.compare(0, 5, "card:") == 0; }

// Only for text that names_card() accepted, since substr(5) throws on anything shorter. "card:2c"
// gives con_port 2 and tap 3; on failure both are 0.
bool card_operand(const std::string &operand, int &con_port, int &tap, std::string &error)
{
    con_port = tap = 0;
    const std::string rest = operand.substr(5);
    if (rest.empty())
        return true;
    if (rest.size() == 2 && rest[0] >= '1' && rest[0] < '1' + KORV_MAX_CON_PORT) {
        const char t = static_cast<char>(rest[1] & ~0x20); // either case
        if (t >= 'A' && t < 'A' + KORV_MAX_TAP) {
            con_port = rest[0] - '0';
            tap = t - 'A' + 1;
            return true;
        }
    }
    error = "'" + operand + "' names no card: 'card:' is the card the settings choose, 'card:1B' the one in "
            "controller port 1, slot B (ports 1.." + std::to_string(KORV_MAX_CON_PORT) + ", slots A.." +
            std::string(1, static_cast<char>('A' + KORV_MAX_TAP - 1)) + ")";
    return false;
}

card_frames::~card_frames() = default;

// The pointer stays good as long as the object, because bytes_ is never resized, but a later
// write() of that frame changes the bytes behind it. A number off the card gives null and leaves
// failed_ alone.
const unsigned char *card_frames::frame(int frame)
{
    if (frame < 0 || frame >= card::CARD_FRAMES)
        return nullptr;
    unsigned char *at = bytes_.data() + static_cast<std::size_t>(frame) * card::FRAME_BYTES;
    if (has(frame))
        return at;
    // Read aside first, so a read that fails half way leaves bytes_ untouched. The bit stays clear
    // then, and the next call tries the card again.
    unsigned char data[card::FRAME_BYTES];
    if (!card_.read_frame(frame, data)) {
        failed_ = frame;
        return nullptr;
    }
    std::memcpy(at, data, sizeof data);
    have_.set(static_cast<std::size_t>(frame));
    read_++;
    return at;
}

bool card_frames::write(const std::vector<int> &frames, const uint8_t *card, std::vector<int> &written, bool &mismatch)
{
    written.clear();
    mismatch = false;
    for (int f : frames) {
        const uint8_t *data = card + static_cast<std::size_t>(f) * card::FRAME_BYTES;
        unsigned char back[card::FRAME_BYTES];
        // Set ahead of the transfer, so whichever return false follows leaves it naming this
        // frame.
        failed_ = f;
        have_.reset(static_cast<std::size_t>(f)); // uncertain until read back
        if (!card_.write_frame(f, data))
            return false;
        if (!card_.read_frame(f, back))
            return false;
        if (std::memcmp(back, data, sizeof back) != 0) {
            mismatch = true;
            return false;
        }
        std::memcpy(bytes_.data() + static_cast<std::size_t>(f) * card::FRAME_BYTES, back, sizeof back);
        have_.set(static_cast<std::size_t>(f));
        written.push_back(f);
    }
    failed_ = -1;
    return true;
}

std::vector<uint8_t> frames_file_bytes(const std::vector<saved_frame> &frames)
{
    std::vector<uint8_t> out(FRAMES_MAGIC, FRAMES_MAGIC + sizeof FRAMES_MAGIC);
    out.push_back(static_cast<uint8_t>(frames.size() & 0xFF));
    out.push_back(static_cast<uint8_t>(frames.size() >> 8));
    for (const saved_frame &f : frames) {
        out.push_back(static_cast<uint8_t>(f.frame & 0xFF));
        out.push_back(static_cast<uint8_t>(f.frame >> 8));
        out.insert(out.end(), f.bytes, f.bytes + card::FRAME_BYTES);
    }
    return out;
}

bool read_frames_file(const std::vector<uint8_t> &bytes, std::vector<saved_frame> &frames, std::string &error)
{
    frames.clear();
    if (bytes.size() < FRAMES_HEAD || std::memcmp(bytes.data(), FRAMES_MAGIC, sizeof FRAMES_MAGIC) != 0) {
        error = "it does not begin with KVFRAMES (kvimage's backups of card frames do)";
        return false;
    }
    const std::size_t count = static_cast<std::size_t>(bytes[8] | bytes[9] << 8);
    // The exact length is settled here, so the loop below can index its entries without a check of
    // its own.
    if (bytes.size() != FRAMES_HEAD + count * FRAMES_ENTRY) {
        error = "it is " + std::to_string(bytes.size()) + " bytes long, not the " +
                std::to_string(FRAMES_HEAD + count * FRAMES_ENTRY) + " its count of " + std::to_string(count) +
                " frames takes";
        return false;
    }
    std::bitset<card::CARD_FRAMES> seen;
    for (std::size_t i = 0; i < count; i++) {
        const uint8_t *at = bytes.data() + FRAMES_HEAD + i * FRAMES_ENTRY;
        saved_frame f;
        f.frame = at[0] | at[1] << 8;
        // The range test comes first because seen has no bit for a number off the card. On failure
        // frames keeps the entries before this one.
        if (f.frame >= card::CARD_FRAMES || seen[static_cast<std::size_t>(f.frame)]) {
            error = "its entry " + std::to_string(i + 1) + " names frame " + std::to_string(f.frame) +
                    (f.frame >= card::CARD_FRAMES ? ", which is off the card" : " a second time");
            return false;
        }
        seen.set(static_cast<std::size_t>(f.frame));
        std::memcpy(f.bytes, at + 2, card::FRAME_BYTES);
        frames.push_back(f);
    }
    return true;
}

bool create_frames_backup(const std::vector<saved_frame> &frames, std::string &name, std::string &error, int dir_fd)
{
    const std::vector<uint8_t> bytes = frames_file_bytes(frames);
    const std::string stem = "kvimage-backup-" + backup_stamp();
    for (int n = 1; n < 100; n++) {
        name = stem + (n > 1 ? "-" + std::to_string(n) : "") + ".frames";
        // O_EXCL: never a file or link that is there already.
        int fd = openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0 && errno == EEXIST)
            continue;
        if (fd < 0) {
            error = "could not create '" + name + "': " + std::strerror(errno);
            return false;
        }
        const bool ok = write_all(fd, bytes.data(), bytes.size()) && fsync(fd) == 0;
        // Kept because close() may change errno; the message takes the newer errno only when
        // close() alone failed.
        const int why = errno;
        if (close(fd) != 0 || !ok) {
            unlinkat(dir_fd, name.c_str(), 0);
            error = "could not write '" + name + "' whole: " + std::strerror(ok ? errno : why);
            return false;
        }
        // Syncing the file does not cover its name, so the directory is synced too. It is opened
        // anew because dir_fd may be AT_FDCWD, which is no real descriptor. A failure here does
        // not change the result.
        int dir = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            fsync(dir);
            close(dir);
        }
        return true;
    }
    error = "every backup name of this second is taken";
    return false;
}
