// soundkit_linux.cpp -- the sound-driver kit over SDL2 audio, a timer thread and the mixer
#include "platform/soundkit.h"

#include <SDL.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/soundmix.h"

namespace {

constexpr std::array<const char*, 20> kErrorTexts = {
    "Error Code Does Not Indicate An Error",
    "Specified Driver Is Not Loaded",
    "Specified Pointer Is NULL",
    "Detection System Is Already Initialized",
    "File Open Failure",
    "Memory Allocation Failure",
    "Invalid Driver ID",
    "Driver Not Found",
    "Detection System Failed To Find Hardware",
    "Driver Already Loaded Using Specified Handle",
    "Invalid Handle",
    "No Handles Available",
    "Hardware Already Paused",
    "Hardware Not Paused",
    "Data Is Not Valid",
    "KRO*.386 File Open Failure",
    "Incorrect Port",
    "Incorrect IRQ",
    "Incorrect DMA",
    "Incorrect DMA/IRQ",
};

// First bytes of our two driver files.
constexpr const char* kDetectFile = "krodet.386";
constexpr const char* kDetectMagic = "KRO386 DET ";
constexpr const char* kDriversFile = "krodrv.386";
constexpr const char* kDriversMagic = "KRO386 DRV ";

constexpr uint32_t kDriverHandle = 1;  // one digital driver at a time
constexpr uint16_t kDeviceFrames = 512;  // frames per host audio callback

// ---- kit files ---------------------------------------------------------------

std::string program_directory() {
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return "";
    path[n] = 0;
    char* slash = std::strrchr(path, '/');
    if (!slash) return "";
    slash[1] = 0;
    return path;
}

// True when `directory` holds `name` beginning with `magic`.
bool kit_file_in(const std::string& directory, const char* name, const char* magic) {
    std::string path = directory;
    if (!path.empty() && path.back() != '/' && path.back() != '\\' && path.back() != ':') path += '/';
    path += name;
    FILE* f = dos_fopen(path.c_str(), "rb");
    if (!f) return false;
    char head[16] = {};
    size_t want = std::strlen(magic);
    size_t got = std::fread(head, 1, want, f);
    std::fclose(f);
    return got == want && std::memcmp(head, magic, want) == 0;
}

// The kit's files are looked for in the directory the program names, then beside the
// program's real file (a program started through a symbolic link names the link's
// folder), then in the installed data folder, found from the program's folder so that
// an install keeps working when it is moved.
bool kit_file_ok(const char* directory, const char* name, const char* magic) {
    if (directory && *directory && kit_file_in(directory, name, magic)) return true;
    std::string own = program_directory();
    if (own.empty()) return false;
    return kit_file_in(own, name, magic) || kit_file_in(own + KIT_DATA_FROM_BIN, name, magic);
}

// ---- host device ---------------------------------------------------------------

// SOUNDKIT_BITS=8 makes the device an 8-bit one, for trying 8-bit output.
uint16_t device_width() {
    const char* bits = std::getenv("SOUNDKIT_BITS");
    return bits && std::strcmp(bits, "8") == 0 ? 8 : 16;
}

SDL_AudioDeviceID open_device(uint32_t rate, uint16_t width, SDL_AudioCallback callback) {
    SDL_AudioSpec want{};
    want.freq = int(rate);
    want.format = width == 8 ? AUDIO_U8 : AUDIO_S16SYS;
    want.channels = 2;
    want.samples = kDeviceFrames;
    want.callback = callback;
    SDL_AudioSpec have{};
    return SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);  // SDL converts if it must
}

// Sends standard error to /dev/null while it lives.
struct QuietStderr {
    int saved;
    QuietStderr() {
        std::fflush(stderr);
        saved = dup(STDERR_FILENO);
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, STDERR_FILENO);
            close(null);
        }
    }
    ~QuietStderr() {
        std::fflush(stderr);
        if (saved >= 0) {
            dup2(saved, STDERR_FILENO);
            close(saved);
        }
    }
};

// ---- state -------------------------------------------------------------------------

// Guards the mixer, the mixed-ahead ring and the driver; taken by the audio thread,
// the timer thread and the program's calls. Never held while waiting for a thread.
std::mutex kit_lock;
// Held while an event routine runs, so a removed event is never called afterwards.
std::mutex timer_lock;
// Locks of the kit this thread holds (the exit routine must not wait for them).
thread_local int locks_held = 0;

template <std::mutex& M>
struct Guard {
    std::lock_guard<std::mutex> guard{M};
    Guard() { ++locks_held; }
    ~Guard() { --locks_held; }
};
using KitGuard = Guard<kit_lock>;
using TimerGuard = Guard<timer_lock>;

