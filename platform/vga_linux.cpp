// vga_linux.cpp -- the VGA card on Linux: emulated screen memory and DAC, shown in an SDL2 window
#include "platform/vga.h"

#include <SDL.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "platform/keyboard.h"
#include "platform/png_file.h"

namespace {

constexpr int MODE_TEXT = 0x03;
constexpr int MODE_13H = 0x13;
constexpr uint32_t PRESENT_INTERVAL_MS = 14;
constexpr uint32_t EVENT_INTERVAL_MS = 2;

uint8_t screen_memory[VGA_SCREEN_BYTES];
int video_mode = MODE_TEXT;
int font_height = 16;

// The window, when there is a display and mode 13h is on.
SDL_Window* window;
SDL_Renderer* renderer;
SDL_Texture* texture;
bool sdl_started;
bool sdl_failed;
bool platform_hooks_set;
uint32_t last_present_ms, last_events_ms;

// Snapshot settings, read once from the environment.
struct SnapshotSettings {
    bool read = false;
    std::string dir;          // VGA_SNAPSHOT_DIR; empty = no snapshots
    bool on_change = false;   // VGA_SNAPSHOT has "change"
    bool on_leave = false;    // "leave": the last picture when mode 13h is left
    bool on_exit = false;     // "exit": the picture when the program ends still in mode 13h
    bool on_key = false;      // "key": F12 in the window
    long max_count = 10000;   // VGA_SNAPSHOT_MAX
};
SnapshotSettings snap;
long snapshot_count;
bool have_last_snapshot;
uint8_t last_snapshot_screen[VGA_SCREEN_BYTES];
uint8_t last_snapshot_dac[768];

uint32_t now_ms() {
    using namespace std::chrono;
    return static_cast<uint32_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void read_snapshot_settings() {
    if (snap.read) return;
    snap.read = true;
    const char* dir = std::getenv("VGA_SNAPSHOT_DIR");
    if (!dir || !*dir) return;
    snap.dir = dir;
    const char* when = std::getenv("VGA_SNAPSHOT");
    std::string triggers = (when && *when) ? when : "leave,key";
    snap.on_change = triggers.find("change") != std::string::npos;
    snap.on_leave = triggers.find("leave") != std::string::npos;
    snap.on_exit = triggers.find("exit") != std::string::npos;
    snap.on_key = triggers.find("key") != std::string::npos;
    if (const char* max = std::getenv("VGA_SNAPSHOT_MAX")) {
        char* end = nullptr;
        long n = std::strtol(max, &end, 10);
        if (end != max && n >= 0) snap.max_count = n;
    }
    mkdir(snap.dir.c_str(), 0777);  // an existing folder is fine
}

void write_snapshot() {
    read_snapshot_settings();
    if (snap.dir.empty() || snapshot_count >= snap.max_count) return;
    char path[4096];
    std::snprintf(path, sizeof path, "%s/snap_%05ld.png", snap.dir.c_str(), snapshot_count + 1);
    // Written under a temporary name and renamed, so a reader never sees half a file.
    char temporary[4096 + 8];
    std::snprintf(temporary, sizeof temporary, "%s.tmp", path);
    if (!vga_write_png(temporary) || std::rename(temporary, path) != 0) {
        std::remove(temporary);
        std::fprintf(stderr, "vga: cannot write snapshot %s\n", path);
        snap.max_count = snapshot_count;  // one note, not one per frame
        return;
    }
    snapshot_count++;
    std::memcpy(last_snapshot_screen, screen_memory, sizeof screen_memory);
    std::memcpy(last_snapshot_dac, vga_dac(), sizeof last_snapshot_dac);
    have_last_snapshot = true;
}

bool picture_changed_since_snapshot() {
    return !have_last_snapshot ||
           std::memcmp(last_snapshot_screen, screen_memory, sizeof screen_memory) != 0 ||
           std::memcmp(last_snapshot_dac, vga_dac(), sizeof last_snapshot_dac) != 0;
}

uint8_t dac_to_8bit(uint8_t v) { return static_cast<uint8_t>((v << 2) | (v >> 4)); }

// No display to open a window on: headless, with SDL's dummy driver.
bool display_absent() {
    const char* driver = std::getenv("SDL_VIDEODRIVER");
    if (driver && *driver) return std::strcmp(driver, "dummy") == 0 || std::strcmp(driver, "offscreen") == 0;
    const char* x = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return !(x && *x) && !(wayland && *wayland);
}

// The SDL video driver for the display at hand.
const char* display_driver() {
    const char* driver = std::getenv("SDL_VIDEODRIVER");
    if (driver && *driver) return driver;
    if (display_absent()) return "dummy";
    const char* x = std::getenv("DISPLAY");
    return (x && *x) ? "x11" : "wayland";
}

void close_window() {
    if (texture) SDL_DestroyTexture(texture);
    if (renderer) SDL_DestroyRenderer(renderer);
    if (window) SDL_DestroyWindow(window);
    texture = nullptr;
    renderer = nullptr;
    window = nullptr;
    kbd_set_window(false);
}

void open_window() {
    if (window || sdl_failed) return;
    if (!sdl_started) {
        // A display is named: its own driver, never a silent fall-back to an invisible
        // off-screen window.
        SDL_SetHint(SDL_HINT_VIDEODRIVER, display_driver());
        if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
            if (!display_absent()) std::fprintf(stderr, "vga: no window (%s)\n", SDL_GetError());
            sdl_failed = true;
            return;
        }
        sdl_started = true;
    }
    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "nearest");
    window = SDL_CreateWindow("VGA 320x200", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, 960,
                              720, SDL_WINDOW_RESIZABLE);
    // The software renderer: a 320 x 200 picture needs no GPU, and it starts fast and the
    // same everywhere (X servers without GL included).
    if (window) renderer = SDL_CreateRenderer(window, -1, SDL_RENDERER_SOFTWARE);
    if (renderer) {
        // Square-pixel 4:3 picture in a window of any shape, black bars around it.
        SDL_RenderSetLogicalSize(renderer, 640, 480);
        texture = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ARGB8888,
                                    SDL_TEXTUREACCESS_STREAMING, VGA_WIDTH, VGA_HEIGHT);
    }
    if (!texture) {
        if (!display_absent()) std::fprintf(stderr, "vga: no window (%s)\n", SDL_GetError());
        close_window();
        sdl_failed = true;
        return;
    }
    SDL_StartTextInput();
    last_present_ms = 0;
    // A window of the dummy driver cannot be typed into.
    kbd_set_window(!display_absent());
}

