// soundmix.cpp -- the sound kit's software mixer: sounding samples summed into stereo frames
#include "platform/soundmix.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

// How the bytes of one sample value are read.
enum class Coding : uint8_t { unsigned8, signed8, signed16le, signed16be };

// One sounding sample. A zeroed Voice is inactive; mix_start fills it and mix_stop_all zeroes it
// again, so the data of an inactive voice is not read.
struct Voice {
    bool active;
    uint16_t handle;
    uint32_t identifier;
    const uint8_t* data;
    uint32_t frames;   // whole frames in the data
    Coding coding;
    bool stereo;
    uint64_t pos;      // frame position, 32.32 fixed point
    // The high 32 bits of pos index a frame and the low 32 bits are the fraction toward the next.
    // A rate of 1.0 (0x10000 in 16.16) gives a step of 1 << 32, one source frame per output frame.
    uint64_t step;     // frames per output frame, 32.32
    // Q15, so 32768 is unity; set_gains keeps both gains within 0 to 32768.
    int32_t gain_l;    // Q15
    int32_t gain_r;
    uint64_t started;  // start order, to find the oldest voice
};

std::array<Voice, MIX_VOICES> voices;
int driver_bits = 16;
// Handles count up from 1; next_handle skips 0 when it wraps.
uint16_t last_handle = 0;
uint64_t start_count = 0;

// A rate above this, 128 source frames per output frame, is refused by mix_start.
constexpr uint32_t kMaxRate = 128u << 16;  // 16.16
// Bounds the accumulator on mix_render's stack to 2 * 256 ints.
constexpr int kChunk = 256;                // frames summed per pass

// Sample values scaled to 16 bits.
template <Coding C>
inline int32_t value_at(const uint8_t* p) {
    // Eight-bit values are scaled by 256 so that every coding mixes on the same 16-bit scale;
    // unsigned 128 becomes 0.
    if constexpr (C == Coding::unsigned8) return (int32_t(p[0]) - 128) * 256;
    else if constexpr (C == Coding::signed8) return int32_t(int8_t(p[0])) * 256;
    else if constexpr (C == Coding::signed16le) return int16_t(uint16_t(p[0] | (p[1] << 8)));
    else return int16_t(uint16_t(p[1] | (p[0] << 8)));
}

constexpr int bytes_of(Coding c) { return c == Coding::unsigned8 || c == Coding::signed8 ? 1 : 2; }

// Frames the voice still yields from its position at its step.
uint64_t frames_left(const Voice& v) {
    uint64_t end = uint64_t(v.frames) << 32;
    if (v.pos >= end) return 0;
    uint64_t rest = end - v.pos;
    // Rounds up: with 2.5 frames left at step 1.0, rest / step is 2 with a remainder, so 3 output
    // frames remain.
    return rest / v.step + (rest % v.step != 0);
}

// Adds up to n frames of the voice to acc (stereo pairs), linearly interpolated.
template <Coding C, bool Stereo>
void mix_voice(Voice& v, int32_t* acc, int n) {
    constexpr int width = bytes_of(C);
    constexpr int frame_bytes = Stereo ? 2 * width : width;
    // Clipping to frames_left keeps the integer part of pos below frames for every frame read.
    int count = int(std::min<uint64_t>(uint64_t(n), frames_left(v)));
    const uint8_t* d = v.data;
    const uint32_t last = v.frames - 1;
    uint64_t pos = v.pos;
    for (int i = 0; i < count; ++i) {
        uint32_t at = uint32_t(pos >> 32);
        // The last frame interpolates with itself, so no byte past the data is read.
        uint32_t next = at < last ? at + 1 : last;
        // The top 15 bits of the fraction. At pos 1.5 frames (0x1'8000'0000), at is 1 and frac is
        // 16384, halfway between frames 1 and 2.
        int32_t frac = int32_t((pos >> 17) & 0x7FFF);  // 15 bits keep the products in range
        const uint8_t* a = d + size_t(at) * frame_bytes;
        const uint8_t* b = d + size_t(next) * frame_bytes;
        int32_t l0 = value_at<C>(a), l1 = value_at<C>(b);
        // The difference is within 65535 in size and frac is below 32768, so the product stays
        // below 2^31.
        int32_t left = l0 + (((l1 - l0) * frac) >> 15);
        int32_t right = left;
        if constexpr (Stereo) {
            int32_t r0 = value_at<C>(a + width), r1 = value_at<C>(b + width);
            right = r0 + (((r1 - r0) * frac) >> 15);
        }
        // A 16-bit value times a gain of at most 32768 fits in 32 bits; the sum of voices is
        // clamped later, in mix_render.
        acc[2 * i] += (left * v.gain_l) >> 15;
        acc[2 * i + 1] += (right * v.gain_r) >> 15;
        pos += v.step;
    }
    v.pos = pos;
    // The voice ends once its last frame has been summed, so the next chunk skips it.
    if (count < n || frames_left(v) == 0) v.active = false;
}

template <Coding C>
void mix_coded(Voice& v, int32_t* acc, int n) {
    if (v.stereo) mix_voice<C, true>(v, acc, n);
    else mix_voice<C, false>(v, acc, n);
}

