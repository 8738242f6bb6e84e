// test_pvs_golden.cpp -- decoded frames of checked-in PVS files against their recorded hashes
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pvs_writer.h"
#include "vidorn/depack.h"
#include "vidorn/vinf.h"

namespace {

namespace fs = std::filesystem;
using pvs::Bytes;

uint64_t fnv1a(const uint8_t* p, size_t n) {
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

// One line per frame: "NAME FRAME HASH", the hash of the upright 320 x 200 picture.
std::string frame_lines(const std::string& name, const Bytes& file) {
    std::ostringstream out;
    EXPECT_EQ(1, InitMemDecompressor(file.data(), static_cast<uint32_t>(file.size())));
    std::vector<uint8_t> image(SCREEN_IMAGE_BYTES);
    int frame = 1;
    do {
        GetFrameToBuffer(image.data());
        char line[96];
        std::snprintf(line, sizeof line, "%s %d %016llx\n", name.c_str(), frame++,
                      static_cast<unsigned long long>(fnv1a(image.data(), image.size())));
        out << line;
    } while (DecompressFrame() == 1);
    CleanUpDecompressor();
    return out.str();
}

// The fixtures as first written; kept as files so that later changes to the writer do
// not change them.
std::vector<std::pair<std::string, Bytes>> fixtures() {
    pvs::KeyFrame rle;
    rle.width = 16;
    rle.height = 8;
    rle.clr_used = 16;
    rle.colours = pvs::test_palette();
    rle.compression = 1;
    rle.bits = {16, 1, 0, 0, 4, 2, 0, 4, 9, 8, 7, 6, 0, 2, 3, 2, 5, 5, 0, 1};
    rle.size_image = static_cast<uint32_t>(rle.bits.size());
    pvs::KeyFrame raw = rle;
    raw.compression = 0;
    raw.size_image = 0;
    raw.bits = Bytes(128);
    for (size_t i = 0; i < raw.bits.size(); i++) raw.bits[i] = static_cast<uint8_t>(i * 5);
    pvs::FrameDesc desc;
    desc.cell_log2 = 2;
    desc.shift_x = -1;
    desc.shift_y = 1;
    pvs::FrameWriter cells(desc);
    cells.fill(3).pattern(1, 2, {0x0F, 0xF0}).move_x(-1).move_y(1).same().move(0, 2, -1).move(1, -1, 1).move(2, 1, 1);
    pvs::File keys;
    keys.first_key = pvs::key_record(rle);
    keys.frames = {{pvs::concat({cells.finish(), {0}, pvs::blob_record(5, {0, 4, 255, 1, 6}),
                                 pvs::errpix_record({0xF0, 1, 2, 0, 3})})},
                   {pvs::key_record(raw), true},
                   {cells.finish()}};
    return {
        {"cells8", pvs::synthetic_animation(3, 8, 101, 64, 40)},
        {"cells4", pvs::synthetic_animation(2, 8, 102, 48, 32)},
        {"cells2", pvs::synthetic_animation(1, 6, 103, 32, 16)},
        {"cells16", pvs::synthetic_animation(4, 5, 104, 64, 48)},
        {"keys", pvs::build(keys)},
    };
}

Bytes slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// PVS_GOLDEN_UPDATE=1 rewrites the fixtures and the hash list (and fails, so that the new
// files are reviewed before they are committed).
TEST(PvsGolden, FramesMatchTheRecordedHashes) {
    const fs::path dir = PVS_GOLDEN_DIR;
    const fs::path list = dir / "frames.txt";
    if (std::getenv("PVS_GOLDEN_UPDATE")) {
        std::string lines;
        for (const auto& [name, bytes] : fixtures()) {
            ASSERT_TRUE(pvs::write_file((dir / (name + ".pvs")).string(), bytes));
            lines += frame_lines(name, bytes);
        }
        std::ofstream(list) << lines;
        FAIL() << "golden files rewritten in " << dir << "; review them";
    }
    std::ifstream in(list);
    std::stringstream want;
    want << in.rdbuf();
    ASSERT_FALSE(want.str().empty()) << list;
    // Every decoder: the fast one, its passes without BMI2, and the reference.
    for (const DecodePath path : {DECODE_FAST, DECODE_PLAIN_SHIFTS, DECODE_REFERENCE}) {
        SCOPED_TRACE("path " + std::to_string(path));
        decode_path = path;
        std::string got;
        for (const auto& [name, bytes] : fixtures()) {
            const Bytes stored = slurp(dir / (name + ".pvs"));
            ASSERT_FALSE(stored.empty()) << name;
            got += frame_lines(name, stored);
        }
        EXPECT_EQ(got, want.str());
    }
    decode_path = DECODE_FAST;
}

}  // namespace
