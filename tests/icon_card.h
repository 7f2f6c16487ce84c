// A card image with an icon whose every pixel is known, for the tests of
// what shows icons (kvimage icons, kvweb).
#ifndef KORVANE_TESTS_ICON_CARD_H
#define KORVANE_TESTS_ICON_CARD_H

#include "card_image.h"

// A card whose save in block 2 has a two-frame icon, pixel x of row y in
// frame f coloured (x + y + f) % 4 from a palette of clear, red, green and
// half blue; the save in block 4 has none.
cardimg::image icon_card();

#endif