bool detect_active = false;
bool detect_audio = false;    // detection holds the SDL audio subsystem
bool device_found = false;
kit_capabilities found{};

bool digital_started = false;

struct Driver {
    bool running;
    SDL_AudioDeviceID device;  // open, or kept paused after an end without close
    uint16_t width;
    uint32_t rate;
    std::vector<int16_t>* ring;  // stereo frames mixed ahead by the timer service
    size_t ring_frames;          // capacity
    size_t ring_read;
    size_t ring_fill;
    size_t ahead;                // fill the timer service keeps
};
Driver drv{};

// ---- mixing --------------------------------------------------------------------------

void ring_write(size_t frames) {
    std::vector<int16_t>& ring = *drv.ring;
    size_t at = (drv.ring_read + drv.ring_fill) % drv.ring_frames;
    while (frames > 0) {
        size_t n = std::min(frames, drv.ring_frames - at);
        mix_render(&ring[2 * at], int(n));
        drv.ring_fill += n;
        frames -= n;
        at = (at + n) % drv.ring_frames;
    }
}

size_t ring_take(int16_t* out, size_t frames) {
    std::vector<int16_t>& ring = *drv.ring;
    size_t taken = 0;
    while (taken < frames && drv.ring_fill > 0) {
        size_t n = std::min({frames - taken, drv.ring_fill, drv.ring_frames - drv.ring_read});
        std::memcpy(out + 2 * taken, &ring[2 * drv.ring_read], n * 2 * sizeof(int16_t));
        drv.ring_read = (drv.ring_read + n) % drv.ring_frames;
        drv.ring_fill -= n;
        taken += n;
    }
    return taken;
}

// The driver's timer service: mixes ahead so the device always finds frames ready.
void driver_timer_service() {
    KitGuard g;
    if (!drv.running || !drv.ring) return;
    if (drv.ring_fill < drv.ahead) ring_write(drv.ahead - drv.ring_fill);
}

// Host audio thread: mixed-ahead frames first, then whatever the timer has not made yet.
void audio_callback(void*, Uint8* stream, int len) {
    KitGuard g;
    int16_t frames16[2 * kDeviceFrames];
    size_t bytes_per_frame = drv.width == 8 ? 2 : 4;
    size_t frames = size_t(len) / bytes_per_frame;
    while (frames > 0) {
        size_t n = std::min<size_t>(frames, kDeviceFrames);
        size_t got = (drv.running && drv.ring) ? ring_take(frames16, n) : 0;
        if (got < n) mix_render(frames16 + 2 * got, int(n - got));
        if (drv.width == 8) {
            for (size_t i = 0; i < 2 * n; ++i) stream[i] = Uint8((frames16[i] >> 8) + 128);
            stream += 2 * n;
        } else {
            std::memcpy(stream, frames16, n * 4);
            stream += 4 * n;
        }
        frames -= n;
    }
}

// ---- timer system -----------------------------------------------------------------

using Clock = std::chrono::steady_clock;

struct TimerEvent {
    void (*routine)();
    Clock::duration period;
    Clock::time_point due;
};

constexpr int kTimerEvents = 8;
std::condition_variable* timer_wake = nullptr;  // heap objects: never destroyed at exit
std::thread* timer_thread = nullptr;
bool timer_stopping = false;
std::array<TimerEvent, kTimerEvents> events{};

void timer_loop() {
    std::unique_lock<std::mutex> lock(timer_lock);
    while (!timer_stopping) {
        Clock::time_point next = Clock::now() + std::chrono::milliseconds(100);
        for (TimerEvent& e : events) {
            if (!e.routine) continue;
            Clock::time_point now = Clock::now();
            if (e.due <= now) {
                e.routine();
                e.due += e.period;
                if (e.due < now) e.due = now + e.period;  // fell behind: no burst of calls
            }
            next = std::min(next, e.due);
        }
        timer_wake->wait_until(lock, next);
    }
}

// ---- exit path ------------------------------------------------------------------------

// Runs at program exit: threads and the device must not outlive the program's memory.
// A thread that exits from inside a kit call skips it (it holds a lock the threads
// need). Fatal signals do not come here: the threads and the device end with the
// process, and SDL must not be entered from a signal handler.
void kit_at_exit() {
    if (locks_held) return;
    kit_timer_end(0);
    if (drv.running) kit_driver_end(kDriverHandle, 1, 1);
    if (digital_started) kit_digital_end();
    if (detect_active) kit_detect_end();
}

void watch_exit() {
    static bool registered = false;
    if (!registered) std::atexit(kit_at_exit);
    registered = true;
}

}  // namespace

const char* kit_error_text(int code) {
    if (code < 0 || code >= int(kErrorTexts.size())) return "";
    return kErrorTexts[size_t(code)];
}

// ---- detection -------------------------------------------------------------------------

