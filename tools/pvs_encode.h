// pvs_encode.h -- turns frames of 8-bit colour indices with one palette into a PVS animation file
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace pvsenc {

using Bytes = std::vector<uint8_t>;
using Rgb = std::array<uint8_t, 3>;

constexpr int MAX_WIDTH = 320;
constexpr int MAX_HEIGHT = 200;
// A delta record must fit one batch buffer of the streamed reader (the memory-resident
// one takes up to 65535 bytes).
constexpr uint32_t RECORD_LIMIT = 16384;
constexpr uint32_t RECORD_MIN_LIMIT = 64;
constexpr int MAX_KEYS = 19;
// The header block holds at most 1028 bytes: 2 N + 4 K + 6 with one key frame.
constexpr int MAX_FRAMES = 509;

struct Animation {
    int width = 0;
    int height = 0;
    std::array<Rgb, 256> palette{};  // 8-bit components; entry 0 is shown black
    std::vector<Bytes> frames;       // width x height indices each, top row first
};

struct Settings {
    int cell_log2 = 3;                 // 3: 8 x 8 cells, 2: 4 x 4 cells
    uint32_t max_record = RECORD_LIMIT;  // bytes of one delta record at most
};

struct Stats {
    int key_frames = 0;       // frame 1 included
    int shifted_frames = 0;   // frames coded against the shifted previous frame
    long cells[8] = {};       // cells of each type over the animation
    long blob_pixels = 0;     // pixels painted by blobs
    long error_pixels = 0;    // pixels set one by one
};

struct Result {
    bool ok = false;
    std::string error;  // why not, naming the frame (numbered from 1)
    Bytes file;
    Stats stats;
};

// The 6-bit DAC value of an 8-bit colour component, and the 8-bit value it is shown as.
uint8_t dac_level(uint8_t component);
uint8_t shown_level(uint8_t dac);

// Codes the animation losslessly: decoding the file gives back every frame's indices,
// and the colours as the 6-bit DAC shows them.
Result encode(const Animation& animation, const Settings& settings);

}  // namespace pvsenc
