// pvsenc_fuzz.cpp -- libFuzzer harness: encodes small random frame sequences with pvsenc's encoder and plays them back
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/pvs_encode.h"
#include "vidorn/depack.h"
#include "vidorn/vinf.h"

namespace {

// The fuzzer's bytes, then a fixed generator once they run out.
struct Source {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    // Fixed seed, so the bytes drawn after the input runs out are the same on every run of an
    // input.
    uint32_t state = 12345;
    uint8_t byte() {
        if (at < size) return data[at++];
        // Linear congruential step; the top 8 bits of the new state are returned.
        state = state * 1664525u + 1013904223u;
        return static_cast<uint8_t>(state >> 24);
    }
    // Modulo of the next byte, so n must be at least 1; every caller passes 1 or more.
    int below(int n) { return byte() % n; }
};

// The next frame from the one before: the same, shifted, a block moved, a patch of
// noise, a filled rectangle, or a new picture.
pvsenc::Bytes next_frame(Source& in, const pvsenc::Bytes& prev, int w, int h, int colours) {
    pvsenc::Bytes f = prev;
    auto at = [&](int x, int y) -> uint8_t& { return f[static_cast<size_t>(y) * w + x]; };
    const int op = in.below(6);
    // The rectangle spans 1 to w by 1 to h and may reach past the frame; the fill loops clamp it
    // with min.
    const int x0 = in.below(w), y0 = in.below(h), bw = 1 + in.below(w), bh = 1 + in.below(h);
    // Shift of -8 to 8 pixels on each axis.
    const int dx = in.below(17) - 8, dy = in.below(17) - 8;
    switch (op) {
    case 0: break;
    case 1:
    case 2:
        for (int y = 0; y < h; y++) {
            for (int x = 0; x < w; x++) {
                // Op 1 shifts the whole frame, op 2 only the rectangle; sources are read from
                // prev, so pixels already moved are never moved again, and a pixel whose source
                // lies outside keeps its old value, e.g. with dx = 3 columns 0 to 2 stay.
                const bool inside = op == 1 || (x >= x0 && x < x0 + bw && y >= y0 && y < y0 + bh);
                const int sx = x - dx, sy = y - dy;
                if (inside && sx >= 0 && sx < w && sy >= 0 && sy < h) at(x, y) = prev[static_cast<size_t>(sy) * w + sx];
            }
        }
        break;
    case 3:
        for (int y = y0; y < std::min(h, y0 + bh); y++) {
            for (int x = x0; x < std::min(w, x0 + bw); x++) at(x, y) = static_cast<uint8_t>(in.below(colours));
        }
        break;
    case 4: {
        const uint8_t c = static_cast<uint8_t>(in.below(colours));
        for (int y = y0; y < std::min(h, y0 + bh); y++) {
            for (int x = x0; x < std::min(w, x0 + bw); x++) at(x, y) = c;
        }
        break;
    }
    // Op 5: every pixel drawn anew.
    default:
        for (uint8_t& p : f) p = static_cast<uint8_t>(in.below(colours));
        break;
    }
    return f;
}

// Refusals the encoder may give for frames no record can hold.
bool expected_refusal(const std::string& error) {
    return error.find("the last frame cannot be a key frame") != std::string::npos ||
           error.find("the most key frames") != std::string::npos ||
           error.find("header block too long") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Source in{data, size};
    pvsenc::Settings settings;
    settings.cell_log2 = in.below(2) ? 3 : 2;
    // Record limit rises in steps of 64 bytes from RECORD_MIN_LIMIT, up to 255 steps.
    settings.max_record = pvsenc::RECORD_MIN_LIMIT + static_cast<uint32_t>(in.byte()) * 64;
    const int cell = 1 << settings.cell_log2;
    pvsenc::Animation a;
    // Width is a whole number of cells up to 64: with 8-pixel cells it is 8 to 64, with 4-pixel
    // cells 4 to 64.
    a.width = cell * (1 + in.below(64 / cell));
    a.height = 1 + in.below(48);
    const int frames = 1 + in.below(6);
    // 1 to 256 colours; pixels take indices 0 to colours - 1.
    const int colours = 1 + in.below(256);
    // Entries 1 to 255 get random colours; entry 0 is left as constructed, and the check below
    // skips it too.
    for (int i = 1; i < 256; i++) a.palette[static_cast<size_t>(i)] = {in.byte(), in.byte(), in.byte()};
    pvsenc::Bytes first(static_cast<size_t>(a.width) * a.height);
    for (uint8_t& p : first) p = static_cast<uint8_t>(in.below(colours));
    a.frames.push_back(first);
    for (int f = 1; f < frames; f++) a.frames.push_back(next_frame(in, a.frames.back(), a.width, a.height, colours));

    const pvsenc::Result r = pvsenc::encode(a, settings);
    if (!r.ok) {
        // Refusals for frames no record can hold end the input quietly; any other encoder error
        // aborts.
        if (expected_refusal(r.error)) return 0;
        std::fprintf(stderr, "encoder failed: %s\n", r.error.c_str());
        std::abort();
    }
    // Played back by the reader and decoder: every frame's indices, and the colours.
    bool same = InitMemDecompressor(r.file.data(), static_cast<uint32_t>(r.file.size())) == 1;
    for (int i = 1; same && i < 256; i++) {
        // Each component read back, shifted right by 2, must equal the level dac_level gives the
        // encoder's input component.
        same = WinCTAB[i].rgbRed >> 2 == pvsenc::dac_level(a.palette[static_cast<size_t>(i)][0]) &&
               WinCTAB[i].rgbGreen >> 2 == pvsenc::dac_level(a.palette[static_cast<size_t>(i)][1]) &&
               WinCTAB[i].rgbBlue >> 2 == pvsenc::dac_level(a.palette[static_cast<size_t>(i)][2]);
    }
    for (size_t f = 0; same && f < a.frames.size(); f++) {
        // Frame 0 is in the buffer after opening; each later frame needs one DecompressFrame
        // returning 1 with DEPACK_OK.
        if (f > 0) same = DecompressFrame() == 1 && ErrorCodeX == DEPACK_OK;
        for (int y = 0; same && y < a.height; y++) {
            // The decoded picture is stored bottom-up with rows FRAME_ROW apart: buffer row y
            // holds source row height - 1 - y, e.g. with height 10 row 0 holds row 9.
            same = std::memcmp(ActiveBuffer + y * FRAME_ROW, &a.frames[f][static_cast<size_t>(a.height - 1 - y) * a.width],
                               static_cast<size_t>(a.width)) == 0;
        }
    }
    // After the last frame one more DecompressFrame must return 0, so the file holds no extra
    // frame.
    same = same && DecompressFrame() == 0;
    // Released before the verdict, so a failed comparison still leaves the decoder cleaned up.
    CleanUpDecompressor();
    if (!same) {
        std::fprintf(stderr, "the animation does not play back as its frames\n");
        std::abort();
    }
    return 0;
}
