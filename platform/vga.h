// vga.h -- the VGA card: mode 13h screen memory, DAC ports, retrace bit, BIOS video services
#pragma once
#include <cstdint>

// Screen memory of mode 13h (physical 0xA0000): 200 rows of 320 palette indices,
// row 0 at the top. The block always exists, also in text mode and headless.
constexpr int VGA_WIDTH = 320;
constexpr int VGA_HEIGHT = 200;
constexpr int VGA_SCREEN_BYTES = VGA_WIDTH * VGA_HEIGHT;
uint8_t* vga_screen();

// I/O ports of the VGA that the programs touch:
//   3C7h  DAC read index (write)           3C8h  DAC write index (write; read gives it back)
//   3C9h  DAC data: red, green, blue, 6 bits each, index steps after blue
//   3DAh  input status 1 (read): bit 3 (8) is set during the vertical retrace, ~70 Hz
// Writes to other ports are ignored and reads of them give 0xFF.
constexpr unsigned VGA_DAC_READ_INDEX = 0x3C7;
constexpr unsigned VGA_DAC_WRITE_INDEX = 0x3C8;
constexpr unsigned VGA_DAC_DATA = 0x3C9;
constexpr unsigned VGA_INPUT_STATUS = 0x3DA;
constexpr unsigned VGA_RETRACE_BIT = 0x08;
void outp(unsigned port, unsigned value);
unsigned inp(unsigned port);

// BIOS video services, interrupt 10h.
void bios_set_mode(int mode);       // AH=00h: 3 (80x25 text) or 0x13 (320x200x256)
int bios_get_mode();                // AH=0Fh: the mode byte
int bios_font_height();             // AX=1130h BH=0: CX, scan lines of the current font
void bios_load_font8();             // AX=1112h BL=0: ROM 8x8 font, 50 text rows on a VGA

// The 16 colours the BIOS loads into DAC entries 0 to 15 (6-bit red, green, blue): the
// text colours, and the first colours of mode 13h.
constexpr uint8_t VGA_DEFAULT_COLOURS[16][3] = {
    {0, 0, 0},    {0, 0, 42},   {0, 42, 0},   {0, 42, 42},  {42, 0, 0},   {42, 0, 42},
    {42, 21, 0},  {42, 42, 42}, {21, 21, 21}, {21, 21, 63}, {21, 63, 21}, {21, 63, 63},
    {63, 21, 21}, {63, 21, 63}, {63, 63, 21}, {63, 63, 63}};

// For tests and tools: the DAC as 256 x (red, green, blue), 6-bit values.
void vga_read_dac(uint8_t rgb[768]);
// The DAC as it stands (768 bytes), for the screens that show it; the BIOS default
// palette until a program changes it.
const uint8_t* vga_dac();
// The BIOS default palette back in the DAC, as every mode set does (also text mode 3).
void vga_dac_reset();
// Writes what the screen shows (screen memory through the DAC, 320 x 200 RGB, each
// 6-bit value v as (v << 2) | (v >> 4)) as a PNG file. False when it cannot be written.
bool vga_write_png(const char* path);
// Shows the screen in the window now (when one is open), takes the window's events and
// writes a snapshot if the snapshot settings ask for one. The keyboard pump calls this.
void vga_service();
