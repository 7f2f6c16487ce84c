#include "frame_card.h"

#include "korvane.h"

#include <cstring>

frame_card::~frame_card() = default; // out of line: the virtual table in this one file

// The library tells only success or failure: a failed frame may have broken
// off anywhere, so no end status is claimed for it.
frame_end bus_card::read_frame(int frame, unsigned char *data)
{
    const unsigned char *got = psx_memcard_read_frame(lpt_base_, con_port_, tap_, delay_, frame);
    if (!got)
        return {false, CARD_END_NONE};
    std::memcpy(data, got, card::FRAME_BYTES);
    return {true, CARD_END_GOOD};
}

frame_end bus_card::write_frame(int frame, const unsigned char *data)
{
    if (psx_memcard_write_frame(lpt_base_, con_port_, tap_, delay_, frame, data) == -1)
        return {false, CARD_END_NONE};
    return {true, CARD_END_GOOD};
}

frame_end retrying_card::read_frame(int frame, unsigned char *data)
{
    frame_end end = card_.read_frame(frame, data);
    for (int retry = 0; !end && retry < READ_RETRIES; retry++) {
        end = card_.read_frame(frame, data);
        if (end)
            frames_retried_++;
    }
    return end;
}
