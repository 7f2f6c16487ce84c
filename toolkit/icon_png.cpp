/*
 * Encodes one 16x16 RGBA icon as a PNG held in memory: libpng hands its output to a callback,
 * which appends each piece to the caller's vector.
 */
#include "icon_png.h"

#include <png.h>

bool icon_png(const uint8_t (&rgba)[cardview::ICON_FRAME_PIXELS * 4], std::vector<uint8_t> &png)
{
    png_structp write = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = write ? png_create_info_struct(write) : nullptr;
    if (!info) {
        png_destroy_write_struct(&write, nullptr);
        return false;
    }
    // libpng reports an error by jumping back to here, so both structs are freed at this one
    // place; `png` may by then hold part of a file.
    if (setjmp(png_jmpbuf(write))) {
        png_destroy_write_struct(&write, &info);
        return false;
    }
    png.clear();
    png_set_write_fn(
        write, &png,
        [](png_structp p, png_bytep data, png_size_t n) {
            auto *out = static_cast<std::vector<uint8_t> *>(png_get_io_ptr(p));
            out->insert(out->end(), data, data + n);
        },
        nullptr);
    png_set_IHDR(write, info, 16, 16, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_bytep rows[16];
    // A row is 16 * 4 = 64 bytes, so row 3 starts at byte 192.
    for (int y = 0; y < 16; y++)
        rows[y] = const_cast<png_bytep>(rgba + 16 * 4 * y);
    png_set_rows(write, info, rows);
    png_write_png(write, info, PNG_TRANSFORM_IDENTITY, nullptr);
    png_destroy_write_struct(&write, &info);
    return true;
}

