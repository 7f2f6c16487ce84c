/*
 * Takes the card header, directory and save header frames in turn and decodes each before asking
 * for the next, because a source may reuse its buffer. A failed check is recorded in the result
 * and reading goes on.
 */
#include "block_reader.h"

#include <cstring>

namespace card {

// Out of line: the virtual tables in this one file.
frame_source::~frame_source() = default;
memory_frames::~memory_frames() = default;

bool read_block(frame_source &frames, int block, block_frames &out)
{
    out = block_frames{};
    const unsigned char *header = frames.frame(0);
    if (!header)
        return false;
    out.header = card_header_problem(header);
    const unsigned char *dir = frames.frame(block);
    if (!dir)
        return false;
    directory_fields(dir, out.dir);
    out.dir.valid = 1;
    out.state = dir[DIR_STATE_LINK];
    out.next = directory_next(dir);
    out.damage = directory_problem(dir);
    out.good_checksum = out.damage != frame_problem::dir_checksum;
    const bool first = out.dir.link == LINK_FIRST;
    const unsigned char *save = frames.frame(block * BLOCK_FRAMES);
    if (!save && first)
        return false;
    out.save.valid = 1;
    out.has_save_header = save && save_header_problem(save) == frame_problem::none;
    if (out.has_save_header) {
        save_header_fields(save, out.save);
        std::memcpy(out.title_bytes, save + SAVE_TITLE, SAVE_TITLE_BYTES);
    }
    // A fault of the directory frame keeps its place. A middle or last block is exempt, since its
    // first frame is plain save data and need not begin 'S' 'C'.
    if (out.damage == frame_problem::none && first && !out.has_save_header)
        out.damage = frame_problem::save_no_header;
    return true;
}

} // namespace card
