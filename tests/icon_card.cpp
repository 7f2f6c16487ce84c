#include "icon_card.h"

// A card whose save in block 2 has a two-frame icon, pixel x of row y in
// frame f coloured (x + y + f) % 4 from a palette of clear, red, green and
// half blue; the save in block 4 has none.
cardimg::image icon_card()
{
    cardimg::image card = cardimg::formatted();
    cardimg::add_save(card, {{2}, "Icon", "SLUS-00002", "ICON0002"});
    cardimg::add_save(card, {{4}, "No Icon", "SLUS-00004", "NOICON04"});
    uint8_t *head = cardimg::frame(card, 2 * 64);
    head[2] = 0x12; // two frames
    const uint16_t palette[4] = {0x0000, 0x001F, 0x03E0, 0xC000}; // clear, red, green, half blue with bit 15
    for (int i = 0; i < 16; i++) {
        uint16_t c = i < 4 ? palette[i] : static_cast<uint16_t>(0x7FFF);
        head[96 + 2 * i] = static_cast<uint8_t>(c);
        head[97 + 2 * i] = static_cast<uint8_t>(c >> 8);
    }
    for (int f = 1; f <= 2; f++)
        for (int i = 0; i < 128; i++) // pixel x has colour (x + y + f) % 4; the low nibble is the left pixel
            cardimg::frame(card, 2 * 64 + f)[i] =
                static_cast<uint8_t>(((2 * (i % 8) + i / 8 + f) % 4) | (((2 * (i % 8) + 1 + i / 8 + f) % 4) << 4));
    cardimg::frame(card, 4 * 64)[2] = 0x01; // icon flag not valid
    return card;
}
