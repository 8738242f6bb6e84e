// vidorn.h -- the PVS viewer program: file discovery, playback and its screen layout
#pragma once
#include <cstdint>

constexpr int MAX_PVS_FILES = 10;
constexpr int VIEW_FIRST_ROW = 60;  // the views show rows 60 .. 199 of the upright frame
constexpr int VIEW_ROWS = 140;

// Loads every file matching path + pattern (at most 10) and returns how many; ends the
// program with status 255 when none matches.
int loadpvs(const char* path, const char* pattern);
// Plays one loaded file from its key frame to its last frame: 0, or -1 when X was pressed.
int display(const uint8_t* image, uint32_t length);
// Writes every step-th pixel of every step-th row of a 140 x 320 region to the screen,
// side by side from column x of row y.
void copyscreen(const uint8_t* source, int x, int y, int step);
// Moves the 100-pixel-wide strip from column x up by 40 rows.
void movescreen(int x);

int vidorn_main(int argc, char** argv);
