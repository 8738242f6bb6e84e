// tavrix_bench.cpp -- prints run-length codec MB/s beside memcpy, and tavrix -compress beside cp + sync
//
// Usage: tavrix_bench [library MB, default 256] [work folder, default /tmp] [keep]
// ("keep" leaves the generated library in the work folder for profiling.)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tavrix/sfx.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Wall-clock seconds since start on the steady clock, which never steps backwards, so clock
// adjustments during a run cannot skew a timing.
double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// A sound effect as recorded: a swept tone with noise under a decaying envelope, with
// digital silence before and after; the right channel lags the left a little and has
// noise of its own. 16-bit little-endian signed or 8-bit unsigned samples.
std::vector<uint8_t> make_sample(size_t bytes, bool sixteen, bool stereo, uint32_t seed) {
    std::vector<uint8_t> out(bytes);
    size_t channels = stereo ? 2 : 1;
    size_t frame = (sixteen ? 2 : 1) * channels;
    // Bytes past the last whole frame stay zero from the vector's initialisation; for example
    // 1,048,577 bytes of 16-bit stereo (4-byte frames) give 262,144 frames and one zero byte.
    size_t frames = bytes / frame;
    // The first 5% and the last 10% of frames are silent; level 0 becomes 0 in 16-bit and 128, the
    // unsigned midpoint, in 8-bit.
    size_t lead = frames / 20, tail = frames / 10;
    uint32_t noise = seed * 747796405u + 1;
    double phase = 0;
    for (size_t f = 0; f < frames; ++f) {
        double t = static_cast<double>(f) / static_cast<double>(frames);
        bool sounding = f >= lead && f + tail < frames;
        // The phase advances only while sounding, at 22050 steps a second, and the tone sweeps up
        // by 1800 Hz from 200 + 50 * (seed % 7) Hz; for example seed 3 halfway through is 200 +
        // 900 + 150 = 1250 Hz.
        if (sounding) phase += 2 * M_PI * (200 + 1800 * t + 50 * (seed % 7)) / 22050.0;
        for (size_t c = 0; c < channels; ++c) {
            double level = 0;
            if (sounding) {
                // The noise state advances once per channel of each sounding frame, so left and
                // right draw different noise.
                noise = noise * 1664525u + 1013904223u;
                // The top 16 bits scaled to [-0.5, 0.5) and then by 0.08 give noise within plus or
                // minus 0.04.
                double n = (static_cast<double>(noise >> 16) / 65536.0 - 0.5) * 0.08;
                // Channel c is 0.3 radians behind channel 0, and exp(-3t) decays to about 5% by
                // the end; at most 0.74 in size, a level scales to at most 23,680 in 16-bit or 128
                // plus or minus 89 in 8-bit, both within range.
                level = (std::sin(phase - 0.3 * static_cast<double>(c)) * 0.7 + n) * std::exp(-3 * t);
            }
            size_t at = f * frame + c * (sixteen ? 2 : 1);
            if (sixteen) {
                auto v = static_cast<int16_t>(std::lround(level * 32000));
                out[at] = static_cast<uint8_t>(v);
                // Low byte first: 16-bit samples are little-endian.
                out[at + 1] = static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8);
            } else {
                out[at] = static_cast<uint8_t>(128 + std::lround(level * 120));
            }
        }
    }
    return out;
}

void put_be(FILE* f, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) std::fputc(static_cast<int>((v >> s) & 0xFF), f);
}
void put_le(FILE* f, uint32_t v, int n) {
    for (int i = 0; i < n; ++i) std::fputc(static_cast<int>((v >> (8 * i)) & 0xFF), f);
}

