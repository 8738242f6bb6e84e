// console_test.cpp -- code page 437 glyphs as UTF-8
#include <gtest/gtest.h>

#include <string>

#include "platform/console.h"

// ASCII bytes pass through unchanged, and 0xFF becomes the no-break space, two bytes C2 A0. Four
// bytes hold the longest glyph, a three-byte sequence such as a box-drawing character.
TEST(Console, CodePage437BytesBecomeTheirGlyphs) {
    struct Row { unsigned char byte; const char* utf8; } rows[] = {
        {'A', "A"}, {'\n', "\n"}, {0x80, "Ç"}, {0x9C, "£"}, {0xB0, "░"}, {0xBA, "║"},
        {0xBB, "╗"}, {0xBC, "╝"}, {0xC8, "╚"}, {0xC9, "╔"}, {0xCD, "═"}, {0xE1, "ß"},
        {0xFE, "■"}, {0xFF, "\xC2\xA0"},
    };
    for (const Row& r : rows) {
        char out[4];
        size_t n = cp437_to_utf8(r.byte, out);
        EXPECT_EQ(std::string(out, n), r.utf8) << int(r.byte);
    }
}

TEST(Console, WriteConvertsWholeText) {
    testing::internal::CaptureStdout();
    // \376 is byte 0xFE, which must come out as the square glyph.
    con_printf("\n  \376 %d File(s) To Process.\n", 3);
    // Output may be buffered, so it is flushed before the capture is read.
    con_flush();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n  ■ 3 File(s) To Process.\n");
}
