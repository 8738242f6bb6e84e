// pvsenc_bench.cpp -- pvsenc's bytes per frame beside gzip -9 and xz -9 of the raw frames, and its frames per second
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "tools/pvs_demo_track.h"
#include "tools/pvs_encode.h"

namespace {

// Processor time of this process: one core, whatever else the machine runs.
double cpu_seconds() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Bytes that a compressor makes of the raw frames, run as users run it.
long compressed_size(const std::string& raw, const char* command) {
    // The compressor writes to a pipe and wc -c counts the bytes; the size stays -1 if the pipe
    // cannot start or its output does not parse.
    const std::string line = std::string(command) + " -c " + raw + " | wc -c";
    FILE* p = popen(line.c_str(), "r");
    long size = -1;
    if (p) {
        if (std::fscanf(p, "%ld", &size) != 1) size = -1;
        pclose(p);
    }
    return size;
}

struct Figures {
    bool ok;
    double bytes_per_frame, gzip_per_frame, xz_per_frame, frames_per_second;
};

Figures measure(const char* name, const pvsenc::Animation& a, int cell_log2, int rounds) {
    const std::string raw = "/tmp/pvsenc_bench_" + std::to_string(getpid()) + ".raw";
    FILE* f = std::fopen(raw.c_str(), "wb");
    // Frames are concatenated with no header, so gzip and xz compress exactly the raw pixels.
    for (const pvsenc::Bytes& frame : a.frames) std::fwrite(frame.data(), 1, frame.size(), f);
    std::fclose(f);
    const double n = static_cast<double>(a.frames.size());
    const long gzip = compressed_size(raw, "gzip -9");
    const long xz = compressed_size(raw, "xz -9");
    // The raw file is removed before timing, so only the encoding is measured.
    std::remove(raw.c_str());

    pvsenc::Settings s;
    s.cell_log2 = cell_log2;
    pvsenc::Result r;
    const double start = cpu_seconds();
    // The last round's result is kept; the time is the average per round.
    for (int i = 0; i < rounds; i++) r = pvsenc::encode(a, s);
    const double seconds = (cpu_seconds() - start) / rounds;
    // Frames per second is frames over one round's seconds; for example 48 frames in 0.4 s give
    // 120.
    const Figures fig{r.ok, static_cast<double>(r.file.size()) / n, gzip / n, xz / n, n / seconds};
    // The /gzip column below 1 means pvsenc is smaller than gzip -9.
    std::printf("  %-22s %d x %d cells  %8.0f  %8.0f  %8.0f   %5.2f   %7.1f   %s\n", name, 1 << cell_log2, 1 << cell_log2,
                fig.bytes_per_frame, fig.gzip_per_frame, fig.xz_per_frame, fig.bytes_per_frame / fig.gzip_per_frame,
                fig.frames_per_second, r.ok ? "" : r.error.c_str());
    return fig;
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    const int frames = quick ? 8 : 48, rounds = quick ? 1 : 3;
    const pvsenc::Animation race = pvsdemo::race_track(frames);
    const pvsenc::Animation pan = pvsdemo::camera_pan(frames);
    std::printf("pvsenc on %d frames of 320 x 200, bytes per frame beside the raw 8-bit frames compressed whole,\n"
                "and frames encoded per second on one core (CPU time, %d rounds)\n", frames, rounds);
    std::printf("  %-22s %-12s %8s  %8s  %8s   %5s   %7s\n", "animation", "", "pvsenc", "gzip -9", "xz -9", "/gzip", "fps");
    bool met = true;
    // Both animations are encoded at 8 x 8 cells, then at 4 x 4.
    for (const int log2 : {3, 2}) {
        for (const auto& [name, a] : {std::pair{"demo track (race)", &race}, std::pair{"camera pan", &pan}}) {
            const Figures fig = measure(name, *a, log2, rounds);
            // All four runs must pass; a failed gzip gives -1 bytes, a negative size that no
            // result beats, so the target reads as not met.
            met = met && fig.ok && fig.bytes_per_frame < fig.gzip_per_frame && fig.frames_per_second >= 70;
        }
    }
    std::printf("targets: smaller than gzip -9, at least 70 frames per second: %s\n", met ? "met" : "NOT met");
    return 0;
}
