// Block information: the card header frame (card frame 0), the directory
// frame of a save block (card frame n) and its save header frame (card frame
// n * 64), checked and merged into one mcb_info record.
//
// The three records are the library's own, static and never freed; every
// call returns the address of its record, never a null pointer, and tells
// success only through `valid`.
#include "card_frames.h"
#include "card_geometry.h"

#include <cstdint>
#include <cstring>

namespace {

mcb_info_dir info_dir;
mcb_info_dat info_dat;
mcb_info info;

// The ways out of a failed read: the record marked invalid, its address returned.
mcb_info_dir *dir_failed()
{
    info_dir.valid = 0;
    return &info_dir;
}

mcb_info_dat *dat_failed()
{
    info_dat.valid = 0;
    return &info_dat;
}

// Copies a zero-terminated text of at most size - 1 characters into a field
// of `size` bytes; the rest of the field is zero.
void copy_text(char *dst, const char *src, int size)
{
    int i = 0;
    for (; i < size - 1 && src[i] != 0; i++)
        dst[i] = src[i];
    for (; i < size; i++)
        dst[i] = 0;
}

// Lead byte 0x81: the full-width punctuation that titles use.
char punctuation(unsigned char second)
{
    switch (second) {
    case 0x40: return ' ';
    case 0x44: return '.';
    case 0x46: return ':';
    case 0x49: return '!';
    case 0x5E: return '/';
    case 0x68: return '"';
    case 0x69: return '(';
    case 0x6A: return ')';
    case 0x6D: return '[';
    case 0x6E: return ']';
    case 0x7C: return '-';
    case 0x93: return '%';
    default: return '?';
    }
}

// Lead byte 0x82: full-width digits, capitals and small letters.
char alphanumeric(unsigned char second)
{
    if (second >= 0x4F && second <= 0x7F)
        return static_cast<char>(second - 0x1F);
    if (second >= 0x81 && second <= 0x9A)
        return static_cast<char>(second - 0x20);
    return '?';
}

constexpr int TITLE_PAIRS = card::SAVE_TITLE_BYTES / 2;
constexpr int TITLE_FIELD = sizeof(mcb_info_dat{}.title); /* 92 bytes */

// Turns the 46 byte pairs of a save title into plain text in `title`
// (TITLE_FIELD bytes). The pairs are taken as they stand, never
// resynchronised after a single-byte character. A title that no pair ends
// is terminated after its last character, and one that fills all 92 bytes
// is cut to 91 characters.
void convert_title(const unsigned char *src, char *title)
{
    int out = 0;
    for (int k = 0; k < TITLE_PAIRS; k++) {
        unsigned char lead = src[2 * k];
        unsigned char second = src[2 * k + 1];
        if (lead == 0) {
            title[out] = 0;
            return;
        }
        if (lead == 0x81 || lead == 0x82) {
            title[out++] = card::title_plain_char(lead, second);
        } else {
            title[out++] = static_cast<char>(lead);
            if (second == 0) {
                title[out] = 0;
                return;
            }
            title[out++] = static_cast<char>(second);
        }
    }
    // Each pair writes at most two characters, so out <= 92 here.
    title[out < TITLE_FIELD ? out : TITLE_FIELD - 1] = 0;
}

constexpr unsigned char HEADER_M = 'M';     /* card header byte 0 */
constexpr unsigned char HEADER_C = 'C';     /* card header byte 1 */
constexpr unsigned char HEADER_END = 0x0E;  /* card header byte 127 */

} // namespace

