// capture.h -- reading and measuring mixed output captured by SDL's disk audio driver
#pragma once
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Interleaved 16-bit stereo frames, as the kit's 16-bit device writes them.
inline std::vector<int16_t> read_capture(const std::string& path) {
    std::vector<int16_t> v;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return v;
    int16_t buf[4096];
    size_t n;
    while ((n = std::fread(buf, sizeof(int16_t), 4096, f)) > 0) v.insert(v.end(), buf, buf + n);
    std::fclose(f);
    if (v.size() % 2) v.pop_back();
    return v;
}

inline size_t frames_of(const std::vector<int16_t>& s) { return s.size() / 2; }

// Amplitude (0..1 of full scale) of one frequency in one channel over [from, to) frames.
inline double tone_level(const std::vector<int16_t>& s, int channel, double freq, double rate,
                         size_t from = 0, size_t to = SIZE_MAX) {
    to = std::min(to, frames_of(s));
    if (to <= from) return 0;
    double re = 0, im = 0;
    for (size_t i = from; i < to; ++i) {
        double x = s[2 * i + size_t(channel)] / 32768.0;
        double ph = 2 * M_PI * freq * double(i) / rate;
        re += x * std::cos(ph);
        im += x * std::sin(ph);
    }
    return 2 * std::sqrt(re * re + im * im) / double(to - from);
}

// Frequency of the strongest tone in [lo, hi] Hz, searched in steps of `step` Hz.
inline double strongest_tone(const std::vector<int16_t>& s, int channel, double rate, double lo,
                             double hi, double step, size_t from = 0, size_t to = SIZE_MAX) {
    double best = lo, best_level = -1;
    for (double f = lo; f <= hi; f += step) {
        double l = tone_level(s, channel, f, rate, from, to);
        if (l > best_level) best_level = l, best = f;
    }
    return best;
}

inline double rms(const std::vector<int16_t>& s, int channel, size_t from = 0, size_t to = SIZE_MAX) {
    to = std::min(to, frames_of(s));
    if (to <= from) return 0;
    double sum = 0;
    for (size_t i = from; i < to; ++i) {
        double x = s[2 * i + size_t(channel)] / 32768.0;
        sum += x * x;
    }
    return std::sqrt(sum / double(to - from));
}

inline int peak(const std::vector<int16_t>& s, int channel) {
    int p = 0;
    for (size_t i = 0; i < frames_of(s); ++i) p = std::max(p, std::abs(int(s[2 * i + size_t(channel)])));
    return p;
}

// First and one-past-last frame where either channel exceeds `threshold`.
inline std::pair<size_t, size_t> sounding_span(const std::vector<int16_t>& s, int threshold = 200) {
    size_t first = SIZE_MAX, last = 0;
    for (size_t i = 0; i < frames_of(s); ++i)
        if (std::abs(int(s[2 * i])) > threshold || std::abs(int(s[2 * i + 1])) > threshold) {
            if (first == SIZE_MAX) first = i;
            last = i + 1;
        }
    if (first == SIZE_MAX) return {0, 0};
    return {first, last};
}
