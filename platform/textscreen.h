// textscreen.h -- the 80 x 25 colour text screen: character and attribute cells, a text window, colours
#pragma once
#include <cstdint>

// A virtual screen of 25 rows of 80 cells. Rows and columns count from 1. Each cell holds a
// code page 437 character and an attribute: text colour in the low 4 bits, background in
// the high 4 bits. Colours 0 to 15 are the 16 text colours; colour c is shown through DAC
// entry c (vga.h), so a palette change of colour 0 changes every cell drawn in it.
//
// When standard output is a terminal the screen is painted there (only changed cells,
// at the top left, no alternate screen: the last picture stays when the program ends),
// and the terminal is restored on every exit. Otherwise the text written at the cursor
// goes to standard output as plain UTF-8 lines, so that logs and tests can read it.
constexpr int TEXT_ROWS = 25;
constexpr int TEXT_COLS = 80;

// Mode 3 (80 x 25 colour text): clears the screen to grey on black, makes the whole screen
// the text window, puts the cursor at the top left and loads the default palette. Other
// modes are not text modes of this screen and are ignored.
void text_set_mode(int mode);
void text_set_colour(int colour);      // text colour of later output, 0 to 15
void text_set_background(int colour);  // background of later output and clears, 0 to 15
// Clears the whole screen, or only the text window, to the background colour; the cursor
// goes to the top left of the window.
void text_clear_screen();
void text_clear_window();
// Makes rows row..row2 and columns col..col2 of the screen the text window (clipped to
// the screen) and puts the cursor at its top left.
void text_set_window(int row, int col, int row2, int col2);
// Cursor position inside the window, clipped to it.
void text_set_position(int row, int col);
void text_get_position(int* row, int* col);
// Writes code page 437 text at the cursor: "\n" starts the next line, "\r" goes back to
// the first column; text wraps at the right edge of the window and the window scrolls
// up at its bottom. Other bytes are characters (code page 437 glyphs).
void text_write(const char* text);

struct text_cell {
    uint8_t ch;
    uint8_t attr;
};
// The cell at screen row and column (1-based); a blank cell outside the screen.
text_cell text_cell_at(int row, int col);
