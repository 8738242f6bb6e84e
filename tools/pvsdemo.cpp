// pvsdemo.cpp -- writes the frames of a demo animation as indexed PNG files, for pvsenc
#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "tools/pvs_demo_track.h"
#include "tools/tool_options.h"

namespace {

bool write_indexed_png(const std::string& path, const pvsenc::Animation& a, const pvsenc::Bytes& frame) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, static_cast<png_uint_32>(a.width), static_cast<png_uint_32>(a.height), 8,
                 PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_color colours[256];
    for (int i = 0; i < 256; i++) colours[i] = {a.palette[i][0], a.palette[i][1], a.palette[i][2]};
    png_set_PLTE(png, info, colours, 256);
    png_write_info(png, info);
    for (int y = 0; y < a.height; y++) png_write_row(png, &frame[static_cast<size_t>(y) * a.width]);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return std::fclose(f) == 0;
}

void usage(FILE* to) {
    std::fprintf(to,
                 "usage: pvsdemo race|pan FOLDER [FRAMES]   writes FOLDER/frame_0001.png, ... (48 frames)\n"
                 "       pvsdemo --help | --version\n");
}

}  // namespace

int main(int argc, char** argv) {
    handle_standard_options(argc, argv, "pvsdemo", usage);
    if (argc < 3 || argc > 4 || (std::strcmp(argv[1], "race") != 0 && std::strcmp(argv[1], "pan") != 0)) {
        usage(stderr);
        return 1;
    }
    const int frames = argc == 4 ? std::atoi(argv[3]) : 48;
    if (frames < 1 || frames > pvsenc::MAX_FRAMES) {
        std::fprintf(stderr, "pvsdemo: 1 to %d frames\n", pvsenc::MAX_FRAMES);
        return 1;
    }
    const pvsenc::Animation a = std::strcmp(argv[1], "race") == 0 ? pvsdemo::race_track(frames) : pvsdemo::camera_pan(frames);
    std::error_code ec;
    std::filesystem::create_directories(argv[2], ec);
    for (size_t f = 0; f < a.frames.size(); f++) {
        char name[32];
        std::snprintf(name, sizeof name, "frame_%04zu.png", f + 1);
        const std::string path = (std::filesystem::path(argv[2]) / name).string();
        if (!write_indexed_png(path, a, a.frames[f])) {
            std::fprintf(stderr, "pvsdemo: %s: cannot write\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
