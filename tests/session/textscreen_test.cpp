// textscreen_test.cpp -- the text screen's cells: wrapping, scrolling and clearing in a window, colours, the log
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/textscreen.h"

namespace {

// The characters of `count` cells of one row.
std::string row_text(int row, int col, int count) {
    std::string s;
    for (int c = col; c < col + count; c++) s += static_cast<char>(text_cell_at(row, c).ch);
    return s;
}

struct Expect {
    int row, col;
    const char* text;
};

// Window corners and expected cells are screen coordinates counted from 1, and only the cursor is
// read back relative to the window.
struct WriteCase {
    const char* name;
    int top, left, bottom, right;  // the window
    std::vector<const char*> writes;
    std::vector<Expect> cells;
    int cursor_row, cursor_col;  // inside the window
};

TEST(TextScreen, WritesWrapAndScrollInsideTheWindow) {
    // In the six-column window 3..8, "abcdefgh" puts abcdef on row 3 and gh on row 4, leaving the
    // cursor at window row 2, column 3. In the three-by-two window, abc and def fill it, so gh
    // scrolls abc away.
    const WriteCase cases[] = {
        {"newline", 1, 1, 25, 80, {"ab\ncd"}, {{1, 1, "ab "}, {2, 1, "cd "}}, 2, 3},
        {"wrap at the window's right edge", 3, 3, 5, 8, {"abcdefgh"}, {{3, 3, "abcdef"}, {4, 3, "gh    "}}, 2, 3},
        {"a full line wraps at once", 3, 3, 5, 8, {"abcdef"}, {{3, 3, "abcdef"}, {4, 3, "      "}}, 2, 1},
        {"scroll at the bottom", 3, 3, 5, 8, {"1\n2\n3\n4"}, {{3, 3, "2     "}, {4, 3, "3     "}, {5, 3, "4     "}}, 3, 2},
        {"wrap then scroll", 3, 3, 4, 5, {"abcdefgh"}, {{3, 3, "def"}, {4, 3, "gh "}}, 2, 3},
        {"carriage return", 1, 1, 25, 80, {"abc\rX"}, {{1, 1, "Xbc"}}, 1, 2},
        {"writes continue at the cursor", 10, 10, 12, 14, {"ab", "cd", "efg"}, {{10, 10, "abcde"}, {11, 10, "fg   "}}, 2, 3},
        {"empty string", 10, 10, 12, 14, {""}, {{10, 10, "     "}}, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Mode 3 resets the window to the whole screen and the colours to grey on black, so no
        // case inherits the last one's state.
        text_set_mode(3);
        // Marks outside the window must survive its scrolling.
        text_set_position(c.top > 1 ? c.top - 1 : 25, c.left);
        text_write("@");
        text_set_window(c.top, c.left, c.bottom, c.right);
        for (const char* w : c.writes) text_write(w);
        for (const auto& e : c.cells) EXPECT_EQ(row_text(e.row, e.col, static_cast<int>(std::string(e.text).size())), e.text);
        int row = 0, col = 0;
        text_get_position(&row, &col);
        EXPECT_EQ(row, c.cursor_row);
        EXPECT_EQ(col, c.cursor_col);
        EXPECT_EQ(text_cell_at(c.top > 1 ? c.top - 1 : 25, c.left).ch, '@');
    }
}

TEST(TextScreen, ScrollingMovesOnlyTheWindowAndBlanksInTheCurrentColours) {
    text_set_mode(3);
    for (int r = 1; r <= 25; r++) {
        text_set_position(r, 1);
        // A full last row would wrap and scroll the whole screen.
        text_write(std::string(r == 25 ? 79 : 80, static_cast<char>('A' + r - 1)).c_str());
    }
    text_set_window(5, 10, 7, 20);
    text_set_background(1);
    text_set_colour(14);
    // Row 3 of the window is screen row 7, its bottom row, so the newline scrolls rows 5 to 7 up
    // one and blanks row 7 between columns 10 and 20.
    text_set_position(3, 1);
    text_write("\n");
    EXPECT_EQ(row_text(4, 9, 13), std::string(13, 'D'));
    EXPECT_EQ(row_text(5, 9, 13), "E" + std::string(11, 'F') + "E");
    EXPECT_EQ(row_text(6, 9, 13), "F" + std::string(11, 'G') + "F");
    EXPECT_EQ(row_text(7, 9, 13), "G" + std::string(11, ' ') + "G");
    EXPECT_EQ(row_text(8, 9, 13), std::string(13, 'H'));
    // The blank row takes the current colours, background 1 and colour 14 giving 0x1E, while
    // column 9 outside the window keeps 0x07.
    EXPECT_EQ(text_cell_at(7, 10).attr, 0x1E);
    EXPECT_EQ(text_cell_at(7, 9).attr, 0x07);
}

TEST(TextScreen, ClearsAndColours) {
    text_set_mode(3);
    EXPECT_EQ(text_cell_at(1, 1).attr, 0x07);
    text_write("x");
    text_set_window(3, 3, 4, 6);
    text_set_background(1);
    text_set_colour(14);
    text_write("ab");
    EXPECT_EQ(text_cell_at(3, 3).ch, 'a');
    EXPECT_EQ(text_cell_at(3, 3).attr, 0x1E);
    text_set_background(2);
    // Only the background changes, so 2 and the kept colour 14 make 0x2E.
    text_clear_window();
    for (int r = 3; r <= 4; r++)
        for (int c = 3; c <= 6; c++) EXPECT_EQ(text_cell_at(r, c).attr, 0x2E) << r << "," << c;
    EXPECT_EQ(text_cell_at(3, 3).ch, ' ');
    EXPECT_EQ(text_cell_at(2, 3).attr, 0x07);  // outside the window
    EXPECT_EQ(text_cell_at(1, 1).ch, 'x');
    text_set_colour(15);
    text_set_background(0);
    // The clear reaches cell 25,80 even though the window from 3,3 to 4,6 is still set.
    text_clear_screen();
    EXPECT_EQ(text_cell_at(1, 1).ch, ' ');
    EXPECT_EQ(text_cell_at(25, 80).attr, 0x0F);
    int row = 0, col = 0;
    text_get_position(&row, &col);
    EXPECT_EQ(row, 1);
    EXPECT_EQ(col, 1);
    // Mode 3 ends the window and restores grey on black.
    text_set_mode(3);
    text_set_position(25, 80);
    text_get_position(&row, &col);
    EXPECT_EQ(row, 25);
    EXPECT_EQ(col, 80);
    EXPECT_EQ(text_cell_at(3, 3).attr, 0x07);
}

TEST(TextScreen, PositionsAndWindowsAreClippedToTheScreen) {
    text_set_mode(3);
    // Out-of-range corners clip to the full screen, and the position clips to 25,80.
    text_set_window(0, -5, 99, 200);
    text_set_position(30, 100);
    int row = 0, col = 0;
    text_get_position(&row, &col);
    EXPECT_EQ(row, 25);
    EXPECT_EQ(col, 80);
    text_write("z");  // the bottom right cell; the screen scrolls
    EXPECT_EQ(text_cell_at(24, 80).ch, 'z');
    // Cells off the screen read as blanks.
    EXPECT_EQ(text_cell_at(0, 0).ch, ' ');
    EXPECT_EQ(text_cell_at(26, 1).ch, ' ');
    // The reversed corners leave one cell at 10,10. Each character fills it, wraps and scrolls it
    // blank, and its neighbours stay empty.
    text_set_window(10, 10, 5, 5);  // reversed: one cell, where every character scrolls away
    text_write("ab");
    text_get_position(&row, &col);
    EXPECT_EQ(std::make_pair(row, col), std::make_pair(1, 1));
    EXPECT_EQ(text_cell_at(10, 11).ch, ' ');
    EXPECT_EQ(text_cell_at(11, 10).ch, ' ');
}

// Written output is the log when standard output is not a terminal (as under ctest).
TEST(TextScreenLog, HoldsTheTextWrittenAtTheCursorAsLines) {
    text_set_mode(3);
    testing::internal::CaptureStdout();
    text_set_position(2, 2);
    text_write("\xC9\xCD\xCD\xBB");  // a frame, placed cell by cell: a picture, not text
    text_set_position(3, 3);
    text_write("Placed note");
    text_set_window(5, 5, 9, 10);
    // The window is six wide, so abcdef wraps before gh. Bytes 0x9C and 0x1B are shown as glyphs
    // rather than control codes, and the log holds them as the characters in the expected text.
    text_write("abcdefgh\n\x9C\x1B!");
    text_clear_window();
    text_write("next");
    text_write("");
    text_set_mode(3);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(log, "Placed note\nabcdef\ngh\n£←!\nnext\n");
}

}  // namespace
