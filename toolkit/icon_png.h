// A save's icon frame as a PNG file in memory (16x16 RGBA): what kvimage
// icons writes and kvweb serves.
#ifndef KORVANE_TOOLKIT_ICON_PNG_H
#define KORVANE_TOOLKIT_ICON_PNG_H

#include "card_view.h"

#include <cstdint>
#include <vector>

bool icon_png(const uint8_t (&rgba)[cardview::ICON_FRAME_PIXELS * 4], std::vector<uint8_t> &png);

#endif
