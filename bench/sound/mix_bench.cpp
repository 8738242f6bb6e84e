// mix_bench.cpp -- CPU time to mix 16 voices for 10 seconds of output, as a fraction of real time
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <vector>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/soundkit.h"
#include "platform/soundmix.h"

namespace {

constexpr int kRate = 22050;
constexpr int kSeconds = 10;
constexpr int kVoices = 16;
constexpr int kTick = kRate / 60 + 1;  // frames the timer service mixes per call
constexpr int kRuns = 5;

struct Source {
    std::vector<uint8_t> data;
    kit_sample_request request;
};

// Two seconds of noise-like data in each of the formats a library holds, at mixed rates.
std::vector<Source> make_sources() {
    std::vector<Source> s(kVoices);
    uint32_t seed = 12345;
    for (int i = 0; i < kVoices; ++i) {
        bool sixteen = i % 2 == 0, stereo = i % 4 < 2;
        size_t bytes = size_t(2 * kRate) * (sixteen ? 2 : 1) * (stereo ? 2 : 1);
        s[size_t(i)].data.resize(bytes);
        for (uint8_t& b : s[size_t(i)].data) b = uint8_t((seed = seed * 1103515245 + 12345) >> 24);
        kit_sample_request& r = s[size_t(i)].request;
        r = kit_sample_request{};
        r.data = s[size_t(i)].data.data();
        r.length = r.play_length = uint32_t(bytes);
        r.volume = 20000;
        r.pan = i * 4096;
        r.rate = uint32_t(0x10000 * (0.5 + 0.1 * i));  // 0.5x to 2.0x: every voice interpolates
        r.channels = stereo ? KIT_CHANNELS_STEREO : KIT_CHANNELS_MONO;
        r.flags = uint16_t(0x0110 | 0x0400 | (sixteen ? 0 : KIT_SMP_8BIT));
    }
    return s;
}

// CPU seconds to mix kSeconds of output with `voices` sounding all the time.
double mix_seconds(std::vector<Source>& sources, int voices) {
    mix_reset(16);
    std::vector<int16_t> out(2 * kTick);
    uint16_t handle;
    std::clock_t start = std::clock();
    for (int done = 0; done < kRate * kSeconds; done += kTick) {
        while (mix_active() < voices)  // keep the table full: restart whatever ended
            mix_start(&sources[size_t(mix_active())].request, &handle);
        mix_render(out.data(), kTick);
    }
    double cpu = double(std::clock() - start) / CLOCKS_PER_SEC;
    if (out[0] == 12345) std::puts("");  // keep the output alive
    return cpu;
}

// The whole kit on SDL's dummy output (or the one SDL_AUDIODRIVER names): driver, timer thread and device thread, with
// 16 samples kept sounding for `seconds` of real time. Answers the process CPU seconds,
// or a negative number when the kit does not start.
char kit_output[32] = "?";

double kit_seconds(std::vector<Source>& sources, int seconds) {
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    kit_capabilities caps{};
    kit_hardware_settings hw{};
    uint32_t devices = 0, driver = 0, event = 0;
    if (kit_detect_start("") || kit_detect_device(&caps, &devices) || kit_detect_settings(&hw)) return -1;
    kit_detect_end();
    std::snprintf(kit_output, sizeof kit_output, "%s", caps.name);
    kit_digital_start("");
    kit_timer_start(65280, 0);
    kit_driver_settings ds{32768, kRate, nullptr};
    if (kit_driver_start(caps.device_id, 0, &hw, &ds, &driver)) return -1;
    kit_timer_add_event(60, ds.timer_service, &event);
    std::clock_t start = std::clock();
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    uint16_t handle;
    for (int i = 0; std::chrono::steady_clock::now() < end; i = (i + 1) % kVoices) {
        kit_start_sample(driver, &sources[size_t(i)].request, &handle);  // replaces the oldest
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    double cpu = double(std::clock() - start) / CLOCKS_PER_SEC;
    kit_timer_remove_event(event);
    kit_timer_end(0);
    kit_driver_end(driver, 1, 1);
    kit_digital_end();
    return cpu;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    std::vector<Source> sources = make_sources();
    std::vector<double> full, empty;
    for (int i = 0; i < kRuns; ++i) {
        full.push_back(mix_seconds(sources, kVoices));
        empty.push_back(mix_seconds(sources, 0));
    }
    double cpu = median(full), base = median(empty);
    std::printf("sound mixer: %d voices, %d s of %d Hz stereo output, median of %d runs\n", kVoices,
                kSeconds, kRate, kRuns);
    std::printf("  CPU time %.1f ms = %.3f%% of real time (target under 1%%)\n", cpu * 1000,
                100.0 * cpu / kSeconds);
    std::printf("  baseline, no voices: %.1f ms; 16 voices cost %.1fx the baseline\n", base * 1000,
                base > 0 ? cpu / base : 0.0);
    constexpr int kKitSeconds = 3;
    double kit = kit_seconds(sources, kKitSeconds);
    if (kit < 0)
        std::printf("  whole kit: could not start\n");
    else
        std::printf("  whole kit on SDL's %s output (timer and device threads), %d s: CPU %.1f ms = %.3f%% "
                    "of real time\n", kit_output, kKitSeconds, kit * 1000, 100.0 * kit / kKitSeconds);
    return 0;
}