// Writes a library of raw records totalling about `total` bytes; answers the largest sample.
size_t write_library(const std::string& path, size_t total) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        std::perror(path.c_str());
        std::exit(1);
    }
    std::vector<size_t> sizes;
    for (size_t sum = 0, i = 0; sum < total; ++i) {
        // For example i = 1: 7919 % 8 = 7, so 8 MB + 4099 = 8,392,707 bytes, rounded down to
        // 8,392,704 on the next line.
        size_t s = (1 + (i * 7919) % 8) * 1024 * 1024 + (i * 4099) % 65536;  // 1 to 8 MB
        // Multiples of 4 keep every sample a whole number of 16-bit stereo frames.
        s &= ~size_t{3};
        // The last size is the remainder rounded up to a multiple of 4, so the library can exceed
        // total by up to 3 bytes.
        if (sum + s > total) s = (total - sum + 3) & ~size_t{3};
        sizes.push_back(s);
        sum += s;
    }
    uint32_t data_length = 0;
    // The data chunk length counts each record's 17-byte header and its sample bytes; the closing
    // "END " marker is outside it.
    for (size_t s : sizes) data_length += static_cast<uint32_t>(17 + s);
    std::fwrite("FXHD", 1, 4, f);
    // Chunk lengths are big-endian; 34 is the 32-byte name plus the 2-byte little-endian sample
    // count written below.
    put_be(f, 34);
    char name[32] = "Benchmark library";
    std::fwrite(name, 1, 32, f);
    put_le(f, static_cast<uint32_t>(sizes.size()), 2);
    std::fwrite("FXDT", 1, 4, f);
    put_be(f, data_length);
    size_t largest = 0;
    for (size_t i = 0; i < sizes.size(); ++i) {
        // Two of every three samples are 16-bit and every even one is stereo: sample 0 is 8-bit
        // stereo, 1 is 16-bit mono, 2 is 16-bit stereo, 3 is 8-bit mono.
        bool sixteen = i % 3 != 0, stereo = i % 2 == 0;
        std::vector<uint8_t> data = make_sample(sizes[i], sixteen, stereo, static_cast<uint32_t>(i));
        uint8_t header[17] = {static_cast<uint8_t>(sixteen ? 2 : 1), static_cast<uint8_t>(stereo ? 1 : 0),
                              0xFF, 0x7F, 0x00, 0x80, 0, 0, 1, 0, 0, 0, 0};
        // Header bytes 13 to 16 hold the sample length, little-endian.
        for (int b = 0; b < 4; ++b) header[13 + b] = static_cast<uint8_t>(sizes[i] >> (8 * b));
        std::fwrite(header, 1, 17, f);
        std::fwrite(data.data(), 1, data.size(), f);
        // The largest sample sets the peak-memory target printed by compress_figures.
        if (sizes[i] > largest) largest = sizes[i];
    }
    std::fwrite("END ", 1, 4, f);
    std::fclose(f);
    return largest;
}

// One child's wall time from before fork to reaping, its peak resident size in kilobytes from
// wait4, and its raw wait status.
struct child_run {
    double seconds;
    long max_rss_kb;
    int status;
};

// args is taken by value because execvp needs non-const char pointers; argv points into this copy.
child_run run_child(std::vector<std::string> args, const std::string& folder) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // fork, not vfork: a vfork child's peak memory would include this program's.
    auto start = clock_type::now();
    pid_t pid = fork();
    if (pid == 0) {
        int null_fd = open("/dev/null", O_WRONLY);
        // Only standard output is silenced; errors from the tool still reach the terminal.
        dup2(null_fd, 1);
        // Exit codes 126 and 127 tell a failed chdir from a failed exec in the wait status.
        if (chdir(folder.c_str()) != 0) _exit(126);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    // wait4 reports the rusage of this child alone, not of earlier children.
    wait4(pid, &status, 0, &usage);
    return {seconds_since(start), usage.ru_maxrss, status};
}

