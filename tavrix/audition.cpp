// audition.cpp -- plays the samples of SFX files through the sound kit, one key at a time
#include <cstdint>
#include <cstring>

#include "platform/console.h"
#include "platform/keyboard.h"
#include "platform/soundkit.h"
#include "tavrix/audition.h"
#include "tavrix/command.h"
#include "tavrix/qfile.h"
#include "tavrix/report.h"
#include "tavrix/sfx.h"
#include "tavrix/tavrix.h"

namespace {

constexpr int SAMPLE_SLOTS = 200;  // slot 0 keeps the default record; 1..199 hold samples
constexpr int32_t FULL_VOLUME = 32767;
constexpr uint32_t OUTPUT_RATE = 22050;
// Passed as it stands to kit_timer_start; TIMER_CALLS is the value given to kit_timer_add_event
// together with the driver's service routine.
constexpr uint32_t TIMER_DIVISOR = 65280;
constexpr uint32_t TIMER_CALLS = 60;

constexpr uint16_t FLAGS_ALWAYS = 0x0110;      // little-endian words, unsigned bytes
constexpr uint16_t FLAG_RATE = 0x0400;         // the rate multiplier applies
constexpr uint16_t FLAG_16_ON_8 = 0x0080;      // 16-bit sample on an 8-bit driver
constexpr uint16_t FLAG_8_ON_16 = 0x0020;      // 8-bit sample on a 16-bit driver
// Written to a request's channels field: 3 for a stereo slot, 2 for a mono one.
constexpr uint16_t CHANNELS_STEREO = 3;
constexpr uint16_t CHANNELS_MONO = 2;

// driver_format is set after detection: 16-bit when the device reports a sample width of at least
// 16, otherwise 8-bit; it is 16-bit until then.
constexpr int FORMAT_8BIT = 1;
constexpr int FORMAT_16BIT = 2;

// One loaded sample: the settings copied from its record, its data block and the request handed to
// the kit. All three come from tracked_alloc and release_samples frees them together;
// kit_start_sample fills handle.
struct sample_slot {
    uint8_t in_use;
    uint8_t sample_type;
    uint8_t stereo;
    uint16_t volume;
    uint16_t pan;
    uint16_t pitch;
    uint8_t process;
    uint8_t* data;
    kit_sample_request* request;
    uint16_t handle;
};

// With this false, sound_start returns at once, and every later call finds sound_started false and
// does nothing.
const bool sound_enabled = true;
bool sound_started = false;
uint32_t driver_handle = 0;
uint32_t timer_handle = 0;
int driver_format = FORMAT_16BIT;
kit_driver_settings driver_settings;
kit_hardware_settings hardware_settings;
kit_capabilities capabilities;

// A null entry marks a free slot; first_empty_slot searches only 1..199, so slot 0 never holds a
// sample.
sample_slot* slots[SAMPLE_SLOTS];

// Zero-filled, so in_use, data and request read as empty until load_record sets them; null when
// the allocation fails.
sample_slot* new_slot_record() {
    auto* s = static_cast<sample_slot*>(tracked_alloc(sizeof(sample_slot)));
    if (s) std::memset(s, 0, sizeof *s);
    return s;
}

// The directory of the program: its path up to and including the last separator.
const char* program_directory() {
    // Static, so each call overwrites the previous result.
    static char dir[SCRATCH_SIZE];
    const char* path = argument(0);
    size_t end = 0;
    // For C:\GAMES\TAV.EXE the last separator is the backslash at index 8, so end becomes 9 and
    // dir is C:\GAMES\. With no separator end stays 0 and dir is empty.
    for (size_t i = 0; path[i]; ++i)
        if (path[i] == '\\' || path[i] == ':' || path[i] == '/') end = i + 1;
    // An end equal to SCRATCH_SIZE would put the terminator past dir, so such a path gives an
    // empty directory.
    if (end >= SCRATCH_SIZE) end = 0;  // too long to be a DOS path: let the kit look itself
    std::memcpy(dir, path, end);
    dir[end] = 0;
    return dir;
}

void print_kit_error(int code) { con_printf("\nError : %s", kit_error_text(code)); }

// Slot 0 gets an empty record that no file ever fills.
void reset_slots() {
    for (sample_slot*& s : slots) s = nullptr;
    slots[0] = new_slot_record();
}

// Reads bytes in little-endian order: 0x34 followed by 0x12 gives 0x1234.
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Reads the 16-bit field as signed, so 0xFFFF gives -1.
int32_t widened(uint16_t value) { return static_cast<int16_t>(value); }

// Pitch 0 gives 0x10000; any other pitch is its signed value times 256, so 0x0100 gives 0x10000
// and 0x0080 gives 0x8000.
uint32_t rate_of_pitch(uint16_t pitch) {
    return pitch == 0 ? 0x10000u : static_cast<uint32_t>(widened(pitch) * 256);
}

// Sets every request field from the slot; play_sample later rewrites volume, pan and rate only for
// slots with process set.
void fill_request(sample_slot* s, int slot, uint32_t length) {
    kit_sample_request* r = s->request;
    r->data = s->data;
    r->length = length;
    r->play_length = length;
    r->identifier = static_cast<uint32_t>(slot);
    r->volume = FULL_VOLUME;
    r->pan = widened(s->pan);
    r->rate = rate_of_pitch(s->pitch);
    r->channels = s->stereo ? CHANNELS_STEREO : CHANNELS_MONO;
    r->flags = FLAGS_ALWAYS | FLAG_RATE;
    // Type 1 is treated as 8-bit data and type 2 as 16-bit data; a flag is added only when the
    // sample's width differs from the driver's.
    if (driver_format == FORMAT_8BIT && s->sample_type == 2) r->flags |= FLAG_16_ON_8;
    if (driver_format == FORMAT_16BIT && s->sample_type == 1) r->flags |= FLAG_8_ON_16;
}

// Reads one record's data into a new block: raw bytes as stored, or a compressed
// stream decoded. Only the bytes the file really holds are kept; `length` gets their number.
uint8_t* load_data(const sfx_record& record, FILE* f, uint32_t* length) {
    // A compressed record starts with the length of its stream. The output is capped at what the
    // bytes still in the file could expand to: with 100 bytes present, the block holds at most 100
    // times RLE_MAX_EXPANSION bytes.
    uint64_t size = record.sample_length;
    if (record.compressed) {
        uint32_t stream = read_dword(f);
        uint64_t present = bytes_left(f) < stream ? bytes_left(f) : stream;
        if (size > present * RLE_MAX_EXPANSION) size = present * RLE_MAX_EXPANSION;
        auto* block = static_cast<uint8_t*>(tracked_alloc(static_cast<size_t>(size)));
        *length = block ? rle_decode_stream(block, static_cast<uint32_t>(size), stream, f) : 0;
        if (!block) skip_bytes(stream, f);
        return block;
    }
    // A raw record longer than the rest of the file is cut to what remains.
    if (size > bytes_left(f)) size = bytes_left(f);
    auto* block = static_cast<uint8_t*>(tracked_alloc(static_cast<size_t>(size)));
    *length = block ? static_cast<uint32_t>(size) : 0;
    if (block) read_block(block, size, f);
    // Skips the part of sample_length that was not read, so the position lands after the record;
    // when the allocation fails *length is 0 and the whole length is skipped.
    skip_bytes(record.sample_length - *length, f);
    return block;
}

int first_empty_slot() {
    for (int i = 1; i < SAMPLE_SLOTS; ++i)
        if (!slots[i]) return i;
    // 0 means all 199 sample slots are taken; load_samples stops there.
    return 0;
}

void load_record(int slot, FILE* f) {
    sfx_record record;
    read_record_header(&record, f);
    sample_slot* s = new_slot_record();
    slots[slot] = s;
    if (!s) return;
    s->in_use = 1;
    // Settings bytes: 0 is the type, 1 the stereo switch, 2 to 7 three little-endian words for
    // volume, pan and pitch, and 8 the process switch.
    s->sample_type = record.settings[0];
    s->stereo = record.settings[1];
    s->volume = le16(record.settings + 2);
    s->pan = le16(record.settings + 4);
    s->pitch = le16(record.settings + 6);
    s->process = record.settings[8];
    uint32_t length = 0;
    s->data = load_data(record, f, &length);
    s->request = static_cast<kit_sample_request*>(tracked_alloc(sizeof(kit_sample_request)));
    if (s->request) std::memset(s->request, 0, sizeof *s->request);
    // Only types 1 and 2 with both blocks present get a filled request; other slots stay in_use,
    // but play_sample skips them by type.
    if (s->request && s->data && (s->sample_type == 1 || s->sample_type == 2)) fill_request(s, slot, length);
}

// Reads the sample count of a file for the prompt; 0 when the file does not exist.
int16_t sample_count_of(const char* name) {
    // A file that exists but cannot be opened ends the run with code 7, and one without an FXHD
    // chunk ends it with code 14.
    if (!file_exists(name)) return 0;
    FILE* f = open_input(name);
    if (!f) error_exit(7);
    if (find_chunk("FXHD", f) == 0) {
        close_input(f);
        error_exit(14);
    }
    // The name field comes before the count in the header, so it is skipped to reach the word.
    skip_bytes(HEADER_NAME_SIZE, f);
    auto count = static_cast<int16_t>(read_word(f));
    close_input(f);
    return count;
}

// Waits for SPACE, ending the run on X and playing the sample again on R.
void wait_for_next(int b) {
    // Keys other than SPACE, R and X are read and ignored. X releases the samples and stops sound
    // before error_exit.
    for (;;) {
        int key = kbd_getch();
        if (key == 'x' || key == 'X') {
            release_samples();
            sound_stop();
            error_exit(0);
        }
        if (key == 'r' || key == 'R') {
            con_puts("Repeat ");
            con_printf("Sound %d.\n", b);
            play_sample(b, FULL_VOLUME);
        }
        if (key == ' ') return;
    }
}

}  // namespace

