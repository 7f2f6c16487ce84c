#include "card.h"

#include "card_protocol.h"
#include "containers.h"

#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr uint8_t byte(int b) { return static_cast<uint8_t>(b); }
constexpr uint8_t CMD_READ = byte(card::CMD_READ);
constexpr uint8_t CMD_WRITE = byte(card::CMD_WRITE);
constexpr uint8_t STATUS_GOOD = byte(card::END_GOOD);
constexpr uint8_t STATUS_BAD_SUM = byte(card::END_BAD_CHECKSUM);
constexpr uint8_t STATUS_BAD_FRAME = byte(card::END_BAD_FRAME);
constexpr uint8_t FLAG_FRESH = byte(card::FLAG_FRESH);

// Read: 140 bytes, index 0 the address. Write: 138 bytes.
constexpr int READ_DATA = 10;  // first data byte of a read
constexpr int READ_LAST = 139; // end status
constexpr int WRITE_DATA = 6;  // first data byte of a write
constexpr int WRITE_SUM = 134; // checksum sent by the host
} // namespace

sim_card::sim_card(int slot, std::vector<uint8_t> image) : slot_(slot), image_(std::move(image)), program_(getpid())
{
    image_.resize(card::CARD_BYTES, 0);
}

sim_card::~sim_card()
{
    if (fd_ >= 0)
        close(fd_);
}

