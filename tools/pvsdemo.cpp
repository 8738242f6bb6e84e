// pvsdemo.cpp -- writes the frames of a demo animation as indexed PNG files, for pvsenc
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/png_file.h"
#include "tools/pvs_demo_track.h"
#include "tools/tool_options.h"

namespace {

// Flattens the animation's 256 palette entries into consecutive red, green and blue bytes and
// passes all 256 with one frame's indices to png_write_file, so every frame file carries the full
// palette; the result is png_write_file's.
bool write_indexed_png(const std::string& path, const pvsenc::Animation& a, const pvsenc::Bytes& frame) {
    uint8_t colours[256 * 3];
    for (int i = 0; i < 256; i++) {
        for (int k = 0; k < 3; k++) colours[3 * i + k] = a.palette[i][k];
    }
    return png_write_file(path.c_str(), a.width, a.height, frame.data(), colours, 256);
}

void usage(FILE* to) {
    std::fprintf(to,
                 "usage: pvsdemo race|pan FOLDER [FRAMES]   writes FOLDER/frame_0001.png, ... (48 frames)\n"
                 "       pvsdemo --help | --version\n");
}

}  // namespace

// Accepts the demo name and a folder, with an optional frame count; any other count or name prints
// the usage and exits with 1.
int main(int argc, char** argv) {
    handle_standard_options(argc, argv, "pvsdemo", usage);
    if (argc < 3 || argc > 4 || (std::strcmp(argv[1], "race") != 0 && std::strcmp(argv[1], "pan") != 0)) {
        usage(stderr);
        return 1;
    }
    // atoi gives 0 for text that is not a number, so "ten" becomes 0 and is refused by the range
    // check below, like 510 is.
    const int frames = argc == 4 ? std::atoi(argv[3]) : 48;
    if (frames < 1 || frames > pvsenc::MAX_FRAMES) {
        std::fprintf(stderr, "pvsdemo: 1 to %d frames\n", pvsenc::MAX_FRAMES);
        return 1;
    }
    const pvsenc::Animation a = std::strcmp(argv[1], "race") == 0 ? pvsdemo::race_track(frames) : pvsdemo::camera_pan(frames);
    std::error_code ec;
    // The error code is not looked at; a folder that cannot be made shows up as the first PNG that
    // cannot be written.
    std::filesystem::create_directories(argv[2], ec);
    for (size_t f = 0; f < a.frames.size(); f++) {
        char name[32];
        // Names are numbered from 1 with four digits, so f = 0 gives frame_0001.png and f = 508
        // gives frame_0509.png; the fixed width keeps pvsenc's name sort in frame order.
        std::snprintf(name, sizeof name, "frame_%04zu.png", f + 1);
        const std::string path = (std::filesystem::path(argv[2]) / name).string();
        if (!write_indexed_png(path, a, a.frames[f])) {
            std::fprintf(stderr, "pvsdemo: %s: cannot write\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
