// png_file.h -- pictures written as 8-bit PNG files (snapshots, exported and drawn frames)
#pragma once
#include <cstdint>

// Writes width x height pixels, rows top to bottom with no gap between them: one byte
// a pixel indexing `palette` (palette_size RGB triples) when a palette is given, else
// three bytes (R, G, B) a pixel. False when the file cannot be written whole; a partly
// written file is left as it is.
bool png_write_file(const char* path, int width, int height, const uint8_t* pixels, const uint8_t* palette = nullptr,
                    int palette_size = 0);
