// pvsenc.cpp -- makes a PVS animation from PNG frames: reads them, gives them one palette, encodes, writes the file
#include <libimagequant.h>
#include <png.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "tools/pvs_encode.h"
#include "tools/tool_options.h"

namespace {

namespace fs = std::filesystem;
using pvsenc::Bytes;
using pvsenc::Rgb;

// The three number arguments fill the limits into the --max-record line: RECORD_MIN_LIMIT as the
// least, RECORD_LIMIT as the most and again as the default.
void usage(FILE* to) {
    std::fprintf(to,
                 "usage: pvsenc [options] OUT.pvs FRAME.png...\n"
                 "       pvsenc [options] OUT.pvs FOLDER      the folder's *.png frames in name order\n"
                 "\n"
                 "Makes a PVS animation that vidorn plays: the first frame as the key frame, then\n"
                 "each frame coded against the one before it, losslessly. Frames are at most\n"
                 "320 x 200 and all of one size. Indexed PNGs keep their palette; RGB(A) frames\n"
                 "share one palette of 255 colours and black (exact when they have no more colours).\n"
                 "Colours are kept to the VGA's 6 bits per component; palette entry 0 is black.\n"
                 "The format holds no frame rate: vidorn's keys 0 to 9 set the speed.\n"
                 "\n"
                 "options:\n"
                 "  --cells 8|4          cell size (default 8; 4 suits fine detail of many colours,\n"
                 "                       and encodes more slowly)\n"
                 "  --max-record BYTES   most bytes of one delta record, %u to %u (default %u, what\n"
                 "                       the streamed reader takes); a frame that needs more is\n"
                 "                       tried in the other cell size, then stored as a key frame\n"
                 "  --dither             dither RGB frames that have more than 255 colours\n"
                 "  --help               this text\n"
                 "  --version            the version\n",
                 pvsenc::RECORD_MIN_LIMIT, pvsenc::RECORD_LIMIT, pvsenc::RECORD_LIMIT);
}

// Prints the message after the tool's name and ends the run with status 1, so the helpers below
// that call it never return to their caller on error.
[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "pvsenc: %s\n", message.c_str());
    std::exit(1);
}

// --- PNG frames

struct Png {
    int width = 0;
    int height = 0;
    bool indexed = false;
    std::vector<Rgb> palette;  // indexed frames
    // For indexed frames, one index byte per pixel after packing; otherwise four bytes per pixel,
    // because read_png turns every other colour type into 8-bit RGBA.
    Bytes pixels;              // indices, or RGBA, top row first
};

// libpng's error callback jumps back to read_png through jump; text keeps the message so that
// read_png can still report it after the jump.
struct PngError {
    jmp_buf jump;
    char text[200] = "";
};

// Registered as libpng's error function with a PngError as its error pointer; it copies the
// message, cutting it to 199 characters, and longjmps to read_png's setjmp instead of returning
// into libpng.
void png_error_to_text(png_structp png, png_const_charp message) {
    auto* e = static_cast<PngError*>(png_get_error_ptr(png));
    std::snprintf(e->text, sizeof e->text, "%s", message);
    longjmp(e->jump, 1);
}

// Warnings are dropped so that files libpng can still read are accepted without output.
void png_warning_ignored(png_structp, png_const_charp) {}

