// vidorn.cpp -- the PVS viewer: plays every PVS file of a track directory, pass after pass
#include "vidorn/vidorn.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/console.h"
#include "platform/files.h"
#include "platform/keyboard.h"
#include "platform/timer.h"
#include "platform/vga.h"
#include "vidorn/print.h"
#include "vidorn/support.h"
#include "vidorn/vinf.h"

namespace {

constexpr int MODE_TEXT = 3;
constexpr int MODE_GRAPHICS = 19;
constexpr int TEXT_COLOUR = 2;
constexpr int PATH_SIZE = 80;

// Keys 0 .. 9 set it to 0 .. 900 ms in steps of 100, so the start value is the same as key 9.
int d = 900;   // delay after each frame, ms
int hold = 1;  // hold at the end of each file; only bit 0 is toggled
int quit = 0;
char filepath[PATH_SIZE];
char filename[PATH_SIZE];
uint8_t* pvBuffer[MAX_PVS_FILES];
uint32_t pvLength[MAX_PVS_FILES];  // so that no read goes past a file image
uint8_t ScreenBuff1[VGA_SCREEN_BYTES];
// Points at ScreenBuff1, the upright image each frame is copied into before the views are drawn
// from it.
uint8_t* CurrentScrBuf;
uint8_t rgbPalette[768];
int frame = 0;
// frame is not reset per file, only per pass, so after 123 the next pass draws "0  ", whose spaces
// blank the cells still holding 23.
char string[12];
find_t buffer;

// Both texts are 20 characters long, so either one fully overwrites the other.
const char* const hold_on_text = "FILE END HOLD IS ON ";
const char* const hold_off_text = "FILE END HOLD IS OFF";
const char* const last_frame_text = "LAST FRAME OF FILE.";
// Its 19 spaces match the length of last_frame_text; spaces are drawn as background 0, which
// blanks the message.
const char* const last_frame_erase = "                   ";

void usage() {
    con_puts("\nPVS viewer\n\n");
    con_puts("Useage:\n");
    con_puts("VIDORN directory_name\n");
    con_puts("Assumes files to be at ../tracks/directory_name/*.pvs\n");
    con_puts("\n");
    con_puts("Keys:\n");
    con_puts("\n");
    con_puts("0..9   = Playback speed control.\n");
    con_puts("P      = Pause until key press.\n");
    con_puts("H      = Hold at file end toggle.\n");
    con_puts("X      = Exit program.\n");
    con_puts("\n");
}

void draw_text(int x, int y, const char* text) {
    textpr(x, y, VGA_WIDTH, text, vga_screen(), TEXT_COLOUR);
}

// Acts on one key read during playback: -1 for X, 0 otherwise.
int handle_key(int key) {
    if (key >= '0' && key <= '9') {
        // Key '3' gives 300 ms and key '0' no delay at all.
        d = (key - '0') * 100;
    } else if (key == 'P' || key == 'p') {
        // The key that ends the pause is read and not acted on.
        kbd_getch();
    } else if (key == 'H' || key == 'h') {
        hold ^= 1;
        draw_text(0, 2, (hold & 1) ? hold_on_text : hold_off_text);
        dos_delay(1000);
    } else if (key == 'X' || key == 'x') {
        return -1;
    }
    return 0;
}

void show_frame_counter() {
    std::snprintf(string, sizeof string, "%d  ", frame);
    frame++;
    draw_text(6, 0, string);
    // Cell (47, 30) is pixel (282, 180), since cells are 6 pixels each way.
    draw_text(47, 30, string);
}

// The first file's colour table, with entry 0 black, serves every file.
void load_palette(const uint8_t* image, uint32_t length) {
    InitMemDecompressor(image, length);
    GetPVSPalette(rgbPalette, 256, 0);
    // Entry 0 is the background of text and of the cleared screen, so forcing it black keeps those
    // areas black whatever the file's table holds.
    rgbPalette[0] = rgbPalette[1] = rgbPalette[2] = 0;
    SetHardwarePalette(rgbPalette, 256, 0);
    // The decoder is closed again, and display opens each file afresh.
    CleanUpDecompressor();
}

}  // namespace

