// vga_dac_linux.cpp -- the VGA ports: the DAC behind 3C7h/3C8h/3C9h and the retrace bit of 3DAh
//
// Kept apart from the window so that the text screen, which shows palette changes of
// its colours too, shares this one DAC without pulling SDL into its programs.
#include <chrono>
#include <cstring>

#include "platform/keyboard.h"
#include "platform/vga.h"

namespace {

constexpr long RETRACE_PERIOD_US = 14286;  // 70 Hz
constexpr long RETRACE_LENGTH_US = 1000;

uint8_t dac[768];
unsigned dac_write_index, dac_write_component;
unsigned dac_read_index, dac_read_component;
bool dac_reading;  // which index was set last: 3C7h (read) or 3C8h (write)
bool dac_loaded;   // the BIOS palette is in, as after power-on

long now_us() {
    using namespace std::chrono;
    return static_cast<long>(
        duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

// The BIOS default 256-colour palette of mode 13h: 16 EGA colours, 16 greys, then nine
// ramps of 24 hues (three intensities, three saturations), the last 8 entries black.
void load_default_palette() {
    dac_loaded = true;
    static const uint8_t grey[16] = {0, 5, 8, 11, 14, 17, 20, 24, 28, 32, 36, 40, 45, 50, 56, 63};
    static const uint8_t ramps[9][2] = {{63, 0},  {63, 31}, {63, 45}, {28, 0}, {28, 14},
                                        {28, 20}, {16, 0},  {16, 8},  {16, 11}};
    std::memset(dac, 0, sizeof dac);
    std::memcpy(dac, VGA_DEFAULT_COLOURS, sizeof VGA_DEFAULT_COLOURS);
    for (int i = 0; i < 16; i++) dac[48 + 3 * i] = dac[49 + 3 * i] = dac[50 + 3 * i] = grey[i];
    int entry = 32;
    for (const auto& ramp : ramps) {
        const int hi = ramp[0], lo = ramp[1];
        int level[5];
        for (int s = 0; s < 5; s++) level[s] = lo + (hi - lo) * s / 4;
        // Blue, magenta, red, yellow, green, cyan and back: one component moves per leg.
        int rgb[3] = {0, 0, 4};  // steps into level[]
        static const int leg_component[6] = {0, 2, 1, 0, 2, 1};
        static const int leg_direction[6] = {+1, -1, +1, -1, +1, -1};
        for (int leg = 0; leg < 6; leg++) {
            for (int step = 0; step < 4; step++) {
                for (int c = 0; c < 3; c++) dac[3 * entry + c] = static_cast<uint8_t>(level[rgb[c]]);
                entry++;
                rgb[leg_component[leg]] += leg_direction[leg];
            }
        }
    }
}

}  // namespace

void outp(unsigned port, unsigned value) {
    if (!dac_loaded) load_default_palette();
    value &= 0xFF;
    switch (port) {
        case VGA_DAC_READ_INDEX:
            dac_read_index = value;
            dac_read_component = 0;
            dac_reading = true;
            break;
        case VGA_DAC_WRITE_INDEX:
            dac_write_index = value;
            dac_write_component = 0;
            dac_reading = false;
            break;
        case VGA_DAC_DATA:
            dac[3 * dac_write_index + dac_write_component] = static_cast<uint8_t>(value & 0x3F);
            if (++dac_write_component == 3) {
                dac_write_component = 0;
                dac_write_index = (dac_write_index + 1) & 0xFF;
            }
            break;
        default: break;
    }
}

unsigned inp(unsigned port) {
    if (!dac_loaded) load_default_palette();
    switch (port) {
        case VGA_DAC_READ_INDEX: return dac_reading ? 0x00 : 0x03;
        case VGA_DAC_WRITE_INDEX: return dac_write_index;
        case VGA_DAC_DATA: {
            unsigned v = dac[3 * dac_read_index + dac_read_component];
            if (++dac_read_component == 3) {
                dac_read_component = 0;
                dac_read_index = (dac_read_index + 1) & 0xFF;
            }
            return v;
        }
        case VGA_INPUT_STATUS: {
            static long last_service_ms;
            if (long t = now_us() / 1000; t != last_service_ms) {
                last_service_ms = t;
                kbd_service();  // programs waiting for the retrace keep the window alive
            }
            bool retrace = now_us() % RETRACE_PERIOD_US < RETRACE_LENGTH_US;
            return retrace ? (VGA_RETRACE_BIT | 0x01) : 0x00;
        }
        default: return 0xFF;
    }
}

void vga_dac_reset() {
    load_default_palette();
    dac_write_index = dac_read_index = 0;
    dac_write_component = dac_read_component = 0;
}

const uint8_t* vga_dac() {
    if (!dac_loaded) load_default_palette();
    return dac;
}

void vga_read_dac(uint8_t rgb[768]) { std::memcpy(rgb, vga_dac(), sizeof dac); }