// Each failure prints the kit's message and returns with sound_started still false, so the run
// goes on without sound and every later sound call returns early. Detection is ended before the
// digital system starts.
void sound_start() {
    if (!sound_enabled || sound_started) return;
    driver_settings.buffer_size = sound_buffer_size;
    const char* dir = program_directory();
    int code = kit_detect_start(dir);
    if (code != KIT_OK) {
        print_kit_error(code);
        return;
    }
    uint32_t device_count = 0;
    code = kit_detect_device(&capabilities, &device_count);
    if (code != KIT_OK) {
        print_kit_error(code);  // once: the run goes on silently
        kit_detect_end();
        return;
    }
    code = kit_detect_settings(&hardware_settings);
    if (code != KIT_OK) {
        print_kit_error(code);
        kit_detect_end();
        return;
    }
    kit_detect_end();
    kit_digital_start(dir);
    kit_timer_start(TIMER_DIVISOR, 0);
    driver_settings.output_rate = OUTPUT_RATE;
    code = kit_driver_start(capabilities.device_id, 0, &hardware_settings, &driver_settings, &driver_handle);
    if (code != KIT_OK) {
        print_kit_error(code);
        kit_timer_end(0);
        kit_digital_end();
        return;
    }
    code = kit_timer_add_event(TIMER_CALLS, driver_settings.timer_service, &timer_handle);
    if (code != KIT_OK) {
        print_kit_error(code);
        kit_timer_end(0);
        kit_driver_end(driver_handle, 1, 1);
        return;
    }
    // Set only once the driver runs, so fill_request picks its conversion flags against the
    // device's reported width.
    driver_format = capabilities.sample_width >= 16 ? FORMAT_16BIT : FORMAT_8BIT;
    // The slots are reset only after a full start, so load_samples never sees the table before
    // this.
    reset_slots();
    sound_started = true;
}