void copyscreen(const uint8_t* source, int x, int y, int step) {
    uint8_t* out = vga_screen() + y * VGA_WIDTH + x;
    // With step 2 the 140 x 320 region becomes 70 rows of 160 pixels, and with step 4 it becomes
    // 35 rows of 80 pixels; out moves down one screen row per step source rows.
    for (int r = 0; r < VIEW_ROWS; r += step, out += VGA_WIDTH) {
        const uint8_t* row = source + r * VGA_WIDTH;
        for (int c = 0, k = 0; c < VGA_WIDTH; c += step, k++) out[k] = row[c];
    }
}

void movescreen(int x) {
    uint8_t* screen = vga_screen();
    // Rows 40 .. 199 move to 0 .. 159; going downward reads each row before a later step
    // overwrites it.
    for (int row = 40; row < VGA_HEIGHT; row++) {
        std::memcpy(screen + (row - 40) * VGA_WIDTH + x, screen + row * VGA_WIDTH + x, 100);
    }
}

int loadpvs(const char* path, const char* pattern) {
    char name[PATH_SIZE + sizeof buffer.name];
    std::snprintf(name, sizeof name, "%s%s", path, pattern);
    if (dos_findfirst(name, A_NORMAL, &buffer) != 0) {
        con_printf("No files found matching %s\n", pattern);
        std::exit(255);
    }
    int count = 0;
    do {
        if (count == MAX_PVS_FILES) {
            con_printf("Skipped %s: at most %d files are played\n", buffer.name, MAX_PVS_FILES);
            // In a do-while loop, continue still runs dos_findnext, so the search moves on past
            // every skipped file.
            continue;
        }
        con_printf("Loading %s\n", buffer.name);
        std::snprintf(name, sizeof name, "%s%s", path, buffer.name);
        Load(name, &pvBuffer[count], &pvLength[count]);
        count++;
    } while (dos_findnext(&buffer) == 0);
    return count;
}

int display(const uint8_t* image, uint32_t length) {
    InitMemDecompressor(image, length);
    for (;;) {
        if (kbd_hit()) {
            if (handle_key(kbd_getch()) == -1) return -1;
            while (kbd_hit()) kbd_getch();
        }
        GetFrameToBuffer(CurrentScrBuf);
        copyscreen(CurrentScrBuf + VIEW_FIRST_ROW * VGA_WIDTH, 0, 60, 2);
        // The previous small view at rows 160 .. 194 moves up to 120 .. 154 before the new one is
        // drawn at row 160, so earlier frames rise as a trail.
        movescreen(200);
        copyscreen(CurrentScrBuf + VIEW_FIRST_ROW * VGA_WIDTH, 200, 160, 4);
        show_frame_counter();
        dos_delay(d);
        // The frame shown is always the one decoded last time; a 0 means none remains after it.
        if (DecompressFrame() == 0) return 0;
    }
}

int vidorn_main(int argc, char** argv) {
    if (argc < 2) {
        usage();
        return 1;
    }
    // The track directory path is kept in 80 characters, as the file names are.
    if (std::snprintf(filepath, sizeof filepath, "..\\tracks\\%s\\", argv[1]) >=
        static_cast<int>(sizeof filepath)) {
        con_printf("Directory name too long: %s\n", argv[1]);
        return 255;
    }
    std::snprintf(filename, sizeof filename, "*.pvs");
    const int count = loadpvs(filepath, filename);

    SetVideoMode(MODE_GRAPHICS);
    // Only the first file's colour table is loaded; every later file plays with it.
    load_palette(pvBuffer[0], pvLength[0]);
    CurrentScrBuf = ScreenBuff1;
    draw_text(0, 0, "FRAME=");
    draw_text(0, 1, "FILE =");
    draw_text(0, 2, hold_on_text);

    // Every loaded file plays in turn, pass after pass, until X is pressed.
    while (!quit) {
        frame = 0;
        for (int i = 0; i < count; i++) {
            intpr(6, 1, VGA_WIDTH, i, "", vga_screen(), TEXT_COLOUR);
            if (display(pvBuffer[i], pvLength[i]) == -1) {
                quit = 1;
                break;
            }
            draw_text(0, 3, last_frame_text);
            if (hold) kbd_getch();
            draw_text(0, 3, last_frame_erase);
        }
    }
    // Playback leaves the last file's decoder open, so it is closed here; exit ends the program
    // with status 1.
    CleanUpDecompressor();
    SetVideoMode(MODE_TEXT);
    std::exit(1);
}