// Reads one frame; frames larger than 320 x 200 are refused before their pixels are read.
std::string read_png(const std::string& path, Png& out) {
    // Returns an empty string on success, or a message without the path, which main adds.
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return std::string("cannot read: ") + std::strerror(errno);
    uint8_t signature[8] = {};
    // The 8 signature bytes are checked here by hand; png_set_sig_bytes below tells libpng they
    // are already consumed.
    if (std::fread(signature, 1, 8, f) != 8 || png_sig_cmp(signature, 0, 8) != 0) {
        std::fclose(f);
        return "not a PNG file";
    }
    PngError e;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &e, png_error_to_text, png_warning_ignored);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    std::vector<png_bytep> rows;
    std::string error;
    if (!png || !info) {
        error = "out of memory";
    } else if (setjmp(e.jump)) {
        error = std::string("damaged PNG file: ") + e.text;
    } else {
        png_init_io(png, f);
        png_set_sig_bytes(png, 8);
        png_read_info(png, info);
        out.width = static_cast<int>(png_get_image_width(png, info));
        out.height = static_cast<int>(png_get_image_height(png, info));
        const int type = png_get_color_type(png, info);
        const int depth = png_get_bit_depth(png, info);
        if (out.width > pvsenc::MAX_WIDTH || out.height > pvsenc::MAX_HEIGHT) {
            error = "frame of " + std::to_string(out.width) + " x " + std::to_string(out.height) +
                    " pixels: PVS frames are at most 320 x 200";
        } else {
            out.indexed = type == PNG_COLOR_TYPE_PALETTE;
            if (out.indexed) {
                // Palettes of 1, 2 or 4 bits are expanded to one byte per index, so pixels holds
                // indices directly.
                if (depth < 8) png_set_packing(png);
                png_colorp colours = nullptr;
                int count = 0;
                // The palette may have fewer than 256 colours; keep_palette pads it with black and
                // flattened_rgba shows indices past its end as black.
                png_get_PLTE(png, info, &colours, &count);
                for (int i = 0; i < count; i++) out.palette.push_back({colours[i].red, colours[i].green, colours[i].blue});
            } else {
                // These transforms take every non-palette type to 8-bit RGBA: 16-bit samples drop
                // to 8, grey becomes RGB, tRNS becomes alpha, and an opaque alpha of 0xFF is added
                // when there is none; a 1-bit grey pixel thus ends as four bytes.
                png_set_strip_16(png);
                if (type == PNG_COLOR_TYPE_GRAY || type == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
                if (type == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
                if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
                png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
            }
            png_set_interlace_handling(png);
            // Must come after the transforms so that png_get_rowbytes counts the transformed rows,
            // for example 1280 bytes for a 320-pixel RGB row.
            png_read_update_info(png, info);
            const size_t row_bytes = png_get_rowbytes(png, info);
            out.pixels.assign(row_bytes * static_cast<size_t>(out.height), 0);
            for (int y = 0; y < out.height; y++) rows.push_back(&out.pixels[row_bytes * static_cast<size_t>(y)]);
            png_read_image(png, rows.data());
            png_read_end(png, nullptr);
        }
    }
    // Reached on every path, including after a longjmp, so the read structures and the file are
    // released once.
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    return error;
}

// --- One palette for the animation

// Indexed frames that all have one palette keep it and their indices; entry 0, which
// vidorn shows black, is kept for black by moving its colour to an entry no pixel uses.
bool shown_black(const Rgb& c) {
    // True when all three components fall to DAC level 0, that is, when the screen shows the
    // colour black.
    return pvsenc::dac_level(c[0]) == 0 && pvsenc::dac_level(c[1]) == 0 && pvsenc::dac_level(c[2]) == 0;
}

// Expects every frame to be indexed with the same palette, as one_palette checks; it copies the
// indices and pads the palette to 256 entries with black.
std::string keep_palette(const std::vector<Png>& frames, pvsenc::Animation& a) {
    std::vector<Rgb> palette = frames[0].palette;
    palette.resize(256, Rgb{0, 0, 0});
    for (const Png& p : frames) a.frames.push_back(p.pixels);
    bool used[256] = {};
    for (const Bytes& f : a.frames) {
        for (const uint8_t v : f) used[v] = true;
    }
    // Only matters when some pixel uses entry 0 with a colour that is not shown black, since entry
    // 0 is forced to black at the end.
    if (used[0] && !shown_black(palette[0])) {
        int move_to = -1;
        for (int i = 1; i < 256 && move_to < 0; i++) {
            // An unused entry or one already holding entry 0's colour can take those pixels; for
            // example, with entry 0 red and entry 17 unused, entry 17 becomes red and every 0
            // becomes 17.
            if (!used[i] || palette[i] == palette[0]) move_to = i;
        }
        int black = -1;
        for (int i = 1; i < 256 && black < 0; i++) {
            if (shown_black(palette[i])) black = i;
        }
        if (move_to >= 0) {
            palette[move_to] = palette[0];
            for (Bytes& f : a.frames) std::replace(f.begin(), f.end(), uint8_t{0}, static_cast<uint8_t>(move_to));
        } else if (black >= 0) {
            // With no such entry, the indices of entry 0 and the first entry shown black are
            // swapped; pixels that were black now use entry 0, which is black after all.
            palette[black] = palette[0];  // black pixels take entry 0, entry 0's take black's
            for (Bytes& f : a.frames) {
                for (uint8_t& v : f) v = v == 0 ? static_cast<uint8_t>(black) : v == black ? 0 : v;
            }
        } else {
            return "the frames use all 256 palette entries and entry 0 is not black; vidorn shows entry 0 black, "
                   "so one entry must be free or black";
        }
    }
    // Set on every path, so entry 0 is black even when no pixel used it.
    palette[0] = Rgb{0, 0, 0};
    std::copy(palette.begin(), palette.end(), a.palette.begin());
    return "";
}

// RGBA pixels over black, as the screen shows them.
Bytes flattened_rgba(const Png& p) {
    // Used for frames that do not share one palette; every pixel becomes opaque RGB, as it would
    // look drawn over black.
    Bytes out(static_cast<size_t>(p.width) * p.height * 4);
    for (size_t i = 0; i < out.size() / 4; i++) {
        uint8_t c[4] = {0, 0, 0, 255};
        if (p.indexed) {
            const uint8_t v = p.pixels[i];
            // Indices past the frame's palette keep the black the pixel starts as.
            if (v < p.palette.size()) std::copy(p.palette[v].begin(), p.palette[v].end(), c);
        } else {
            // Colour is scaled by alpha with rounding: component 200 with alpha 128 gives (25600 +
            // 127) / 255 = 100.
            for (int k = 0; k < 3; k++) c[k] = static_cast<uint8_t>((p.pixels[4 * i + k] * p.pixels[4 * i + 3] + 127) / 255);
        }
        c[3] = 255;
        std::copy(c, c + 4, &out[4 * i]);
    }
    return out;
}

// Frames with at most 255 colours besides black keep them exactly.
bool exact_colours(const std::vector<Bytes>& rgba, pvsenc::Animation& a) {
    // Maps each colour packed as 0xRRGGBB to its palette entry; pure black is preset to entry 0,
    // and new colours take entries 1 to 255 in the order they are first met.
    std::unordered_map<uint32_t, uint8_t> index;
    index[0] = 0;  // black is entry 0
    for (const Bytes& f : rgba) {
        for (size_t i = 0; i < f.size(); i += 4) {
            const uint32_t key = (uint32_t{f[i]} << 16) | (uint32_t{f[i + 1]} << 8) | f[i + 2];
            if (index.count(key)) continue;
            // A 257th colour does not fit, so the function gives up; frames are pushed only after
            // the loop, though palette entries may already be written.
            if (index.size() == 256) return false;
            const auto entry = static_cast<uint8_t>(index.size());
            index[key] = entry;
            a.palette[entry] = {f[i], f[i + 1], f[i + 2]};
        }
    }
    for (const Bytes& f : rgba) {
        Bytes frame(f.size() / 4);
        for (size_t i = 0; i < frame.size(); i++) {
            // Every colour was entered by the first loop, so operator[] only looks up here.
            frame[i] = index[(uint32_t{f[4 * i]} << 16) | (uint32_t{f[4 * i + 1]} << 8) | f[4 * i + 2]];
        }
        a.frames.push_back(std::move(frame));
    }
    return true;
}

// More colours: one palette of 255 for the whole animation from the quantizer, fitted to
// the histogram of every frame; entry 0 stays black.
std::string quantize(const std::vector<Bytes>& rgba, int width, int height, bool dither, pvsenc::Animation& a) {
    // One histogram over all frames gives a single palette shared by every frame; 255 colours
    // leave entry 0 for black.
    liq_attr* attr = liq_attr_create();
    liq_set_max_colors(attr, 255);
    liq_set_min_posterization(attr, 2);  // the DAC keeps 6 bits of each component
    liq_histogram* histogram = liq_histogram_create(attr);
    std::vector<liq_image*> images;
    for (const Bytes& f : rgba) {
        images.push_back(liq_image_create_rgba(attr, f.data(), width, height, 0));
        liq_histogram_add_image(histogram, attr, images.back());
    }
    liq_result* result = nullptr;
    std::string error;
    if (liq_histogram_quantize(histogram, attr, &result) != LIQ_OK) {
        error = "the colours of the frames cannot be quantized";
    } else {
        liq_set_dithering_level(result, dither ? 1.0f : 0.0f);
        for (liq_image* image : images) {
            Bytes frame(static_cast<size_t>(width) * height);
            liq_write_remapped_image(result, image, frame.data(), frame.size());
            // The quantizer's indices 0 to 254 move up by one to match its palette stored from
            // entry 1, so no pixel uses entry 0.
            for (uint8_t& v : frame) v = static_cast<uint8_t>(v + 1);
            a.frames.push_back(std::move(frame));
        }
        const liq_palette* palette = liq_get_palette(result);
        // When the quantizer returns fewer than 255 colours, the rest stay black from the reset in
        // one_palette.
        for (unsigned i = 0; i < palette->count && i < 255; i++) {
            a.palette[i + 1] = {palette->entries[i].r, palette->entries[i].g, palette->entries[i].b};
        }
        liq_result_destroy(result);
    }
    // The images and histogram are released on both the success and the failure path.
    for (liq_image* image : images) liq_image_destroy(image);
    liq_histogram_destroy(histogram);
    liq_attr_destroy(attr);
    return error;
}

// Tries three ways in turn: a palette shared by all indexed frames, an exact palette of at most
// 255 colours plus black, then quantizing; each writes the frames and palette into a. Width and
// height come from the first frame, since main has checked that all frames match it.
std::string one_palette(const std::vector<Png>& frames, bool dither, pvsenc::Animation& a) {
    a.width = frames[0].width;
    a.height = frames[0].height;
    const bool shared = std::all_of(frames.begin(), frames.end(), [&](const Png& p) {
        return p.indexed && p.palette == frames[0].palette;
    });
    if (shared) return keep_palette(frames, a);
    std::vector<Bytes> rgba;
    for (const Png& p : frames) rgba.push_back(flattened_rgba(p));
    if (exact_colours(rgba, a)) return "";
    // Removes what the failed exact attempt wrote before the quantizer fills the palette again.
    a.frames.clear();
    a.palette = {};
    return quantize(rgba, a.width, a.height, dither, a);
}

// --- Files

std::vector<std::string> frames_in_folder(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    // Errors of the iterator land in ec and are reported after the loop.
    for (const fs::directory_entry& e : fs::directory_iterator(folder, ec)) {
        std::string ext = e.path().extension().string();
        // The extension is compared in lower case, so frame.PNG counts as well.
        std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char ch) { return std::tolower(ch); });
        if (ext == ".png" && e.is_regular_file()) names.push_back(e.path().string());
    }
    if (ec) fail(folder + ": cannot read the folder: " + ec.message());
    // Sorting is by path text, so frame_10.png comes before frame_2.png; zero-padded numbers keep
    // frame order.
    std::sort(names.begin(), names.end());
    if (names.empty()) fail(folder + ": no PNG frames in the folder");
    return names;
}

