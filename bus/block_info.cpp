// Block information: the card header frame (card frame 0), the directory
// frame of a save block (card frame n) and its save header frame (card frame
// n * 64), checked and merged into one mcb_info record.
//
// The three records are the library's own, static and never freed; every
// call returns the address of its record, never a null pointer, and tells
// success only through `valid`.
#include "korvane.h"

namespace {

constexpr int FRAMES_PER_BLOCK = 64;
constexpr int FIRST_SAVE_BLOCK = 1;
constexpr int LAST_SAVE_BLOCK = 15;

constexpr unsigned char LINK_FIRST = 1; /* low nibble of directory byte 0: first block of a save */

// Card header frame.
constexpr unsigned char HEADER_M = 'M';     /* byte 0 */
constexpr unsigned char HEADER_C = 'C';     /* byte 1 */
constexpr unsigned char HEADER_END = 0x0E;  /* byte 127 */

// Directory frame.
constexpr int DIR_STATE_LINK = 0;     /* high nibble state, low nibble link type */
constexpr int DIR_SIZE = 4;           /* bytes 4..6, little-endian; byte 7 not read */
constexpr int DIR_NEXT = 8;           /* next block - 1; above 14: none */
constexpr int DIR_B = 10;             /* 'B' on a first block */
constexpr int DIR_TERRITORY = 11;
constexpr int DIR_PRODUCT = 12;       /* 10 characters */
constexpr int DIR_PRODUCT_LEN = 10;
constexpr int DIR_NAME = 22;          /* 8 characters */
constexpr int DIR_NAME_LEN = 8;
constexpr int DIR_CHECKSUM = 127;     /* XOR of bytes 0..126 */

// Save header frame.
constexpr int DAT_ICON = 2;           /* high nibble icon flag, low nibble icon frames */
constexpr int DAT_BLOCKS = 3;
constexpr int DAT_TITLE = 4;          /* 46 pairs, bytes 4..95 */
constexpr int TITLE_PAIRS = 46;
constexpr int TITLE_BYTES = 92;       /* size of the title fields */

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

// Turns the 46 byte pairs of a save title into plain text in `title`
// (TITLE_BYTES bytes). The pairs are taken as they stand, never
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
        if (lead == 0x81) {
            title[out++] = punctuation(second);
        } else if (lead == 0x82) {
            title[out++] = alphanumeric(second);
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
    title[out < TITLE_BYTES ? out : TITLE_BYTES - 1] = 0;
}

} // namespace

mcb_info_dir *psx_mcb_read_dir(int lpt_base, int con_port, int tap, int delay, int block)
{
    info_dir.valid = 1;

    const unsigned char *header = psx_memcard_read_frame(lpt_base, con_port, tap, delay, 0);
    if (!header)
        return dir_failed();
    if (header[0] != HEADER_M && header[1] != HEADER_C) // one right letter is enough
        return dir_failed();
    for (int i = 2; i <= 126; i++)
        if (header[i] != 0)
            return dir_failed();
    if (header[127] != HEADER_END)
        return dir_failed();

    const unsigned char *dir = psx_memcard_read_frame(lpt_base, con_port, tap, delay, block);
    if (!dir)
        return dir_failed();
    unsigned char sum = 0;
    for (int i = 0; i < DIR_CHECKSUM; i++)
        sum ^= dir[i];
    if (sum != dir[DIR_CHECKSUM])
        return dir_failed();

    info_dir.link = dir[DIR_STATE_LINK] & 0x0F;
    if (info_dir.link == LINK_FIRST && dir[DIR_B] != 'B')
        return dir_failed();
    info_dir.state = dir[DIR_STATE_LINK] >> 4;
    info_dir.size = static_cast<int32_t>(dir[DIR_SIZE] | (dir[DIR_SIZE + 1] << 8) | (dir[DIR_SIZE + 2] << 16));
    info_dir.next_block = dir[DIR_NEXT];
    info_dir.territory = static_cast<char>(dir[DIR_TERRITORY]);
    for (int i = 0; i < DIR_PRODUCT_LEN; i++)
        info_dir.product_code[i] = static_cast<char>(dir[DIR_PRODUCT + i]);
    info_dir.product_code[DIR_PRODUCT_LEN] = 0;
    for (int i = 0; i < DIR_NAME_LEN; i++)
        info_dir.file_name[i] = static_cast<char>(dir[DIR_NAME + i]);
    info_dir.file_name[DIR_NAME_LEN] = 0;
    return &info_dir;
}

mcb_info_dat *psx_mcb_read_dat(int lpt_base, int con_port, int tap, int delay, int block)
{
    info_dat.valid = 1;
    if (block < FIRST_SAVE_BLOCK || block > LAST_SAVE_BLOCK)
        return dat_failed();
    const unsigned char *head = psx_memcard_read_frame(lpt_base, con_port, tap, delay, block * FRAMES_PER_BLOCK);
    if (!head || head[0] != 'S' || head[1] != 'C')
        return dat_failed();
    info_dat.icon_flag = head[DAT_ICON] >> 4;
    info_dat.icon_frames = head[DAT_ICON] & 0x0F;
    info_dat.blocks = head[DAT_BLOCKS];
    convert_title(head + DAT_TITLE, info_dat.title);
    return &info_dat;
}

mcb_info *psx_mcb_info_merge(mcb_info_dir dir, mcb_info_dat dat, mcb_info *out)
{
    out->valid = 1;
    if (!dir.valid || (dir.link == LINK_FIRST && !dat.valid)) {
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
    if (dir.link == LINK_FIRST) {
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
