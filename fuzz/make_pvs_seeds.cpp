// make_pvs_seeds.cpp -- writes the seed PVS files of the PVS fuzz harness, and the coded frames of the decoder harness
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "pvs_writer.h"

namespace {

// A coded frame of random cells of every type, as depack_fuzz reads it: width (2 bytes),
// height, the previous frame's number, then the frame.
pvs::Bytes frame_seed(int cell_log2, int width, int height, const std::vector<int>& code_len, uint32_t seed) {
    uint32_t state = seed;
    // next(below) yields a value in [0, below) from the same generator each call.
    auto next = [&](uint32_t below) {
        state = state * 1664525u + 1013904223u;
        return (state >> 8) % below;
    };
    pvs::FrameDesc desc;
    desc.cell_log2 = cell_log2;
    desc.code_len = code_len;
    desc.vec_bits = {2, 4, 7};
    desc.shift_x = seed % 3 == 0 ? 1 : 0;
    pvs::FrameWriter w(desc);
    const int size = 1 << cell_log2;
    // Edge cells may be partial: width 48 with 32-pixel cells gives x = 0 and 32.
    for (int y = 0; y < height; y += size) {
        for (int x = 0; x < width; x += size) {
            // Choices 0 to 4 are each one in ten; the other half of the cells are same.
            switch (next(10)) {
            case 0: w.move(static_cast<int>(next(3)), 1, -1); break;
            case 1: w.fill(static_cast<uint8_t>(next(256))); break;
            case 2: {
                // For 1 x 1 and 2 x 2 cells size * size / 8 is 0, so those patterns get no bit
                // bytes.
                pvs::Bytes bits(static_cast<size_t>(size * size / 8));
                for (uint8_t& b : bits) b = static_cast<uint8_t>(next(256));
                w.pattern(3, 250, bits);
                break;
            }
            case 3: w.move_x(-2); break;
            case 4: w.move_y(3); break;
            default: w.same(); break;
            }
        }
    }
    // This four-byte prefix follows the input layout depack_fuzz reads; the height fits a byte
    // because it is at most 200.
    pvs::Bytes out = {static_cast<uint8_t>(width & 255), static_cast<uint8_t>(width >> 8),
                      static_cast<uint8_t>(height), static_cast<uint8_t>(seed % 4)};
    const pvs::Bytes frame = w.finish();
    out.insert(out.end(), frame.begin(), frame.end());
    return out;
}

void fresh_folder(const std::filesystem::path& folder) {
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 5) {
        std::fprintf(stderr, "usage: make_pvs_seeds SEED_DIR CORPUS_DIR [FRAME_SEED_DIR FRAME_CORPUS_DIR]\n");
        return 2;
    }
    const std::filesystem::path seeds = argv[1];
    std::filesystem::create_directories(seeds);
    // Seeds accumulate in SEED_DIR, while the corpus folder is wiped.
    fresh_folder(argv[2]);  // a fresh corpus for every run

    bool ok = true;
    auto put = [&](const std::string& name, const pvs::Bytes& bytes) {
        // write_file is called before && so later writes still run after a failure.
        ok = pvs::write_file((seeds / name).string(), bytes) && ok;
    };
    if (argc == 5) {
        const std::filesystem::path frames = argv[3];
        std::filesystem::create_directories(frames);
        fresh_folder(argv[4]);
        const std::vector<int> codes[] = {{3, 4, 5, 3, 5, 1, 4, 4}, {3, 3, 3, 3, 3, 3, 3, 3}, {2, 3, 3, 4, 4, 2, 4, 4}};
        uint32_t seed = 1;
        // Six cell sizes times three code tables make 18 frame seeds numbered 1 to 18; for example
        // log2 2 takes seeds 7, 8 and 9, named frame2_7 to frame2_9.
        for (const int cell_log2 : {0, 1, 2, 3, 4, 5}) {
            for (const auto& code : codes) {
                // Only 4 x 4 and 8 x 8 cells get a whole 320 x 200 screen; the others use 48 x 32.
                const bool whole = cell_log2 >= 2 && cell_log2 <= 3;
                const int width = whole ? 320 : 48, height = whole ? 200 : 32;
                const std::string name = "frame" + std::to_string(cell_log2) + "_" + std::to_string(seed);
                ok = pvs::write_file((frames / name).string(), frame_seed(cell_log2, width, height, code, seed++)) && ok;
            }
        }
    }
    put("cells8.pvs", pvs::synthetic_animation(3, 6, 1, 64, 40));
    put("cells4.pvs", pvs::synthetic_animation(2, 5, 2, 32, 24));
    put("cells2.pvs", pvs::synthetic_animation(1, 4, 3, 16, 12));
    put("cells16.pvs", pvs::synthetic_animation(4, 3, 4, 64, 48));
    put("full.pvs", pvs::synthetic_animation(3, 3, 5));
    put("full4.pvs", pvs::synthetic_animation(2, 3, 6));
    put("wide4.pvs", pvs::synthetic_animation(2, 3, 7, 160, 40));

    // A later key frame, an RLE8 key image and special records after short cells.
    pvs::KeyFrame key;
    key.width = 16;
    key.height = 8;
    key.clr_used = 16;
    key.colours = pvs::test_palette();
    // 128 bytes are 16 x 8 pixels of colour 7.
    key.bits = pvs::Bytes(128, 7);
    pvs::KeyFrame rle = key;
    rle.compression = 1;
    rle.bits = {4, 1, 0, 3, 9, 8, 7, 0, 0, 0, 0, 2, 2, 1, 2, 5, 0, 0, 0, 1};
    // size_image matches the 20 RLE bytes given.
    rle.size_image = static_cast<uint32_t>(rle.bits.size());
    pvs::FrameDesc desc;
    desc.cell_log2 = 2;
    pvs::FrameWriter cells(desc);
    cells.fill(3).pattern(1, 2, {0x0F, 0xF0}).move_x(-1).move_y(1).same().move(0, 2, -1).move(1, -1, 1).move(2, 1, 1);
    pvs::File f;
    f.first_key = pvs::key_record(rle);
    f.frames = {{pvs::concat({cells.finish(), {0}, pvs::blob_record(5, {0, 4, 255, 1, 6}),
                              pvs::errpix_record({0xF0, 1, 2, 0, 3})})},
                {pvs::key_record(key), true},
                {cells.finish()}};
    put("keys.pvs", pvs::build(f));
    // Exit code 1 reports that at least one file failed to write.
    return ok ? 0 : 1;
}
