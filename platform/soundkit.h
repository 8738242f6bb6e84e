// soundkit.h -- the sound-driver kit: detection, digital driver, timer events, samples
#pragma once
#include <cstdint>

// Every operation answers 0 or one of these codes; kit_error_text gives the text.
constexpr int KIT_OK = 0;
constexpr int KIT_ERR_NOT_LOADED = 1;          // driver or system not started
constexpr int KIT_ERR_NULL_POINTER = 2;
constexpr int KIT_ERR_DETECT_ACTIVE = 3;       // detection already started
constexpr int KIT_ERR_FILE_OPEN = 4;
constexpr int KIT_ERR_MEMORY = 5;
constexpr int KIT_ERR_INVALID_DRIVER_ID = 6;
constexpr int KIT_ERR_DRIVER_NOT_FOUND = 7;
constexpr int KIT_ERR_NO_HARDWARE = 8;         // no output device could be opened
constexpr int KIT_ERR_DRIVER_LOADED = 9;       // a digital driver is already running
constexpr int KIT_ERR_INVALID_HANDLE = 10;
constexpr int KIT_ERR_NO_HANDLES = 11;
constexpr int KIT_ERR_PAUSED = 12;
constexpr int KIT_ERR_NOT_PAUSED = 13;
constexpr int KIT_ERR_BAD_DATA = 14;           // a record field out of its range
constexpr int KIT_ERR_KIT_FILE = 15;           // krodet.386 or krodrv.386 missing or foreign
constexpr int KIT_ERR_PORT = 16;
constexpr int KIT_ERR_IRQ = 17;
constexpr int KIT_ERR_DMA = 18;
constexpr int KIT_ERR_DMA_IRQ = 19;

// The one device the host offers: its default audio output.
constexpr uint32_t KIT_DEVICE_HOST = 0xE000;

// Filled by kit_detect_device.
struct kit_capabilities {
    uint32_t device_id;     // pass to kit_driver_start
    uint16_t sample_width;  // bits per output sample: 8 or 16
    uint16_t channels;      // output channels: 2
    uint32_t min_rate;      // output rates the device accepts, in Hz
    uint32_t max_rate;
    char name[32];          // host audio driver, for information
};

// Filled by kit_detect_settings and handed unchanged to kit_driver_start.
struct kit_hardware_settings {
    uint32_t device_id;
    uint16_t sample_width;
    uint16_t channels;
    char host_driver[32];
};

// The caller sets buffer_size and output_rate; kit_driver_start writes timer_service.
struct kit_driver_settings {
    uint32_t buffer_size;      // bytes of mixed output held ahead of the device, 1024..65536
    uint32_t output_rate;      // Hz, 8000..48000
    void (*timer_service)();   // the driver's routine, to be called from a timer event
};

// Sample start request flags.
constexpr uint16_t KIT_SMP_LITTLE_ENDIAN = 0x0010;  // 16-bit data low byte first (else high first)
constexpr uint16_t KIT_SMP_8BIT = 0x0020;           // 8-bit data on a 16-bit driver
constexpr uint16_t KIT_SMP_16BIT = 0x0080;          // 16-bit data on an 8-bit driver
constexpr uint16_t KIT_SMP_UNSIGNED_8 = 0x0100;     // 8-bit data centred on 128 (else signed)
constexpr uint16_t KIT_SMP_RATE = 0x0400;           // `rate` applies (else the output rate)
// Without KIT_SMP_8BIT or KIT_SMP_16BIT the data has the driver's own sample width.

constexpr uint16_t KIT_CHANNELS_MONO = 2;
constexpr uint16_t KIT_CHANNELS_STEREO = 3;  // frames of left then right

struct kit_sample_request {
    const void* data;      // read by the mixer until the sample ends or is stopped
    uint32_t length;       // bytes at data
    uint32_t play_length;  // bytes played from the start; the smaller of the two counts
    uint32_t identifier;   // the caller's own number, kept with the sample
    int32_t volume;        // 0..32767 (values outside are clamped)
    int32_t pan;           // low 16 bits: 0 left, 32768 centre, 65535 right
    uint32_t rate;         // 16.16 multiplier of the output rate, 1..128 (with KIT_SMP_RATE)
    uint16_t channels;     // KIT_CHANNELS_MONO or KIT_CHANNELS_STEREO
    uint16_t flags;        // KIT_SMP_*
};

// Detection. `directory` holds krodet.386; an empty directory means the directory of
// the running program.
int kit_detect_start(const char* directory);
int kit_detect_device(kit_capabilities* caps, uint32_t* device_count);
int kit_detect_settings(kit_hardware_settings* settings);
int kit_detect_end();

// Digital system: `directory` holds krodrv.386 (empty: the program's directory).
int kit_digital_start(const char* directory);
int kit_digital_end();

// Timer system. `clock_divisor` is the base tick as a divisor of the PC timer clock
// (1193182 Hz, 1..65535; the events keep their own rates); `options` must be 0.
// Ending with wait 0 stops the events at once; nonzero lets a running call finish
// first (every event call is short, so both behave alike here).
int kit_timer_start(uint32_t clock_divisor, uint32_t options);
int kit_timer_add_event(uint32_t calls_per_second, void (*routine)(), uint32_t* event);
int kit_timer_remove_event(uint32_t event);
int kit_timer_end(uint32_t wait);

// Digital driver: opens the output device. `options` must be 0. Writes the driver
// handle and the driver's timer service routine (into settings->timer_service).
int kit_driver_start(uint32_t device_id, uint32_t options, const kit_hardware_settings* hw,
                     kit_driver_settings* settings, uint32_t* driver);
// stop_samples 1 silences every sample first; close_device 1 releases the device.
// Once it returns the mixer reads no sample data any more.
int kit_driver_end(uint32_t driver, uint32_t stop_samples, uint32_t close_device);

// Starts a sample mixed in the background; writes its 16-bit handle.
int kit_start_sample(uint32_t driver, const kit_sample_request* request, uint16_t* handle);
// Silences every sample of the driver; once it returns no sample data is read.
int kit_stop_samples(uint32_t driver);

// Text of an error code (0 to 19); "" for any other code.
const char* kit_error_text(int code);
