// The end status a memory card sends as the last byte of a frame read or
// write. Internal header beside korvane.h (the public header stays as it is).
#ifndef KORVANE_BUS_CARD_STATUS_H
#define KORVANE_BUS_CARD_STATUS_H

namespace card {

constexpr int END_GOOD = 0x47; /* 'G': the frame went through; the only end status accepted */

} // namespace card

#endif