// Stops in this order: timer event, timer, driver, then digital system.
void sound_stop() {
    if (!sound_started) return;
    kit_timer_remove_event(timer_handle);
    kit_timer_end(0);
    kit_driver_end(driver_handle, 1, 1);
    kit_digital_end();
    sound_started = false;
}

// Does nothing unless sound is running and the file exists; a missing header chunk is reported at
// error level.
void load_samples(const char* name) {
    if (!sound_started || !file_exists(name)) return;
    FILE* f = open_input(name);
    if (!f) return;
    if (find_chunk("FXHD", f) == 0) report(LEVEL_ERROR, "Fx", MSG_FONT_HEADER);
    skip_bytes(HEADER_NAME_SIZE, f);
    auto count = static_cast<int16_t>(read_word(f));
    if (find_chunk("FXDT", f) == 0) report(LEVEL_ERROR, "Fx", MSG_FONT_HEADER);
    // Records go to the first free slots in file order, so from an empty table the nth record
    // lands in slot n, matching the sound numbers the audition loop plays.
    for (int k = 0; k < count; ++k) {
        int slot = first_empty_slot();
        if (slot == 0) break;  // records past the 199th are not loaded
        load_record(slot, f);
    }
    close_input(f);
}

void release_samples() {
    // The mixer must not read a block once it is freed.
    if (sound_started) kit_stop_samples(driver_handle);
    for (sample_slot*& s : slots) {
        if (!s) continue;
        if (s->data) tracked_free(s->data);
        if (s->request) tracked_free(s->request);
        tracked_free(s);
        s = nullptr;
    }
    // Slot 0 is created again, so the table looks the same as after reset_slots.
    slots[0] = new_slot_record();
}