void present() {
    if (!texture) return;
    void* pixels = nullptr;
    int pitch = 0;
    if (SDL_LockTexture(texture, nullptr, &pixels, &pitch) != 0) return;
    const uint8_t* dac = vga_dac();
    uint32_t colour[256];
    for (int i = 0; i < 256; i++) {
        colour[i] = 0xFF000000u | uint32_t(dac_to_8bit(dac[3 * i])) << 16 |
                    uint32_t(dac_to_8bit(dac[3 * i + 1])) << 8 | dac_to_8bit(dac[3 * i + 2]);
    }
    for (int y = 0; y < VGA_HEIGHT; y++) {
        auto* row = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(pixels) + y * pitch);
        const uint8_t* src = screen_memory + y * VGA_WIDTH;
        for (int x = 0; x < VGA_WIDTH; x++) row[x] = colour[src[x]];
    }
    SDL_UnlockTexture(texture);
    SDL_SetRenderDrawColor(renderer, 0, 0, 0, 255);
    SDL_RenderClear(renderer);
    SDL_RenderCopy(renderer, texture, nullptr, nullptr);
    SDL_RenderPresent(renderer);
    last_present_ms = now_ms();
}

// Keys that produce no text: the control characters the DOS keyboard gives for them.
int control_key(SDL_Keycode key) {
    switch (key) {
        case SDLK_RETURN:
        case SDLK_KP_ENTER: return 13;
        case SDLK_ESCAPE: return 27;
        case SDLK_BACKSPACE: return 8;
        case SDLK_TAB: return 9;
        default: return -1;
    }
}

void take_events() {
    SDL_Event event;
    while (SDL_PollEvent(&event)) {
        switch (event.type) {
            case SDL_QUIT:
                // Closing the window ends the program through the exit routines.
                std::exit(0);
            case SDL_TEXTINPUT:
                for (const char* p = event.text.text; *p; p++) {
                    if (static_cast<unsigned char>(*p) < 0x80) kbd_push(*p);
                }
                break;
            case SDL_KEYDOWN:
                if (event.key.keysym.sym == SDLK_F12) {
                    if (snap.on_key) write_snapshot();
                } else if (int k = control_key(event.key.keysym.sym); k >= 0) {
                    kbd_push(k);
                }
                break;
            case SDL_WINDOWEVENT:
                if (event.window.event == SDL_WINDOWEVENT_EXPOSED ||
                    event.window.event == SDL_WINDOWEVENT_SIZE_CHANGED) {
                    last_present_ms = 0;
                }
                break;
            default: break;
        }
    }
}

void at_exit() {
    if (video_mode == MODE_13H && snap.on_exit) write_snapshot();
    // The window and SDL go with the process: tearing SDL down here would unload the
    // X11 and D-Bus libraries with their own allocations still in place.
}

void set_hooks() {
    if (platform_hooks_set) return;
    platform_hooks_set = true;
    read_snapshot_settings();
    kbd_set_pump(vga_service);
    // Normal exits only: on a fatal signal the window goes with the X connection, and SDL
    // and libpng must not be entered from a signal handler.
    std::atexit(at_exit);
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
}

}  // namespace

uint8_t* vga_screen() { return screen_memory; }

void bios_set_mode(int mode) {
    mode &= 0x7F;
    set_hooks();
    if (video_mode == MODE_13H && mode != MODE_13H && snap.on_leave) write_snapshot();
    video_mode = mode;
    vga_dac_reset();
    if (mode == MODE_13H) {
        std::memset(screen_memory, 0, sizeof screen_memory);
        font_height = 8;
        have_last_snapshot = false;
        open_window();
        vga_service();
    } else {
        font_height = 16;
        close_window();
    }
}

int bios_get_mode() { return video_mode; }

int bios_font_height() { return font_height; }

void bios_load_font8() { font_height = 8; }

bool vga_write_png(const char* path) {
    static uint8_t rgb[VGA_HEIGHT * VGA_WIDTH * 3];
    for (int i = 0; i < VGA_HEIGHT * VGA_WIDTH; i++) {
        const uint8_t* c = vga_dac() + 3 * screen_memory[i];
        for (int k = 0; k < 3; k++) rgb[3 * i + k] = dac_to_8bit(c[k]);
    }
    return png_write_file(path, VGA_WIDTH, VGA_HEIGHT, rgb);
}

void vga_service() {
    if (video_mode != MODE_13H) return;
    if (snap.on_change && picture_changed_since_snapshot()) write_snapshot();
    if (!window) return;
    uint32_t t = now_ms();
    if (t - last_events_ms >= EVENT_INTERVAL_MS) {
        last_events_ms = t;
        take_events();
    }
    if (window && t - last_present_ms >= PRESENT_INTERVAL_MS) present();
}