// Written under a temporary name beside the output and renamed when complete, so that
// a failed run never leaves a file that looks like an animation.
void write_output(const std::string& out, const Bytes& file) {
    const fs::path target(out);
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    fs::path temp;
    FILE* f = nullptr;
    // The x mode makes fopen fail with EEXIST when the name is taken, so up to 100 numbered names
    // are tried; any other error stops at once.
    for (int n = 0; n < 100 && !f; n++) {
        // The temporary file sits in the output's own folder, so the rename below stays within one
        // folder.
        temp = folder / ("." + target.filename().string() + ".pvsenc-" + std::to_string(n));
        f = std::fopen(temp.c_str(), "wbx");
        if (!f && errno != EEXIST) break;
    }
    if (!f) fail(out + ": cannot write: " + std::strerror(errno));
    const bool written = std::fwrite(file.data(), 1, file.size(), f) == file.size();
    // Kept because fclose may change errno; the message uses fclose's error only when the write
    // itself succeeded.
    const int saved = errno;
    if (std::fclose(f) != 0 || !written) {
        std::remove(temp.c_str());
        fail(out + ": cannot write: " + std::strerror(written ? errno : saved));
    }
    std::error_code ec;
    fs::rename(temp, target, ec);
    if (ec) {
        std::remove(temp.c_str());
        fail(out + ": cannot write: " + ec.message());
    }
}

}  // namespace