void play_sample(int slot, int level) {
    // Slots out of range, empty slots and records of other types are ignored without a message.
    if (!sound_started || slot < 0 || slot >= SAMPLE_SLOTS) return;
    sample_slot* s = slots[slot];
    if (!s || !s->in_use || !s->request || (s->sample_type != 1 && s->sample_type != 2)) return;
    kit_sample_request* r = s->request;
    // Only records with process set take the caller's level and their own pan; a zero pitch then
    // leaves the rate fill_request wrote. Other records play with fill_request's values, at full
    // volume.
    if (s->process) {
        r->volume = level;
        r->pan = widened(s->pan);
        if (s->pitch != 0) {
            r->flags |= FLAG_RATE;
            r->rate = rate_of_pitch(s->pitch);
        }
    }
    // The kit writes its handle into the slot, and each new start overwrites the last one.
    kit_start_sample(driver_handle, r, &s->handle);
}

// release_samples after each file empties the table, so the next file's sound n again lands in
// slot n; error_exit(0) ends the program after the last file.
void audition(int16_t count) {
    sound_start();
    for (int i = 0; i < count; ++i) {
        const char* name = next_file();
        if (!name) error_exit(7);
        print_name("\nProcessing file : %s", name);
        // The count comes from the header, not from load_samples, so the loop asks for as many
        // sounds as the header names; play_sample returns at once for slots that were not loaded.
        int16_t sounds = sample_count_of(name);
        con_printf(", %d sounds.\n", sounds);
        con_puts("Press SPACE to continue, R to repeat, X to exit.\n");
        load_samples(name);
        for (int b = 1; b <= sounds; ++b) {
            con_printf("Sound %d.\n", b);
            play_sample(b, FULL_VOLUME);
            wait_for_next(b);
        }
        release_samples();
    }
    error_exit(0);
}