namespace card {

const char *frame_problem_text(frame_problem problem)
{
    switch (problem) {
    case frame_problem::none: break;
    case frame_problem::header_letters: return "the card header frame does not begin with 'M' 'C'";
    case frame_problem::header_zeros: return "the card header frame holds other bytes than zeros";
    case frame_problem::header_end: return "the card header frame does not end with 0x0E";
    case frame_problem::dir_checksum: return "the directory frame's checksum is wrong";
    case frame_problem::dir_no_b: return "the directory frame of a first block lacks its 'B'";
    case frame_problem::save_no_header: return "the first block has no save header";
    }
    return "no problem";
}

// Both go eight bytes at a time: they run over every frame of a directory.
unsigned char frame_checksum(const unsigned char *frame)
{
    uint64_t words = 0;
    int i = 0;
    for (; i + 8 <= FRAME_CHECKSUM; i += 8) {
        uint64_t w;
        std::memcpy(&w, frame + i, sizeof w);
        words ^= w;
    }
    unsigned char sum = 0;
    for (int k = 0; k < 8; k++)
        sum ^= static_cast<unsigned char>(words >> (8 * k));
    for (; i < FRAME_CHECKSUM; i++)
        sum ^= frame[i];
    return sum;
}

namespace {

// Bytes from..to-1 of `frame` all zero.
bool all_zero(const unsigned char *frame, int from, int to)
{
    uint64_t any = 0;
    int i = from;
    for (; i + 8 <= to; i += 8) {
        uint64_t w;
        std::memcpy(&w, frame + i, sizeof w);
        any |= w;
    }
    for (; i < to; i++)
        any |= frame[i];
    return any == 0;
}

} // namespace

frame_problem card_header_problem(const unsigned char *frame)
{
    if (frame[0] != HEADER_M && frame[1] != HEADER_C) // one right letter is enough
        return frame_problem::header_letters;
    if (!all_zero(frame, 2, FRAME_CHECKSUM))
        return frame_problem::header_zeros;
    if (frame[FRAME_CHECKSUM] != HEADER_END)
        return frame_problem::header_end;
    return frame_problem::none;
}

frame_problem directory_problem(const unsigned char *frame)
{
    if (frame_checksum(frame) != frame[FRAME_CHECKSUM])
        return frame_problem::dir_checksum;
    if (link_of(frame[DIR_STATE_LINK]) == LINK_FIRST && frame[DIR_B] != 'B')
        return frame_problem::dir_no_b;
    return frame_problem::none;
}

uint16_t directory_next(const unsigned char *frame)
{
    return static_cast<uint16_t>(frame[DIR_NEXT] | frame[DIR_NEXT + 1] << 8);
}

void set_directory_next(unsigned char *frame, uint16_t next)
{
    frame[DIR_NEXT] = static_cast<unsigned char>(next & 0xFF);
    frame[DIR_NEXT + 1] = static_cast<unsigned char>(next >> 8);
}

void directory_fields(const unsigned char *frame, mcb_info_dir &dir)
{
    dir.link = link_of(frame[DIR_STATE_LINK]);
    dir.state = state_of(frame[DIR_STATE_LINK]);
    dir.size = static_cast<int32_t>(frame[DIR_SIZE] | (frame[DIR_SIZE + 1] << 8) | (frame[DIR_SIZE + 2] << 16));
    dir.next_block = next_block_byte(directory_next(frame));
    dir.territory = static_cast<char>(frame[DIR_TERRITORY]);
    std::memcpy(dir.product_code, frame + DIR_PRODUCT, DIR_PRODUCT_LEN);
    dir.product_code[DIR_PRODUCT_LEN] = 0;
    std::memcpy(dir.file_name, frame + DIR_NAME, DIR_NAME_LEN);
    dir.file_name[DIR_NAME_LEN] = 0;
}

frame_problem save_header_problem(const unsigned char *frame)
{
    return frame[0] == 'S' && frame[1] == 'C' ? frame_problem::none : frame_problem::save_no_header;
}

void save_header_counts(const unsigned char *frame, mcb_info_dat &dat)
{
    dat.icon_flag = frame[SAVE_ICON] >> 4;
    dat.icon_frames = frame[SAVE_ICON] & 0x0F;
    dat.blocks = frame[SAVE_BLOCK_COUNT];
}

void save_header_fields(const unsigned char *frame, mcb_info_dat &dat)
{
    save_header_counts(frame, dat);
    convert_title(frame + SAVE_TITLE, dat.title);
}

char title_plain_char(unsigned char lead, unsigned char second)
{
    if (lead == 0x81)
        return punctuation(second);
    if (lead == 0x82)
        return alphanumeric(second);
    return '?';
}

} // namespace card

mcb_info_dir *psx_mcb_read_dir(int lpt_base, int con_port, int tap, int delay, int block)
{
    info_dir.valid = 1;
    const unsigned char *header = psx_memcard_read_frame(lpt_base, con_port, tap, delay, 0);
    if (!header || card::card_header_problem(header) != card::frame_problem::none)
        return dir_failed();
    const unsigned char *dir = psx_memcard_read_frame(lpt_base, con_port, tap, delay, block);
    if (!dir || card::directory_problem(dir) != card::frame_problem::none)
        return dir_failed();
    card::directory_fields(dir, info_dir);
    return &info_dir;
}

mcb_info_dat *psx_mcb_read_dat(int lpt_base, int con_port, int tap, int delay, int block)
{
    info_dat.valid = 1;
    if (block < 1 || block > card::SAVE_BLOCKS)
        return dat_failed();
    const unsigned char *head = psx_memcard_read_frame(lpt_base, con_port, tap, delay, block * card::BLOCK_FRAMES);
    if (!head || card::save_header_problem(head) != card::frame_problem::none)
        return dat_failed();
    card::save_header_fields(head, info_dat);
    return &info_dat;
}

mcb_info *psx_mcb_info_merge(mcb_info_dir dir, mcb_info_dat dat, mcb_info *out)
{
    out->valid = 1;
    if (!dir.valid || (dir.link == card::LINK_FIRST && !dat.valid)) {
        out->valid = 0; // nothing else is written: the record keeps its last good block
        return out;
    }
    copy_text(out->file_name, dir.file_name, sizeof out->file_name);
    copy_text(out->product_code, dir.product_code, sizeof out->product_code);
    out->territory = dir.territory;
    out->size = dir.size;
    out->state = dir.state;
    out->link = dir.link;
    out->next_block = dir.next_block;
    if (dir.link == card::LINK_FIRST) {
        copy_text(out->title, dat.title, sizeof out->title);
        out->blocks = dat.blocks;
        out->icon_flag = dat.icon_flag;
        out->icon_frames = dat.icon_frames;
    } else {
        copy_text(out->title, "", sizeof out->title);
        out->blocks = 0;
        out->icon_flag = 0;
        out->icon_frames = 0;
    }
    return out; // `seen` belongs to the caller
}

mcb_info *psx_mcb_read_info(int lpt_base, int con_port, int tap, int delay, int block)
{
    mcb_info_dir dir = *psx_mcb_read_dir(lpt_base, con_port, tap, delay, block);
    mcb_info_dat dat = *psx_mcb_read_dat(lpt_base, con_port, tap, delay, block);
    return psx_mcb_info_merge(dir, dat, &info);
}
