// png_read.cpp -- reads an 8-bit RGB PNG file for the viewer's tests
#include "png_read.h"

#include <png.h>

#include <cstdio>

bool read_png(const std::string& path, RgbImage* image) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // Declared volatile so that the value read after libpng's longjmp back into setjmp is the one
    // last stored.
    volatile bool ok = false;
    // libpng reports an error by jumping back here with setjmp returning nonzero; reading is then
    // skipped, ok stays false and control falls through to the cleanup.
    if (png && info && setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, f);
        png_read_info(png, info);
        if (png_get_bit_depth(png, info) == 8 && png_get_color_type(png, info) == PNG_COLOR_TYPE_RGB) {
            image->width = static_cast<int>(png_get_image_width(png, info));
            image->height = static_cast<int>(png_get_image_height(png, info));
            image->rgb.assign(static_cast<size_t>(image->width) * image->height * 3, 0);
            std::vector<png_bytep> rows(image->height);
            // Each row pointer points into the one contiguous buffer, row y at byte y * width * 3,
            // so png_read_image writes the pixels straight into image->rgb.
            for (int y = 0; y < image->height; y++) rows[y] = &image->rgb[static_cast<size_t>(y) * image->width * 3];
            png_read_image(png, rows.data());
            ok = true;
        }
    }
    png_destroy_read_struct(png ? &png : nullptr, info ? &info : nullptr, nullptr);
    std::fclose(f);
    return ok;
}
