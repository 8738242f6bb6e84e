// pvsexport.cpp -- writes the frames of a PVS animation as PNG files or raw RGB24 images
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/png_file.h"
#include "platform/system.h"
#include "tools/tool_options.h"
#include "vidorn/depack.h"
#include "vidorn/vinf.h"

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 200;
// One output frame is 320 x 200 x 3 = 192000 bytes, the size of each raw RGB24 image.
constexpr size_t kRgbFrameBytes = static_cast<size_t>(kWidth) * kHeight * 3;

// Globals, because report_failed_check gets only the check's text and place and still has to name
// the file and frame.
const char* g_input = "";
int g_frame = 0;  // frame being produced, for the messages

void usage(FILE* to) {
    std::fprintf(to,
                 "usage: pvsexport FILE.pvs --png DIR    frames as DIR/frame_0001.png, ...\n"
                 "       pvsexport FILE.pvs --rgb OUT    frames as raw RGB24 320x200, top row first\n"
                 "                                       (OUT may be - for standard output)\n"
                 "       pvsexport --help | --version\n");
}

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "pvsexport: %s\n", message.c_str());
    std::exit(1);
}

// Appends the whole file to out in 64 KiB chunks; on failure error holds the text of errno.
bool read_file(const char* path, std::vector<uint8_t>& out, std::string& error) {
    FILE* f = std::fopen(path, "rb");
    if (!f) {
        error = std::strerror(errno);
        return false;
    }
    uint8_t chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) out.insert(out.end(), chunk, chunk + n);
    const bool ok = !std::ferror(f);
    if (!ok) error = std::strerror(errno);
    std::fclose(f);
    return ok;
}

// The colours vidorn shows for the file as its first file: the file's palette with
// entry 0 black, each 6-bit DAC value widened to 8 bits.
void palette_rgb(uint8_t out[768]) {
    uint8_t dac[768] = {};
    GetPVSPalette(dac, 256, 0);
    dac[0] = dac[1] = dac[2] = 0;
    // Widens 6 bits to 8 by repeating the top bits: 63 gives 252 | 3 = 255, and 32 gives 128 | 2 =
    // 130.
    for (int i = 0; i < 768; i++) out[i] = static_cast<uint8_t>((dac[i] << 2) | (dac[i] >> 4));
}

void to_rgb(const std::vector<uint8_t>& image, const uint8_t palette[768], std::vector<uint8_t>& rgb) {
    rgb.resize(kRgbFrameBytes);
    // Each index picks three bytes from the 768-byte palette; rgb is sized for a full frame.
    for (size_t i = 0; i < image.size(); i++) std::memcpy(&rgb[3 * i], &palette[3 * image[i]], 3);
}

bool write_png(const std::string& path, const std::vector<uint8_t>& rgb) {
    return png_write_file(path.c_str(), kWidth, kHeight, rgb.data());
}

}  // namespace

// The reader's and decoder's checks end here instead of in the run-time report, so that
// the message names the file and the frame.
[[noreturn]] static void report_failed_check(const char* expr, const char* file, int line) {
    // Ends the run with status 1 and names the failed check together with the file and frame in
    // progress.
    std::fprintf(stderr, "pvsexport: %s: frame %d cannot be decoded: check \"%s\" failed (%s line %d)\n", g_input,
                 g_frame, expr, file, line);
    std::exit(1);
}

// Bad usage exits with 2, other failures with 1 through fail.
int main(int argc, char** argv) {
    handle_standard_options(argc, argv, "pvsexport", usage);
    if (argc != 4 || (std::strcmp(argv[2], "--png") != 0 && std::strcmp(argv[2], "--rgb") != 0)) {
        usage(stderr);
        return 2;
    }
    g_input = argv[1];
    // Installed before the file is opened, so the reader's checks during InitMemDecompressor
    // report through the handler too.
    runtime_set_assert_handler(report_failed_check);
    const bool png = std::strcmp(argv[2], "--png") == 0;
    const std::string out = argv[3];

    std::vector<uint8_t> file;
    std::string error;
    if (!read_file(g_input, file, error)) fail(std::string(g_input) + ": cannot read: " + error);
    // Set before opening, because opening the file also produces the first frame.
    g_frame = 1;
    if (!InitMemDecompressor(file.data(), static_cast<uint32_t>(file.size()))) {
        fail(std::string(g_input) + ": not a PVS animation: " + VinfErrorText);
    }
    uint8_t palette[768];
    palette_rgb(palette);

    FILE* raw = nullptr;
    if (png) {
        std::error_code ec;
        std::filesystem::create_directories(out, ec);
        if (ec) fail(out + ": cannot create the directory: " + ec.message());
    } else {
        raw = out == "-" ? stdout : std::fopen(out.c_str(), "wb");
        if (!raw) fail(out + ": cannot write: " + std::strerror(errno));
    }

    std::vector<uint8_t> image(SCREEN_IMAGE_BYTES), rgb;
    // The first frame is available after InitMemDecompressor; each pass writes the current frame
    // and then decodes the next, until DecompressFrame returns something other than 1.
    for (;;) {
        GetFrameToBuffer(image.data());
        to_rgb(image, palette, rgb);
        if (png) {
            char name[32];
            std::snprintf(name, sizeof name, "frame_%04d.png", g_frame);
            const std::string path = (std::filesystem::path(out) / name).string();
            if (!write_png(path, rgb)) fail(path + ": cannot write");
        } else if (std::fwrite(rgb.data(), 1, rgb.size(), raw) != rgb.size()) {
            fail(out + ": cannot write: " + std::strerror(errno));
        }
        // Counted up before decoding, so a failed check inside DecompressFrame names the frame
        // being decoded.
        g_frame++;
        if (DecompressFrame() != 1) break;
        // A damaged frame is reported and still written, showing the older picture the decoder
        // kept.
        if (ErrorCodeX != DEPACK_OK) {
            std::fprintf(stderr, "pvsexport: %s: frame %d is damaged (decoder error %d) and shows an older picture\n",
                         g_input, g_frame, ErrorCodeX);
        }
    }
    // Standard output is flushed, not closed; a named file is closed and checked for an error.
    if (raw && raw != stdout && std::fclose(raw) != 0) fail(out + ": cannot write: " + std::strerror(errno));
    if (raw == stdout && std::fflush(stdout) != 0) fail("standard output: cannot write");
    CleanUpDecompressor();
    return 0;
}