int kit_detect_start(const char* directory) {
    if (detect_active) return KIT_ERR_DETECT_ACTIVE;
    if (!kit_file_ok(directory, kDetectFile, kDetectMagic)) return KIT_ERR_KIT_FILE;
    watch_exit();
    detect_active = true;
    device_found = false;
    return KIT_OK;
}

int kit_detect_device(kit_capabilities* caps, uint32_t* device_count) {
    if (!detect_active) return KIT_ERR_NOT_LOADED;
    if (!caps || !device_count) return KIT_ERR_NULL_POINTER;
    uint16_t width = device_width();
    SDL_AudioDeviceID dev = 0;
    {
        // Probing a machine without sound makes the host audio libraries complain on
        // standard error; the answer of detection says all the program needs.
        QuietStderr quiet;
        if (!detect_audio && SDL_InitSubSystem(SDL_INIT_AUDIO) == 0) detect_audio = true;
        // A trial open is the only sure sign that the output works.
        if (detect_audio) dev = open_device(22050, width, [](void*, Uint8* s, int n) { std::memset(s, 0, size_t(n)); });
        if (dev) SDL_CloseAudioDevice(dev);
    }
    if (dev == 0) return KIT_ERR_NO_HARDWARE;

    found = kit_capabilities{};
    found.device_id = KIT_DEVICE_HOST;
    found.sample_width = width;
    found.channels = 2;
    found.min_rate = 8000;
    found.max_rate = 48000;
    const char* name = SDL_GetCurrentAudioDriver();
    std::snprintf(found.name, sizeof found.name, "%s", name ? name : "host");
    int count = SDL_GetNumAudioDevices(0);
    *device_count = uint32_t(std::max(count, 1));
    *caps = found;
    device_found = true;
    return KIT_OK;
}

int kit_detect_settings(kit_hardware_settings* settings) {
    if (!detect_active) return KIT_ERR_NOT_LOADED;
    if (!settings) return KIT_ERR_NULL_POINTER;
    if (!device_found) return KIT_ERR_NO_HARDWARE;
    *settings = kit_hardware_settings{};
    settings->device_id = found.device_id;
    settings->sample_width = found.sample_width;
    settings->channels = found.channels;
    std::memcpy(settings->host_driver, found.name, sizeof settings->host_driver);
    return KIT_OK;
}

int kit_detect_end() {
    if (!detect_active) return KIT_ERR_NOT_LOADED;
    if (detect_audio) SDL_QuitSubSystem(SDL_INIT_AUDIO);
    detect_audio = false;
    detect_active = false;
    return KIT_OK;
}

// ---- digital system and driver -----------------------------------------------------------

int kit_digital_start(const char* directory) {
    if (digital_started) return KIT_OK;
    if (!kit_file_ok(directory, kDriversFile, kDriversMagic)) return KIT_ERR_KIT_FILE;
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return KIT_ERR_NO_HARDWARE;
    watch_exit();
    digital_started = true;
    return KIT_OK;
}

int kit_driver_start(uint32_t device_id, uint32_t options, const kit_hardware_settings* hw,
                     kit_driver_settings* settings, uint32_t* driver) {
    if (!digital_started) return KIT_ERR_NOT_LOADED;
    if (!hw || !settings || !driver) return KIT_ERR_NULL_POINTER;
    if (device_id != KIT_DEVICE_HOST || hw->device_id != device_id) return KIT_ERR_INVALID_DRIVER_ID;
    if (drv.running) return KIT_ERR_DRIVER_LOADED;
    if (options != 0 || (hw->sample_width != 8 && hw->sample_width != 16)) return KIT_ERR_BAD_DATA;
    if (settings->output_rate < 8000 || settings->output_rate > 48000) return KIT_ERR_BAD_DATA;
    if (settings->buffer_size < 1024 || settings->buffer_size > 65536) return KIT_ERR_BAD_DATA;

    if (drv.device) {  // kept paused by an earlier end without close
        SDL_CloseAudioDevice(drv.device);
        drv.device = 0;
    }
    uint16_t width = hw->sample_width;
    size_t frame_bytes = width == 8 ? 2 : 4;
    size_t ring_frames = settings->buffer_size / frame_bytes;
    // Mix ahead one device buffer and two timer ticks, never more than the buffer holds.
    size_t tick_frames = settings->output_rate / 60 + 1;
    size_t ahead = std::min(ring_frames, size_t(kDeviceFrames) + 2 * tick_frames);
    {
        KitGuard g;
        if (!drv.ring) drv.ring = new std::vector<int16_t>();
        drv.ring->assign(2 * ring_frames, 0);
        drv.ring_frames = ring_frames;
        drv.ring_read = drv.ring_fill = 0;
        drv.ahead = ahead;
        drv.width = width;
        drv.rate = settings->output_rate;
        mix_reset(width);
    }
    SDL_AudioDeviceID dev = open_device(settings->output_rate, width, audio_callback);
    if (dev == 0) return KIT_ERR_NO_HARDWARE;
    {
        KitGuard g;
        drv.device = dev;
        drv.running = true;
    }
    settings->timer_service = driver_timer_service;
    *driver = kDriverHandle;
    SDL_PauseAudioDevice(dev, 0);
    return KIT_OK;
}

