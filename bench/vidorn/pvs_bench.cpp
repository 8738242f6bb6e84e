// pvs_bench.cpp -- frames decoded per second for 320 x 200 animations, against memcpy of a screen
#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pvs_writer.h"
#include "vidorn/depack.h"
#include "vidorn/vinf.h"

namespace {

// Processor time of this process, so that other work on a shared machine does not count.
double cpu_seconds() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct Tally {
    double seconds = 0;
    long count = 0;
    double each() const { return seconds / static_cast<double>(count); }
};

// One pass over the animation from its key frame; the key frame itself is not counted.
void decode_pass(const pvs::Bytes& file, Tally& t) {
    InitMemDecompressor(file.data(), static_cast<uint32_t>(file.size()));
    const double start = cpu_seconds();
    long frames = 0;
    while (DecompressFrame() == 1) frames++;
    t.seconds += cpu_seconds() - start;
    t.count += frames;
}

void memcpy_round(std::vector<uint8_t>& a, std::vector<uint8_t>& b, Tally& t) {
    const double start = cpu_seconds();
    for (int i = 0; i < 200; i++) {
        std::memcpy(b.data(), a.data(), SCREEN_IMAGE_BYTES);
        a[i & 1023] = static_cast<uint8_t>(b[(i * 7) & 1023] + 1);  // each copy is needed
    }
    t.seconds += cpu_seconds() - start;
    t.count += 200;
}

// A scene as a racing game records it: a camera pan (whole-frame shift), most cells
// unchanged against the shifted picture in long runs, moving objects as blocks of
// cells with one displacement, some new detail as fills and two-colour cells.
pvs::Bytes scene_animation(int cell_log2, int frames, uint32_t seed) {
    uint32_t state = seed;
    auto next = [&] {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    };
    pvs::KeyFrame key;
    key.colours = pvs::test_palette();
    pvs::Bytes pixels(320 * 200);
    for (size_t i = 0; i < pixels.size(); i++) pixels[i] = static_cast<uint8_t>((i % 320) / 5 + (i / 320) / 3);
    key.bits = pvs::raw_bits(320, 200, pixels);
    pvs::File file;
    file.first_key = pvs::key_record(key);
    const int size = 1 << cell_log2, cols = 320 / size, rows = 200 / size;
    for (int f = 2; f <= frames; f++) {
        pvs::FrameDesc desc;
        desc.cell_log2 = cell_log2;
        desc.shift_x = (f % 2) ? 1 : 0;
        desc.vec_bits = {3, 4, 5};
        desc.code_len = {3, 4, 5, 3, 5, 1, 4, 4};  // SAME 1 bit
        pvs::FrameWriter w(desc);
        for (int cy = 0; cy < rows; cy++) {
            for (int cx = 0; cx < cols; cx++) {
                const unsigned r = next() % 100;
                const bool object = cy > rows / 3 && cy < rows / 2 && cx > (f * 2) % cols && cx < (f * 2) % cols + cols / 4;
                if (object && cy > 0 && cx > 0 && cx < cols - 1) {
                    w.move(0, 2, 1);
                } else if (r < 78) {
                    w.same();
                } else if (r < 86 && cx > 0 && cx < cols - 1) {
                    w.move_x(-2);
                } else if (r < 90 && cy > 0 && cy < rows - 1) {
                    w.move_y(1);
                } else if (r < 97 || size < 4) {
                    w.fill(static_cast<uint8_t>(next()));
                } else {
                    pvs::Bytes bits(static_cast<size_t>(size * size / 8));
                    for (uint8_t& b : bits) b = static_cast<uint8_t>(next());
                    w.pattern(static_cast<uint8_t>(next()), static_cast<uint8_t>(next()), bits);
                }
            }
        }
        file.frames.push_back({w.finish(), false});
    }
    return pvs::build(file);
}

}  // namespace

int main(int argc, char** argv) {
    // --quick: a short run; --only K: decode animation K alone (for profiling);
    // --rounds N: N rounds instead of 60;
    // --plain-shifts: without the BMI2 shifts, as on processors that lack them.
    bool quick = false;
    int only = -1, rounds = 60;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--quick") == 0) quick = true;
        if (std::strcmp(argv[i], "--plain-shifts") == 0) decode_path = DECODE_PLAIN_SHIFTS;
        if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) only = std::atoi(argv[++i]);
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    }
    if (quick) rounds = 2;
    struct Animation {
        const char* name;
        pvs::Bytes file;
        Tally tally;
    };
    Animation animations[] = {
        {"scene, 8 x 8 cells", scene_animation(3, 40, 31), {}},
        {"scene, 4 x 4 cells", scene_animation(2, 40, 32), {}},
        {"mixed, 8 x 8 cells", pvs::synthetic_animation(3, 40, 21), {}},
        {"mixed, 4 x 4 cells", pvs::synthetic_animation(2, 40, 22), {}},
    };
    std::vector<uint8_t> a(FRAME_BUFFER_BYTES, 1), b(FRAME_BUFFER_BYTES, 2);
    Tally copies;
    // Interleaved rounds: the baseline and the decoders see the same machine state.
    for (int round = 0; round < rounds; round++) {
        memcpy_round(a, b, copies);
        for (int i = 0; i < 4; i++) {
            if (only < 0 || only == i) decode_pass(animations[i].file, animations[i].tally);
        }
    }
    CleanUpDecompressor();

    std::printf("PVS decoding of 320 x 200 frames, memory-resident, against memcpy of 64000 bytes (CPU time)%s\n",
                decode_path == DECODE_PLAIN_SHIFTS ? ", plain shifts" : "");
    std::printf("  memcpy 64000 bytes    %10.0f per second   %8.2f us each   (%ld copies, check %u)\n",
                1 / copies.each(), copies.each() * 1e6, copies.count, b[5]);
    bool within = true;
    for (const Animation& an : animations) {
        if (an.tally.count == 0) continue;
        const double ratio = an.tally.each() / copies.each();
        within = within && ratio <= 8.0;
        std::printf("  %-20s  %10.0f frames/s    %8.2f us each   %6.2f x memcpy   (%ld frames, %zu bytes/frame)\n",
                    an.name, 1 / an.tally.each(), an.tally.each() * 1e6, ratio, an.tally.count,
                    an.file.size() / 40);
    }
    std::printf("target: one frame's decode within 8 x one memcpy: %s\n", within ? "met" : "NOT met");
    return 0;
}