// Picks the template instance once per chunk, so the per-frame loop has no branch on coding or
// channels.
void mix_one(Voice& v, int32_t* acc, int n) {
    switch (v.coding) {
    case Coding::unsigned8: mix_coded<Coding::unsigned8>(v, acc, n); break;
    case Coding::signed8: mix_coded<Coding::signed8>(v, acc, n); break;
    case Coding::signed16le: mix_coded<Coding::signed16le>(v, acc, n); break;
    case Coding::signed16be: mix_coded<Coding::signed16be>(v, acc, n); break;
    }
}

// Pan is a balance: the far side fades out while the near side stays full.
void set_gains(Voice& v, int32_t volume, int32_t pan) {
    int32_t vol = std::clamp(volume, 0, 32767);
    // 32767 becomes 32768 and 0 stays 0.
    vol = (vol * 32768 + 16383) / 32767;  // Q15, so that 32767 is exactly unity
    // Pan 0 is full left, 32768 the centre, 65535 full right.
    int32_t p = pan & 0xFFFF;
    int32_t right = std::min(p, 32768);
    // Past the centre the left gain falls linearly: pan 65535 gives 16383 / 32767, which is 0.
    int32_t left = p <= 32768 ? 32768 : int32_t((int64_t(65535 - p) * 32768 + 16383) / 32767);
    v.gain_l = (vol * left) >> 15;
    v.gain_r = (vol * right) >> 15;
}

// The first inactive voice, else the one started earliest; mix_start overwrites whichever is
// returned.
Voice& free_voice() {
    Voice* oldest = &voices[0];
    for (Voice& v : voices) {
        if (!v.active) return v;
        if (v.started < oldest->started) oldest = &v;
    }
    return *oldest;
}

uint16_t next_handle() {
    if (++last_handle == 0) last_handle = 1;
    return last_handle;
}

}  // namespace

void mix_reset(int driver_width) {
    // Any width other than 8 is taken as 16.
    driver_bits = driver_width == 8 ? 8 : 16;
    mix_stop_all();
}

int mix_start(const kit_sample_request* r, uint16_t* handle) {
    if (!r || !handle) return KIT_ERR_NULL_POINTER;
    if ((r->flags & KIT_SMP_8BIT) && (r->flags & KIT_SMP_16BIT)) return KIT_ERR_BAD_DATA;
    if (r->channels != KIT_CHANNELS_MONO && r->channels != KIT_CHANNELS_STEREO) return KIT_ERR_BAD_DATA;
    // Without the rate flag the sample plays at 1.0 in 16.16.
    uint32_t rate = (r->flags & KIT_SMP_RATE) ? r->rate : 0x10000;
    if (rate == 0 || rate > kMaxRate) return KIT_ERR_BAD_DATA;
    // Only the shorter of the two lengths is played.
    uint32_t bytes = std::min(r->length, r->play_length);
    if (bytes && !r->data) return KIT_ERR_NULL_POINTER;

    int bits = (r->flags & KIT_SMP_8BIT) ? 8 : (r->flags & KIT_SMP_16BIT) ? 16 : driver_bits;
    Coding coding = bits == 8 ? ((r->flags & KIT_SMP_UNSIGNED_8) ? Coding::unsigned8 : Coding::signed8)
                              : ((r->flags & KIT_SMP_LITTLE_ENDIAN) ? Coding::signed16le : Coding::signed16be);
    bool stereo = r->channels == KIT_CHANNELS_STEREO;
    uint32_t frame_bytes = uint32_t(bytes_of(coding)) * (stereo ? 2 : 1);

    *handle = next_handle();
    uint32_t frames = bytes / frame_bytes;  // a partial last frame is not played
    if (frames == 0) return KIT_OK;

    Voice& v = free_voice();
    // Clears every field of the voice that is being replaced.
    v = Voice{};
    v.active = true;
    v.handle = *handle;
    v.identifier = r->identifier;
    v.data = static_cast<const uint8_t*>(r->data);
    v.frames = frames;
    v.coding = coding;
    v.stereo = stereo;
    v.pos = 0;
    // Widens the 16.16 rate to the 32.32 step.
    v.step = uint64_t(rate) << 16;
    v.started = ++start_count;
    set_gains(v, r->volume, r->pan);
    return KIT_OK;
}

void mix_stop_all() {
    for (Voice& v : voices) v = Voice{};
}

int mix_active() {
    return int(std::count_if(voices.begin(), voices.end(), [](const Voice& v) { return v.active; }));
}

void mix_render(int16_t* out, int frames) {
    int32_t acc[2 * kChunk];
    while (frames > 0) {
        int n = std::min(frames, kChunk);
        // Clears only the 2 * n values this pass uses.
        std::memset(acc, 0, sizeof(int32_t) * 2 * size_t(n));
        for (Voice& v : voices)
            if (v.active) mix_one(v, acc, n);
        // The sum of voices can exceed 16 bits; it is clamped instead of wrapping.
        for (int i = 0; i < 2 * n; ++i) out[i] = int16_t(std::clamp(acc[i], -32768, 32767));
        out += 2 * n;
        frames -= n;
    }
}