int kit_driver_end(uint32_t driver, uint32_t stop_samples, uint32_t close_device) {
    if (driver != kDriverHandle || !drv.running) return KIT_ERR_INVALID_HANDLE;
    if (stop_samples > 1 || close_device > 1) return KIT_ERR_BAD_DATA;
    if (stop_samples == 0) {
        // Let what is already mixed ahead play out, for at most the buffer's length.
        uint32_t limit = SDL_GetTicks() + uint32_t(drv.ring_frames * 1000 / drv.rate) + 1;
        for (;;) {
            size_t fill;
            {
                KitGuard g;
                fill = drv.ring_fill;
            }
            if (fill == 0 || SDL_TICKS_PASSED(SDL_GetTicks(), limit)) break;
            SDL_Delay(5);
        }
    }
    SDL_AudioDeviceID dev = drv.device;
    if (close_device) SDL_CloseAudioDevice(dev);  // returns once the audio thread is gone
    else SDL_PauseAudioDevice(dev, 1);            // returns once the callback has finished
    KitGuard g;
    mix_stop_all();
    drv.running = false;
    drv.ring_fill = 0;
    drv.device = close_device ? 0 : dev;
    return KIT_OK;
}

int kit_digital_end() {
    if (!digital_started) return KIT_ERR_NOT_LOADED;
    if (drv.running) kit_driver_end(kDriverHandle, 1, 1);
    if (drv.device) {
        SDL_CloseAudioDevice(drv.device);
        drv.device = 0;
    }
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    digital_started = false;
    return KIT_OK;
}

// ---- samples -------------------------------------------------------------------------

int kit_start_sample(uint32_t driver, const kit_sample_request* request, uint16_t* handle) {
    if (driver != kDriverHandle) return KIT_ERR_INVALID_HANDLE;
    KitGuard g;
    if (!drv.running) return KIT_ERR_NOT_LOADED;
    return mix_start(request, handle);
}

int kit_stop_samples(uint32_t driver) {
    if (driver != kDriverHandle) return KIT_ERR_INVALID_HANDLE;
    KitGuard g;
    if (!drv.running) return KIT_ERR_NOT_LOADED;
    mix_stop_all();
    return KIT_OK;
}

// ---- timer -----------------------------------------------------------------------------

int kit_timer_start(uint32_t clock_divisor, uint32_t options) {
    if (clock_divisor == 0 || clock_divisor > 65535 || options != 0) return KIT_ERR_BAD_DATA;
    if (timer_thread) return KIT_OK;
    watch_exit();
    if (!timer_wake) timer_wake = new std::condition_variable();
    {
        TimerGuard g;
        timer_stopping = false;
        events.fill(TimerEvent{});
    }
    timer_thread = new std::thread(timer_loop);
    return KIT_OK;
}

int kit_timer_add_event(uint32_t calls_per_second, void (*routine)(), uint32_t* event) {
    if (!timer_thread) return KIT_ERR_NOT_LOADED;
    if (!routine || !event) return KIT_ERR_NULL_POINTER;
    if (calls_per_second == 0 || calls_per_second > 1000) return KIT_ERR_BAD_DATA;
    TimerGuard g;
    for (size_t i = 0; i < events.size(); ++i) {
        if (events[i].routine) continue;
        events[i].routine = routine;
        events[i].period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / calls_per_second));
        events[i].due = Clock::now();
        *event = uint32_t(i + 1);
        timer_wake->notify_all();
        return KIT_OK;
    }
    return KIT_ERR_NO_HANDLES;
}

int kit_timer_remove_event(uint32_t event) {
    if (!timer_thread) return KIT_ERR_NOT_LOADED;
    TimerGuard g;
    if (event < 1 || event > events.size() || !events[event - 1].routine) return KIT_ERR_INVALID_HANDLE;
    events[event - 1] = TimerEvent{};
    return KIT_OK;
}

int kit_timer_end(uint32_t) {
    if (!timer_thread) return KIT_ERR_NOT_LOADED;
    {
        TimerGuard g;
        timer_stopping = true;
        events.fill(TimerEvent{});
    }
    timer_wake->notify_all();
    timer_thread->join();
    delete timer_thread;
    timer_thread = nullptr;
    return KIT_OK;
}