bool sim_card::open_file(const std::string &path, std::string &error)
{
    // A read-only image is a card whose every write fails: it can still be
    // dumped and listed.
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 && (errno == EACCES || errno == EROFS))
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = "Cannot open the card image '" + path + "': " + std::strerror(errno) + ".";
        return false;
    }
    // The lock kvimage takes to edit a card file: shared here, so several
    // simulated runs may read one image, and none while it is edited.
    while (flock(fd, LOCK_SH | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        if (errno == EWOULDBLOCK) {
            error = "The card image '" + path + "' is being edited by another program (kvimage); run again once it "
                    "has finished.";
            close(fd);
            return false;
        }
        break; // a file system without locks: the card runs unlocked
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size > static_cast<off_t>(container::LARGEST_CARD_FILE)) {
        error = "The card image '" + path + "' is not a card image file (a raw card of 131072 bytes, "
                "a DexDrive .gme, a VgsM file, a PSP/Vita .VMP or a Vita MCX.BIN).";
        close(fd);
        return false;
    }
    std::vector<uint8_t> file(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < file.size()) {
        ssize_t n = pread(fd, file.data() + got, file.size() - got, static_cast<off_t>(got));
        if (n <= 0) {
            error = "Cannot read the card image '" + path + "'" + (n < 0 ? std::string(": ") + std::strerror(errno) : "") + ".";
            close(fd);
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    // A raw card may hold any bytes at all (a card can); the other kinds are
    // known by their headers.
    container::card_image read;
    std::string why;
    if (!container::read_card(file.data(), file.size(), read, why)) {
        error = "The card image '" + path + "' is not a card image file: " + why + ".";
        close(fd);
        return false;
    }
    if (fd_ >= 0)
        close(fd_);
    fd_ = fd;
    path_ = path;
    file_replaced_ = false;
    kind_ = read.k;
    // A signed or encrypted file, or a DexDrive file that stops early, is
    // written anew whole for every frame stored; the others frame by frame.
    in_place_ = container::stored_in_place(read.k) && read.source.size() == file.size();
    writable_ = container::writable(read.k);
    image_ = std::move(read.card);
    source_ = std::move(read.source);
    return true;
}

sim_serial_device::reply sim_card::on_byte(int index, uint8_t received)
{
    if (index == 0) {
        if (received != card::ADDRESS + slot_)
            return silent(); // another slot, or a controller
        return ack(flag_);
    }
    if (index == 1) {
        command_ = received;
        if (command_ != CMD_READ && command_ != CMD_WRITE)
            return silent();
        frames_asked_++;
        if (!stopped_ && ((stop_after && frames_asked_ > stop_after) ||
                          (stop_after_writes && writes_stored >= stop_after_writes))) {
            stopped_ = true;
            kill(program_, SIGSTOP);
        }
        return ack(byte(card::ID_1));
    }
    return command_ == CMD_READ ? read_step(index, received) : write_step(index, received);
}

sim_serial_device::reply sim_card::read_step(int index, uint8_t received)
{
    // The reply returned here goes out during byte index + 1.
    int frame = address_hi_ << 8 | address_lo_;
    bool in_range = frame < card::CARD_FRAMES;
    switch (index) {
    case 2: return ack(byte(card::ID_2));
    case 3: return ack(0x00);
    case 4:
        address_hi_ = received;
        return ack(received); // the card echoes the byte before
    case 5: {
        address_lo_ = received;
        const int requested = address_hi_ << 8 | address_lo_;
        log_frame("read", requested);
        spoil_read_ = fail_read.count(requested) != 0 || fail_read_once.erase(requested) != 0 ||
                      !file_still_there() || written_.count(requested) != 0;
        if (!spoil_read_ && fail_read_ppm && chance(fail_read_ppm)) {
            note_fault("fail-read", requested);
            spoil_read_ = true;
        }
        return ack(byte(card::CMD_ACK_1));
    }
    case 6: return {byte(card::CMD_ACK_2), fetch_delay, true}; // fetching the frame
    case 7: return ack(in_range ? address_hi_ : 0xFF);
    case 8:
        if (!in_range)
            return last(0xFF); // and no data follows
        checksum_ = address_hi_ ^ address_lo_;
        return ack(address_lo_);
    default: break;
    }
    if (!in_range)
        return silent();
    if (index < READ_DATA + 127) {
        uint8_t b = image_[static_cast<std::size_t>(frame) * card::FRAME_BYTES + static_cast<std::size_t>(index - (READ_DATA - 1))];
        checksum_ ^= b;
        return ack(b);
    }
    if (index == READ_DATA + 127)
        return ack(spoil_read_ ? static_cast<uint8_t>(~checksum_) : checksum_);
    if (index == READ_LAST - 1)
        return ack(STATUS_GOOD);
    if (index == READ_LAST)
        reads_served++;
    return silent(); // no ACK after the last byte
}

sim_serial_device::reply sim_card::write_step(int index, uint8_t received)
{
    // While the host sends the address, data and checksum the card answers
    // each byte with the one before it.
    switch (index) {
    case 2: return ack(byte(card::ID_2));
    case 3: return ack(received);
    case 4:
        address_hi_ = received;
        checksum_ = received;
        return ack(received);
    case 5:
        address_lo_ = received;
        checksum_ ^= received;
        return ack(received);
    default: break;
    }
    if (index < WRITE_SUM) {
        buffer_[index - WRITE_DATA] = received;
        checksum_ ^= received;
        return ack(received);
    }
    if (index == WRITE_SUM) {
        status_ = received == checksum_ ? store_frame() : STATUS_BAD_SUM;
        return ack(byte(card::CMD_ACK_1));
    }
    if (index == WRITE_SUM + 1)
        return ack(byte(card::CMD_ACK_2));
    if (index == WRITE_SUM + 2)
        return ack(status_);
    return silent(); // no ACK after the last byte
}

void sim_card::log_frame(const char *what, int frame) const
{
    if (frames_log.empty())
        return;
    if (FILE *f = std::fopen(frames_log.c_str(), "a")) {
        std::fprintf(f, "%s %d\n", what, frame);
        std::fclose(f);
    }
}

uint8_t sim_card::store_frame()
{
    int frame = address_hi_ << 8 | address_lo_;
    log_frame("write", frame);
    if (frame >= card::CARD_FRAMES)
        return STATUS_BAD_FRAME;
    if (fail_write.count(frame) || !file_still_there())
        return STATUS_BAD_SUM;
    if (fail_write_ppm && chance(fail_write_ppm)) {
        note_fault("fail-write", frame);
        return STATUS_BAD_SUM;
    }
    if (fail_read_written.count(frame))
        written_.insert(frame);
    if (bad_store.count(frame))
        for (uint8_t &b : buffer_)
            b = static_cast<uint8_t>(~b);
    std::size_t offset = static_cast<std::size_t>(frame) * card::FRAME_BYTES;
    if (fd_ >= 0 && !store_in_file(frame, offset))
        return STATUS_BAD_SUM; // the image file refused it: the card kept nothing
    std::memcpy(image_.data() + offset, buffer_, card::FRAME_BYTES);
    flag_ &= static_cast<uint8_t>(~FLAG_FRESH);
    writes_stored++;
    return STATUS_GOOD;
}

bool sim_card::file_still_there()
{
    if (fd_ < 0 || file_replaced_)
        return !file_replaced_;
    struct stat named, held;
    if (stat(path_.c_str(), &named) != 0 || fstat(fd_, &held) != 0 || named.st_dev != held.st_dev ||
        named.st_ino != held.st_ino)
        file_replaced_ = true;
    return !file_replaced_;
}

bool sim_card::store_in_file(int frame, std::size_t offset)
{
    if (!writable_)
        return false;
    if (!in_place_) {
        std::vector<uint8_t> card = image_;
        std::memcpy(card.data() + offset, buffer_, card::FRAME_BYTES);
        std::vector<uint8_t> file = container::card_file(kind_, card.data(), source_.data());
        if (file.empty() || pwrite(fd_, file.data(), file.size(), 0) != static_cast<ssize_t>(file.size()))
            return false;
        return true;
    }
    std::size_t at = container::card_offset(kind_);
    if (pwrite(fd_, buffer_, card::FRAME_BYTES, static_cast<off_t>(at + offset)) != card::FRAME_BYTES)
        return false;
    // A DexDrive header repeats two bytes of each of frames 0..15.
    container::mirror mirrors[2];
    int n = container::header_mirrors(kind_, frame, mirrors);
    for (int i = 0; i < n; i++)
        if (pwrite(fd_, buffer_ + mirrors[i].frame_byte, 1, static_cast<off_t>(mirrors[i].offset)) != 1)
            return false;
    return true;
}