int main(int argc, char** argv) {
    pvsenc::Settings settings;
    bool dither = false;
    std::vector<std::string> args;
    handle_standard_options(argc, argv, "pvsenc", usage);
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        // Takes the next argument as the option's value and moves i past it, so the value is never
        // read as an input.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) fail(a + " needs a value (pvsenc --help)");
            return argv[++i];
        };
        if (a == "-h") {
            usage(stdout);
            return 0;
        } else if (a == "--cells") {
            const std::string v = value();
            if (v != "8" && v != "4") fail("--cells takes 8 or 4, not " + v);
            settings.cell_log2 = v == "8" ? 3 : 2;
        } else if (a == "--max-record") {
            const std::string v = value();
            char* end = nullptr;
            const unsigned long n = std::strtoul(v.c_str(), &end, 10);
            // The end check refuses trailing text, so "1e3" fails; a negative value wraps to a
            // huge number in strtoul and fails the range check.
            if (v.empty() || *end != 0 || n < pvsenc::RECORD_MIN_LIMIT || n > pvsenc::RECORD_LIMIT) {
                fail("--max-record takes " + std::to_string(pvsenc::RECORD_MIN_LIMIT) + " to " +
                     std::to_string(pvsenc::RECORD_LIMIT) + " bytes, not " + v);
            }
            settings.max_record = static_cast<uint32_t>(n);
        } else if (a == "--dither") {
            dither = true;
        } else if (a.size() > 1 && a[0] == '-') {
            fail("unknown option " + a + " (pvsenc --help)");
        } else {
            args.push_back(a);
        }
    }
    if (args.size() < 2) {
        usage(stderr);
        return 1;
    }
    const std::string out = args[0];
    std::vector<std::string> inputs(args.begin() + 1, args.end());
    // A single folder argument is replaced by its PNG files in name order.
    if (inputs.size() == 1 && fs::is_directory(inputs[0])) inputs = frames_in_folder(inputs[0]);
    if (fs::is_directory(out)) fail(out + ": is a folder; name the output file");
    // Checked before any PNG is read, so too many frames fail quickly.
    if (inputs.size() > static_cast<size_t>(pvsenc::MAX_FRAMES)) {
        fail(std::to_string(inputs.size()) + " frames: a PVS file holds at most " + std::to_string(pvsenc::MAX_FRAMES));
    }

    std::vector<Png> frames(inputs.size());
    for (size_t i = 0; i < inputs.size(); i++) {
        const std::string error = read_png(inputs[i], frames[i]);
        if (!error.empty()) fail(inputs[i] + ": " + error);
        // Every frame is compared with the first; the first passes against itself.
        if (frames[i].width != frames[0].width || frames[i].height != frames[0].height) {
            fail(inputs[i] + ": frame of " + std::to_string(frames[i].width) + " x " + std::to_string(frames[i].height) +
                 " pixels; the first frame, " + inputs[0] + ", is " + std::to_string(frames[0].width) + " x " +
                 std::to_string(frames[0].height) + " and every frame must have its size");
        }
    }
    pvsenc::Animation animation;
    const std::string error = one_palette(frames, dither, animation);
    if (!error.empty()) fail(error);
    // The animation holds its own copies of the indices, so the decoded PNGs are destroyed before
    // encoding.
    frames.clear();

    const pvsenc::Result r = pvsenc::encode(animation, settings);
    if (!r.ok) fail(out + ": " + r.error);
    // Reached only after encode succeeded, so a failed run writes nothing.
    write_output(out, r.file);

    const size_t n = animation.frames.size();
    std::printf("pvsenc: %s: %zu frame%s of %d x %d, %d x %d cells, %d key frame%s, %zu bytes", out.c_str(), n,
                n == 1 ? "" : "s", animation.width, animation.height, 1 << settings.cell_log2, 1 << settings.cell_log2,
                r.stats.key_frames, r.stats.key_frames == 1 ? "" : "s", r.file.size());
    // Integer division; n is at least 1, because main needs one input and the folder path fails
    // when it finds none.
    std::printf(" (%zu per frame)\n", r.file.size() / n);
    const long* c = r.stats.cells;
    // The cells array is indexed by cell type; they print here as same = 5, move A, B, C = 0, 1,
    // 2, move X = 6, move Y = 7, fill = 3, two-colour = 4.
    std::printf("  cells: %ld same, %ld move A, %ld move B, %ld move C, %ld move X, %ld move Y, %ld fill, %ld two-colour; "
                "%d shifted frames, %ld blob pixels, %ld error pixels\n",
                c[5], c[0], c[1], c[2], c[6], c[7], c[3], c[4], r.stats.shifted_frames, r.stats.blob_pixels,
                r.stats.error_pixels);
    return 0;
}
