// png_file.cpp -- pictures written as 8-bit PNG files through libpng
#include "platform/png_file.h"

#include <png.h>

#include <algorithm>
#include <cstdio>

// Opens the file, then writes header, optional palette, rows and end through libpng; any libpng
// error jumps back to the setjmp and goes straight to cleanup with ok still false.
bool png_write_file(const char* path, int width, int height, const uint8_t* pixels, const uint8_t* palette,
                    int palette_size) {
    FILE* f = std::fopen(path, "wb");
    if (!f) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    volatile bool ok = false;  // survives a libpng error jump
    // setjmp answers 0 when first called; after an error jump it answers nonzero, so the writing
    // is skipped.
    if (png && info && setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, f);
        const int type = palette ? PNG_COLOR_TYPE_PALETTE : PNG_COLOR_TYPE_RGB;
        png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, type,
                     PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        if (palette) {
            png_color colours[PNG_MAX_PALETTE_LENGTH];
            // Entries past libpng's palette limit are dropped: palette_size 300 writes 256
            // colours.
            const int count = std::min(palette_size, PNG_MAX_PALETTE_LENGTH);
            for (int i = 0; i < count; i++) colours[i] = {palette[3 * i], palette[3 * i + 1], palette[3 * i + 2]};
            png_set_PLTE(png, info, colours, count);
        }
        png_write_info(png, info);
        // Width 320 gives 960 bytes a row for RGB, 320 for a palette.
        const size_t row_bytes = static_cast<size_t>(width) * (palette ? 1 : 3);
        for (int y = 0; y < height; y++) png_write_row(png, pixels + row_bytes * static_cast<size_t>(y));
        png_write_end(png, nullptr);
        ok = true;
    }
    // Null is passed for a structure never created, so only what exists is freed.
    png_destroy_write_struct(png ? &png : nullptr, info ? &info : nullptr);
    // A failing close, such as buffered bytes not reaching the disk, also makes the write fail.
    if (std::fclose(f) != 0) ok = false;
    return ok;
}
