// png_read.h -- reads an 8-bit RGB PNG file for the viewer's tests
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct RgbImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;  // width * height * 3, top row first
};

// False when the file is missing or not an 8-bit RGB PNG.
bool read_png(const std::string& path, RgbImage* image);
