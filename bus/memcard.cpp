// Memory card frames and blocks: the read (0x52) and write (0x57) commands,
// each one transaction of 140 or 138 bytes, every reply that matters
// compared as soon as it has arrived.
//
// A frame is 128 bytes, a block 64 frames, a card 16 blocks (1024 frames).
// Every way out of a frame function closes its transaction first, so a
// failed call leaves the bus released and the next one starts afresh.
#include "card_geometry.h"
#include "card_protocol.h"
#include "korvane.h"
#include "pauses.h"

namespace {

using card::BLOCK_BYTES;
using card::BLOCK_FRAMES;
using card::FRAME_BYTES;

using card::CMD_ACK_1;
using card::CMD_ACK_2;
using card::CMD_READ;
using card::CMD_WRITE;

constexpr int ACK_2_EXAMINED = 255; /* replies looked at while waiting for the second 0x5D */

constexpr int WAIT = 1;
constexpr int NO_WAIT = 0;

unsigned char data[FRAME_BYTES];   // the frame last received
unsigned char data_b[BLOCK_BYTES]; // the block last assembled

// The bus settings of one call, passed on unchanged to the signalling layer.
struct bus {
    int lpt_base, con_port, delay;

    int send(int byte, int wait) const { return psx_sendbyte(lpt_base, con_port, delay, byte, wait); }
    void pause(int count) const { psx_pauses(lpt_base, delay, count); }
    // One byte, then `pauses` pauses; returns the reply.
    int step(int byte, int wait, int pauses) const
    {
        int reply = send(byte, wait);
        pause(pauses);
        return reply;
    }
    void open() const { psx_sendinit(lpt_base, con_port, delay); }
    void close() const { psx_sendclose(lpt_base, con_port, delay); }
};

int address_high(int frame) { return (frame >> 8) & 0xFF; }
int address_low(int frame) { return frame & 0xFF; }

// Frame i of a block; only the low 16 bits reach the bus, so the sum wraps
// instead of overflowing for block numbers no card has.
int block_frame(int block, int i)
{
    return static_cast<int>((static_cast<unsigned>(block) * BLOCK_FRAMES + static_cast<unsigned>(i)) & 0xFFFFu);
}

} // namespace

unsigned char *psx_memcard_read_frame(int lpt_base, int con_port, int tap, int delay, int frame)
{
    const bus b{lpt_base, con_port, delay};
    const int high = address_high(frame), low = address_low(frame);
    auto fail = [&b]() -> unsigned char * {
        b.close();
        return nullptr;
    };

    b.open();
    b.step((card::ADDRESS + tap) & 0xFF, NO_WAIT, 2);
    b.step(CMD_READ, NO_WAIT, 2);
    if (b.step(0x00, NO_WAIT, 2) != card::ID_1 || b.step(0x00, NO_WAIT, 2) != card::ID_2)
        return fail();
    b.step(high, NO_WAIT, 1);
    b.step(low, NO_WAIT, 1);
    if (b.step(0x00, WAIT, 0) != CMD_ACK_1)
        return fail();
    // The card fetches the frame and then sends its second acknowledge;
    // other bytes may come first. The reply of the 256th exchange is not
    // looked at: the read has failed by then.
    for (int n = 0;; n++) {
        int reply = b.step(0x00, NO_WAIT, 1);
        if (n == ACK_2_EXAMINED)
            return fail();
        if (reply == CMD_ACK_2)
            break;
    }
    if (b.step(0x00, NO_WAIT, 1) != high || b.step(0x00, NO_WAIT, 1) != low)
        return fail();
    for (int i = 0; i < FRAME_BYTES; i++)
        data[i] = static_cast<unsigned char>(b.step(0x00, NO_WAIT, 1));
    // A wrong checksum fails the read before the end status is exchanged.
    if (b.step(0x00, NO_WAIT, 1) != card::frame_sum(frame, data) || b.step(0x00, NO_WAIT, 1) != card::END_GOOD)
        return fail();
    b.close();
    return data;
}

int psx_memcard_write_frame(int lpt_base, int con_port, int tap, int delay, int frame, const unsigned char *buf)
{
    const bus b{lpt_base, con_port, delay};
    const int high = address_high(frame), low = address_low(frame);

    b.open();
    b.step((card::ADDRESS + tap) & 0xFF, WAIT, 0);
    b.step(CMD_WRITE, WAIT, 0);
    const int checksum = card::frame_sum(frame, buf);
    bool good = b.step(0x00, WAIT, 0) == card::ID_1 && b.step(0x00, WAIT, 0) == card::ID_2;
    if (good) {
        b.step(high, NO_WAIT, 1);
        b.step(low, NO_WAIT, 1);
        for (int i = 0; i < FRAME_BYTES; i++)
            b.step(buf[i], NO_WAIT, 1);
        b.step(checksum, NO_WAIT, 1);
        // The whole frame is out; from here a failure leaves the card's copy
        // of it uncertain.
        good = b.step(0x00, WAIT, 0) == CMD_ACK_1 && b.step(0x00, WAIT, 0) == CMD_ACK_2 &&
               b.step(0x00, WAIT, 0) == card::END_GOOD;
    }
    b.close();
    return good ? checksum : -1;
}

unsigned char *psx_memcard_read_block(int lpt_base, int con_port, int tap, int delay, int block)
{
    for (int i = 0; i < BLOCK_FRAMES; i++) {
        const unsigned char *frame = psx_memcard_read_frame(lpt_base, con_port, tap, delay, block_frame(block, i));
        if (!frame)
            return nullptr;
        for (int j = 0; j < FRAME_BYTES; j++)
            data_b[i * FRAME_BYTES + j] = frame[j];
    }
    return data_b;
}

int psx_memcard_write_block(int lpt_base, int con_port, int tap, int delay, int block, const unsigned char *buf)
{
    for (int i = 0; i < BLOCK_FRAMES; i++)
        if (psx_memcard_write_frame(lpt_base, con_port, tap, delay, block_frame(block, i), buf + i * FRAME_BYTES) ==
            -1)
            return -1;
    return 1;
}
