// make_pvs_seeds.cpp -- writes the seed PVS files of the PVS fuzz harness
#include <cstdio>
#include <filesystem>
#include <string>

#include "pvs_writer.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: make_pvs_seeds SEED_DIR CORPUS_DIR\n");
        return 2;
    }
    const std::filesystem::path seeds = argv[1];
    std::filesystem::create_directories(seeds);
    std::filesystem::remove_all(argv[2]);  // a fresh corpus for every run
    std::filesystem::create_directories(argv[2]);

    bool ok = true;
    auto put = [&](const std::string& name, const pvs::Bytes& bytes) {
        ok = pvs::write_file((seeds / name).string(), bytes) && ok;
    };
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
    key.bits = pvs::Bytes(128, 7);
    pvs::KeyFrame rle = key;
    rle.compression = 1;
    rle.bits = {4, 1, 0, 3, 9, 8, 7, 0, 0, 0, 0, 2, 2, 1, 2, 5, 0, 0, 0, 1};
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
    return ok ? 0 : 1;
}