void codec_figures() {
    const size_t n = 64u * 1024 * 1024;
    std::vector<uint8_t> in;
    in.reserve(n);
    // Appends 2 MB samples of rotating formats and seeds until 64 MB is reached; the resize below
    // trims any overshoot to exactly n.
    for (uint32_t i = 0; in.size() < n; ++i) {
        std::vector<uint8_t> s = make_sample(2u * 1024 * 1024, i % 3 != 0, i % 2 == 0, i);
        in.insert(in.end(), s.begin(), s.end());
    }
    in.resize(n);
    std::vector<uint8_t> packed(rle_bound(n)), unpacked(n), copy(n);
    double best_encode = 1e9, best_decode = 1e9, best_copy = 1e9;
    size_t stream = 0;
    // Each figure is the fastest of three rounds; the first round also pays the page faults of the
    // freshly allocated buffers.
    for (int round = 0; round < 3; ++round) {
        auto t = clock_type::now();
        size_t pos = 0;
        // The returned stream length is what rle_unpack is given as its input size.
        stream = rle_pack(in.data(), n, &pos, packed.data(), packed.size());
        best_encode = std::min(best_encode, seconds_since(t));
        t = clock_type::now();
        size_t used = 0;
        size_t out = rle_unpack(packed.data(), stream, &used, unpacked.data(), n);
        best_decode = std::min(best_decode, seconds_since(t));
        // Checked every round, and the program exits, so no speed of a wrong decoder is printed.
        if (out != n || std::memcmp(unpacked.data(), in.data(), n) != 0) {
            std::puts("round trip FAILED");
            std::exit(1);
        }
        t = clock_type::now();
        std::memcpy(copy.data(), in.data(), n);
        best_copy = std::min(best_copy, seconds_since(t));
    }
    // MB/s is 64 divided by the best seconds; for example 0.02 s gives 3200 MB/s.
    double mb = static_cast<double>(n) / (1024.0 * 1024.0);
    std::printf("Run-length codec over %.0f MB of samples (stream %.1f%% of input), best of 3:\n", mb,
                100.0 * static_cast<double>(stream) / static_cast<double>(n));
    std::printf("  rle_encode %8.0f MB/s\n  rle_decode %8.0f MB/s\n  memcpy     %8.0f MB/s\n", mb / best_encode,
                mb / best_decode, mb / best_copy);
}

void compress_figures(size_t total_mb, const std::string& base, bool keep) {
    // The process id in the folder name keeps concurrent runs apart.
    std::string folder = base + "/tavrix_bench_" + std::to_string(getpid());
    std::string mkdir = "mkdir -p '" + folder + "'";
    if (std::system(mkdir.c_str()) != 0) std::exit(1);
    std::string lib = folder + "/LIBRARY.SFX";
    size_t largest = write_library(lib, total_mb * 1024 * 1024);
    double best_cp = 1e9, best_tavrix = 1e9;
    long rss = 0;
    for (int round = 0; round < 3; ++round) {
        // The baseline writes the same bytes safely too: a copy flushed to the disk, as
        // tavrix flushes its output before renaming it into place.
        child_run cp = run_child({"cp", lib, folder + "/WORK.SFX"}, folder);
        child_run sync = run_child({"sync", folder + "/WORK.SFX"}, folder);
        // The relative name works because run_child changes into folder before exec.
        child_run tx = run_child({TAVRIX_BIN, "WORK.SFX", "-compress", "-b"}, folder);
        if (!WIFEXITED(tx.status) || WEXITSTATUS(tx.status) != 0) {
            std::printf("tavrix -compress failed (status %d)\n", tx.status);
            std::exit(1);
        }
        best_cp = std::min(best_cp, cp.seconds + sync.seconds);
        best_tavrix = std::min(best_tavrix, tx.seconds);
        // Memory keeps the worst round, while the times keep the best.
        rss = std::max(rss, tx.max_rss_kb);
    }
    double largest_mb = static_cast<double>(largest) / (1024.0 * 1024.0);
    std::printf("tavrix -compress on a %zu MB library (largest sample %.1f MB), best of 3:\n", total_mb, largest_mb);
    // For example 0.5 s for cp + sync and 1.2 s for tavrix print a ratio of 2.40.
    std::printf("  cp + sync         %7.3f s\n  tavrix -compress  %7.3f s\n  ratio             %7.2f x cp + sync "
                "(target: at most 3)\n",
                best_cp, best_tavrix, best_tavrix / best_cp);
    // ru_maxrss kilobytes over 1024 give MB; samples are at most 8 MB + 65,535 bytes, so the
    // target stays under about 24.1 MB.
    std::printf("  peak memory       %7.1f MB (target: at most largest sample + 16 = %.1f MB)\n",
                static_cast<double>(rss) / 1024.0, largest_mb + 16);
    if (keep) {
        std::printf("  library kept in %s\n", folder.c_str());
        return;
    }
    std::string clean = "rm -rf '" + folder + "'";
    if (std::system(clean.c_str()) != 0) std::puts("could not remove the work folder");
}

}  // namespace

int main(int argc, char** argv) {
    // A non-numeric argument parses as 0, which falls back to 256 below.
    size_t total_mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
    std::string base = argc > 2 ? argv[2] : "/tmp";
    bool keep = argc > 3 && std::strcmp(argv[3], "keep") == 0;
    compress_figures(total_mb ? total_mb : 256, base, keep);
    codec_figures();
    return 0;
}
