// pvs_demo_track.cpp -- the demo animations drawn in code: a race along a road, and a camera pan
#include "tools/pvs_demo_track.h"

#include <cmath>

namespace pvsdemo {

namespace {

// A 320x200 frame; row 100 divides the landscape above from the road below.
constexpr int W = 320;
constexpr int H = 200;
constexpr int HORIZON = 100;

// Palette ranges.
constexpr int SKY = 1;      // 16 blues
constexpr int HILL = 17;    // 16 greens
constexpr int GRASS = 33;   // 8 greens
constexpr int ROAD = 41;    // 4 greys
constexpr int KERB_RED = 45, KERB_WHITE = 46, LINE = 47;
constexpr int CAR = 48;     // 8 car colours
constexpr int BALL = 56;    // 4 yellows
constexpr int TREE = 60;    // 4 browns

// Shifts left two bits and copies the top two bits into the bottom, so 63 becomes 252|3 = 255 and
// 32 becomes 128|2 = 130.
uint8_t level(int v) { return static_cast<uint8_t>((v << 2) | (v >> 4)); }  // 6-bit to 8-bit as shown

void set_colour(pvsenc::Animation& a, int i, int r, int g, int b) { a.palette[i] = {level(r), level(g), level(b)}; }

void make_palette(pvsenc::Animation& a) {
    for (int i = 0; i < 16; i++) set_colour(a, SKY + i, 10 + i, 20 + i * 2, 63 - i);
    for (int i = 0; i < 16; i++) set_colour(a, HILL + i, 5 + i, 20 + i * 2, 8 + i / 2);
    for (int i = 0; i < 8; i++) set_colour(a, GRASS + i, 8 + i * 2, 30 + i * 3, 6 + i);
    for (int i = 0; i < 4; i++) set_colour(a, ROAD + i, 20 + i * 4, 20 + i * 4, 22 + i * 4);
    set_colour(a, KERB_RED, 55, 8, 8);
    set_colour(a, KERB_WHITE, 60, 60, 60);
    set_colour(a, LINE, 63, 56, 20);
    const int car[8][3] = {{50, 5, 5}, {40, 0, 0}, {20, 20, 25}, {5, 5, 10}, {45, 50, 63}, {63, 63, 40}, {30, 0, 0}, {60, 30, 30}};
    for (int i = 0; i < 8; i++) set_colour(a, CAR + i, car[i][0], car[i][1], car[i][2]);
    for (int i = 0; i < 4; i++) set_colour(a, BALL + i, 63, 50 - i * 8, 10 + i * 4);
    for (int i = 0; i < 4; i++) set_colour(a, TREE + i, 25 + i * 5, 15 + i * 4, 5 + i * 2);
}

struct Canvas {
    // One palette index per pixel, row by row, all 0 at the start.
    pvsenc::Bytes px = pvsenc::Bytes(static_cast<size_t>(W) * H, 0);
    void set(int x, int y, int c) {
        // Out-of-frame points are dropped, so sprites may hang off the edges.
        if (x >= 0 && x < W && y >= 0 && y < H) px[static_cast<size_t>(y) * W + x] = static_cast<uint8_t>(c);
    }
};

// Texture of the world, fixed to its columns and rows so that it moves with the camera.
int grain(int wx, int y) {
    // Unsigned arithmetic wraps modulo 2^32, so negative columns hash too; the same world position
    // always gives the same value 0..15.
    uint32_t h = static_cast<uint32_t>(wx) * 374761393u + static_cast<uint32_t>(y) * 668265263u;
    h = (h ^ (h >> 13)) * 1274126177u;
    return static_cast<int>((h ^ (h >> 16)) & 15);
}

// Sky in bands with a grainy edge, hills of rough grass, trees every 37 columns.
void draw_landscape(Canvas& c, int camera) {
    for (int x = 0; x < W; x++) {
        const int wx = x + camera;
        // Sixteen bands of 6.25 rows each; grain above 12 (3 of 16 values) lifts a pixel one band,
        // and the cap keeps row 99 (band 15) inside the sky range.
        for (int y = 0; y < HORIZON; y++) c.set(x, y, SKY + std::min(15, y * 16 / HORIZON + (grain(wx, y) > 12)));
        // Two sines put the hill top between rows 36 and 74, so hills may cover part of the sky.
        const int top = 55 + static_cast<int>(12 * std::sin(wx / 41.0) + 7 * std::sin(wx / 13.0 + 1));
        for (int y = top; y < HORIZON; y++) c.set(x, y, HILL + std::min(15, (y - top) / 4 + grain(wx, y) % 6));
        // Adding 37 before the second modulo keeps the remainder in 0..36 for negative columns; 3
        // of every 37 columns carry a trunk 14 rows tall above the hill.
        if (((wx % 37) + 37) % 37 < 3) {
            for (int y = top - 14; y < top; y++) c.set(x, y, TREE + grain(wx, y) % 4);
        }
    }
}

// Grass and the road in perspective from the horizon down; the road's bands, kerbs and
// centre line move towards the viewer with time t.
void draw_road(Canvas& c, int camera, int t) {
    for (int y = HORIZON; y < H; y++) {
        // Depth falls from 1/4 at row 100 to 1/103 at row 199.
        const double depth = 1.0 / (y - HORIZON + 4);
        // Half-width grows from 8 at the horizon to 8 + 99*3/2 = 156 at the bottom.
        const int half = 8 + (y - HORIZON) * 3 / 2;
        // The road centre moves at a quarter of the camera speed, slower than the landscape.
        const int centre = W / 2 - camera / 4;
        // Band flips between 0 and 1 as 240*depth + t/2 crosses whole numbers; t slides the
        // stripes forward each frame, e.g. at row 100 and t = 0 it is 60, so band 0.
        const int band = static_cast<int>(240 * depth + t * 0.5) % 2;
        for (int x = 0; x < W; x++) {
            const int from_centre = std::abs(x - centre);
            int colour;
            if (from_centre < half) {
                // The centre line is half/24 + 1 pixels either side of the centre, and only in
                // band 0 rows.
                colour = (from_centre < half / 24 + 1 && band == 0) ? LINE : ROAD + band;
            } else if (from_centre < half + half / 8 + 2) {
                colour = band ? KERB_RED : KERB_WHITE;
            } else {
                // (y - 100)/20 reaches 4 at most, so with grain % 3 the index stays within
                // GRASS..GRASS+6.
                colour = GRASS + grain(x + camera, y) % 3 + (y - HORIZON) / 20;
            }
            c.set(x, y, colour);
        }
    }
}

void draw_car(Canvas& c, int left, int top) {
    // A 32x14 sprite where -1 is transparent; later tests overwrite earlier ones, so lamps lie
    // over the body and wheels over both.
    for (int y = 0; y < 14; y++) {
        for (int x = 0; x < 32; x++) {
            int colour = -1;
            if (y < 5 && x >= 8 && x < 24) colour = (x == 8 || x == 23) ? CAR + 2 : CAR + 4;  // cabin and windows
            // Row 5 of the body takes CAR+0, rows 6..10 CAR+1, with a diagonal streak of CAR+7
            // wherever x + y is a multiple of 7.
            if (y >= 5 && y < 11) colour = CAR + ((x + y) % 7 == 0 ? 7 : (y == 5 ? 0 : 1));
            if (y >= 5 && y < 11 && (x == 0 || x == 31)) colour = CAR + 5;  // lamps
            if (y >= 10 && ((x >= 3 && x < 10) || (x >= 22 && x < 29))) colour = CAR + 3;  // wheels
            if (colour >= 0) c.set(left + x, top + y, colour);
        }
    }
}

void draw_ball(Canvas& c, int cx, int cy) {
    for (int y = -6; y <= 6; y++) {
        for (int x = -6; x <= 6; x++) {
            const int d = x * x + y * y;
            // d/10 runs 0..3, stepping through the four ball shades from the middle outwards.
            if (d <= 36) c.set(cx + x, cy + y, BALL + d / 10);
        }
    }
}

}  // namespace

pvsenc::Animation race_track(int frames) {
    pvsenc::Animation a;
    a.width = W;
    a.height = H;
    make_palette(a);
    int camera = 0;
    for (int f = 0; f < frames; f++) {
        // The camera moves 2 px per frame for the first half and then holds; with 10 frames it
        // goes 0, 2, ... 8 and stays at 8.
        if (f < frames / 2) camera = 2 * f;  // a pan, then a still camera
        Canvas c;
        draw_landscape(c, camera);
        draw_road(c, camera, f);
        // The car moves 3 px right per frame, less half the camera, and climbs a row every third
        // frame.
        draw_car(c, 20 + 3 * f - camera / 2, 150 - f / 3);
        draw_ball(c, 300 - 4 * f, 30 + 2 * f);
        a.frames.push_back(std::move(c.px));
    }
    return a;
}

pvsenc::Animation camera_pan(int frames) {
    pvsenc::Animation a;
    a.width = W;
    a.height = H;
    make_palette(a);
    for (int f = 0; f < frames; f++) {
        const int camera = 3 * f;
        Canvas c;
        draw_landscape(c, camera);
        draw_road(c, camera, 0);
        // With the camera at 3f, the car moves 2 px per frame across the screen; t = 0 keeps the
        // road stripes still.
        draw_car(c, 10 + 5 * f - camera, 160);
        a.frames.push_back(std::move(c.px));
    }
    return a;
}

}  // namespace pvsdemo
