// kit_test.cpp -- the sound kit over SDL's disk audio: start-up, errors, timer, captured mix
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "platform/soundkit.h"

namespace fs = std::filesystem;

namespace {

constexpr double kRate = 22050;

std::vector<uint8_t> sine16(double freq, double seconds, double amplitude = 0.5) {
    std::vector<uint8_t> b;
    size_t n = size_t(seconds * kRate);
    for (size_t i = 0; i < n; ++i) {
        int v = int(std::lround(amplitude * 32767 * std::sin(2 * M_PI * freq * double(i) / kRate)));
        b.push_back(uint8_t(v & 0xFF));
        b.push_back(uint8_t((v >> 8) & 0xFF));
    }
    return b;
}

class Kit : public ::testing::Test {
protected:
    fs::path dir;
    std::string capture;

    void SetUp() override {
        dir = fs::temp_directory_path() / ("kit_test_" + std::to_string(getpid()));
        fs::create_directories(dir);
        for (const char* f : {"krodet.386", "krodrv.386"})
            fs::copy_file(fs::path(KIT_FILES_DIR) / f, dir / f, fs::copy_options::overwrite_existing);
        capture = (dir / "capture.raw").string();
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", capture.c_str(), 1);
        unsetenv("SOUNDKIT_BITS");
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string kit_dir() const { return dir.string() + "/"; }

    // Detection as a program runs it, finding a device of the given sample width.
    void detect(int width, kit_capabilities* caps, kit_hardware_settings* hw) {
        uint32_t count = 0;
        ASSERT_EQ(kit_detect_start(kit_dir().c_str()), KIT_OK);
        ASSERT_EQ(kit_detect_device(caps, &count), KIT_OK);
        EXPECT_EQ(caps->sample_width, width);
        EXPECT_GE(count, 1u);
        ASSERT_EQ(kit_detect_settings(hw), KIT_OK);
        ASSERT_EQ(kit_detect_end(), KIT_OK);
    }

    // The start-up sequence of a program: detection, digital system, timer, driver, and
    // the driver's service as a timer event at 60 a second.
    void start(uint32_t* driver, uint32_t* event) {
        kit_capabilities caps{};
        kit_hardware_settings hw{};
        ASSERT_NO_FATAL_FAILURE(detect(16, &caps, &hw));
        ASSERT_EQ(kit_digital_start(kit_dir().c_str()), KIT_OK);
        ASSERT_EQ(kit_timer_start(65280, 0), KIT_OK);
        kit_driver_settings ds{32768, 22050, nullptr};
        ASSERT_EQ(kit_driver_start(caps.device_id, 0, &hw, &ds, driver), KIT_OK);
        ASSERT_NE(ds.timer_service, nullptr);
        ASSERT_EQ(kit_timer_add_event(60, ds.timer_service, event), KIT_OK);
    }

    void stop(uint32_t driver, uint32_t event) {
        EXPECT_EQ(kit_timer_remove_event(event), KIT_OK);
        EXPECT_EQ(kit_timer_end(0), KIT_OK);
        EXPECT_EQ(kit_driver_end(driver, 1, 1), KIT_OK);
        EXPECT_EQ(kit_digital_end(), KIT_OK);
    }
};

TEST_F(Kit, ErrorTextsByCode) {
    EXPECT_STREQ(kit_error_text(0), "Error Code Does Not Indicate An Error");
    EXPECT_STREQ(kit_error_text(8), "Detection System Failed To Find Hardware");
    EXPECT_STREQ(kit_error_text(15), "KRO*.386 File Open Failure");
    EXPECT_STREQ(kit_error_text(19), "Incorrect DMA/IRQ");
    EXPECT_STREQ(kit_error_text(20), "");
    EXPECT_STREQ(kit_error_text(-1), "");
}

// Missing or foreign in the directory named, the files are taken from beside the
// running program (where the build put them). A program with them nowhere gets the
// file error: Audition.WithoutDeviceOrDriverFilesTheRunIsSilent.
TEST_F(Kit, MissingOrForeignDriverFilesAreLookedForBesideTheProgram) {
    fs::remove(dir / "krodet.386");
    EXPECT_EQ(kit_detect_start(kit_dir().c_str()), KIT_OK);
    EXPECT_EQ(kit_detect_end(), KIT_OK);
    std::ofstream(dir / "krodet.386") << "MZ not ours";
    EXPECT_EQ(kit_detect_start(kit_dir().c_str()), KIT_OK);
    EXPECT_EQ(kit_detect_end(), KIT_OK);
    // Without the digital system no driver starts.
    kit_hardware_settings hw{KIT_DEVICE_HOST, 16, 2, ""};
    kit_driver_settings ds{32768, 22050, nullptr};
    uint32_t driver = 0;
    EXPECT_EQ(kit_driver_start(KIT_DEVICE_HOST, 0, &hw, &ds, &driver), KIT_ERR_NOT_LOADED);
    EXPECT_EQ(ds.timer_service, nullptr);
}

TEST_F(Kit, DriverFilesAreFoundByADosStyleDirectory) {
    // Upper-case names and a trailing backslash, as a DOS program path gives them.
    fs::rename(dir / "krodet.386", dir / "KRODET.386");
    std::string dos_dir = dir.string() + "\\";
    EXPECT_EQ(kit_detect_start(dos_dir.c_str()), KIT_OK);
    EXPECT_EQ(kit_detect_start(dos_dir.c_str()), KIT_ERR_DETECT_ACTIVE);
    EXPECT_EQ(kit_detect_end(), KIT_OK);
    EXPECT_EQ(kit_detect_end(), KIT_ERR_NOT_LOADED);
    // An empty directory is the running program's own, where the build put the files.
    EXPECT_EQ(kit_detect_start(""), KIT_OK);
    EXPECT_EQ(kit_detect_end(), KIT_OK);
}

TEST_F(Kit, NoAudioDeviceFailsDetection) {
    setenv("SDL_AUDIODRIVER", "no_such_audio_driver", 1);
    kit_capabilities caps{};
    uint32_t count = 0;
    kit_hardware_settings hw{};
    ASSERT_EQ(kit_detect_start(kit_dir().c_str()), KIT_OK);
    EXPECT_EQ(kit_detect_device(&caps, &count), KIT_ERR_NO_HARDWARE);
    EXPECT_EQ(kit_detect_settings(&hw), KIT_ERR_NO_HARDWARE);
    EXPECT_EQ(kit_detect_end(), KIT_OK);
}

TEST_F(Kit, OperationsOutOfOrderOrWithBadValues) {
    uint32_t event = 0;
    uint16_t handle = 0;
    kit_sample_request r{};
    EXPECT_EQ(kit_detect_device(nullptr, nullptr), KIT_ERR_NOT_LOADED);
    EXPECT_EQ(kit_timer_add_event(60, [] {}, &event), KIT_ERR_NOT_LOADED);
    EXPECT_EQ(kit_timer_end(0), KIT_ERR_NOT_LOADED);
    EXPECT_EQ(kit_timer_start(0, 0), KIT_ERR_BAD_DATA);
    EXPECT_EQ(kit_start_sample(1, &r, &handle), KIT_ERR_NOT_LOADED);
    EXPECT_EQ(kit_start_sample(7, &r, &handle), KIT_ERR_INVALID_HANDLE);
    EXPECT_EQ(kit_driver_end(1, 1, 1), KIT_ERR_INVALID_HANDLE);
    EXPECT_EQ(kit_digital_end(), KIT_ERR_NOT_LOADED);

    ASSERT_EQ(kit_timer_start(65280, 0), KIT_OK);
    EXPECT_EQ(kit_timer_add_event(0, [] {}, &event), KIT_ERR_BAD_DATA);
    EXPECT_EQ(kit_timer_add_event(60, nullptr, &event), KIT_ERR_NULL_POINTER);
    EXPECT_EQ(kit_timer_remove_event(3), KIT_ERR_INVALID_HANDLE);
    EXPECT_EQ(kit_timer_end(0), KIT_OK);

    ASSERT_EQ(kit_digital_start(kit_dir().c_str()), KIT_OK);
    kit_hardware_settings hw{KIT_DEVICE_HOST, 16, 2, ""};
    kit_driver_settings ds{32768, 22050, nullptr};
    uint32_t driver = 0;
    EXPECT_EQ(kit_driver_start(0x1234, 0, &hw, &ds, &driver), KIT_ERR_INVALID_DRIVER_ID);
    ds.output_rate = 100;
    EXPECT_EQ(kit_driver_start(KIT_DEVICE_HOST, 0, &hw, &ds, &driver), KIT_ERR_BAD_DATA);
    ds.output_rate = 22050;
    ASSERT_EQ(kit_driver_start(KIT_DEVICE_HOST, 0, &hw, &ds, &driver), KIT_OK);
    EXPECT_EQ(kit_driver_start(KIT_DEVICE_HOST, 0, &hw, &ds, &driver), KIT_ERR_DRIVER_LOADED);
    EXPECT_EQ(kit_driver_end(driver, 2, 1), KIT_ERR_BAD_DATA);
    EXPECT_EQ(kit_digital_end(), KIT_OK);  // ends the driver too
    EXPECT_EQ(kit_start_sample(driver, &r, &handle), KIT_ERR_NOT_LOADED);
}

TEST_F(Kit, TimerEventsRunAtTheirRateUntilRemoved) {
    static std::atomic<int> calls{0};
    calls = 0;
    ASSERT_EQ(kit_timer_start(65280, 0), KIT_OK);
    uint32_t event = 0;
    ASSERT_EQ(kit_timer_add_event(60, [] { ++calls; }, &event), KIT_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_EQ(kit_timer_remove_event(event), KIT_OK);
    int after_remove = calls;
    // About 30 calls in half a second; the bounds only rule out a wrong rate.
    EXPECT_GE(after_remove, 10);
    EXPECT_LE(after_remove, 60);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(calls, after_remove);  // a removed event is never called again
    EXPECT_EQ(kit_timer_end(0), KIT_OK);
}

TEST_F(Kit, CapturedOutputHoldsTheStartedSamples) {
    uint32_t driver = 0, event = 0;
    ASSERT_NO_FATAL_FAILURE(start(&driver, &event));

    // A 1000 Hz tone at double rate on the left, a 440 Hz one at its own rate on the right.
    std::vector<uint8_t> a = sine16(1000, 0.6), b = sine16(440, 0.3);
    kit_sample_request ra{a.data(), uint32_t(a.size()), uint32_t(a.size()), 1, 32767, 0,
                          0x20000, KIT_CHANNELS_MONO, uint16_t(0x0110 | KIT_SMP_RATE)};
    kit_sample_request rb{b.data(), uint32_t(b.size()), uint32_t(b.size()), 2, 32767, 65535,
                          0x10000, KIT_CHANNELS_MONO, uint16_t(0x0110 | KIT_SMP_RATE)};
    uint16_t ha = 0, hb = 0;
    ASSERT_EQ(kit_start_sample(driver, &ra, &ha), KIT_OK);
    ASSERT_EQ(kit_start_sample(driver, &rb, &hb), KIT_OK);
    EXPECT_NE(ha, hb);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    stop(driver, event);

    std::vector<int16_t> s = read_capture(capture);
    ASSERT_GT(frames_of(s), size_t(kRate * 0.3));
    EXPECT_NEAR(strongest_tone(s, 0, kRate, 200, 4000, 10), 2000, 10);
    EXPECT_NEAR(strongest_tone(s, 1, kRate, 200, 4000, 10), 440, 10);
    EXPECT_GT(tone_level(s, 0, 2000, kRate), 0.1);
    EXPECT_LT(tone_level(s, 0, 440, kRate), 0.01);   // pans keep the tones apart
    EXPECT_LT(tone_level(s, 1, 2000, kRate), 0.01);
    // The tone lasts 0.3 s at double rate: that is the length of the sounding span.
    auto [from, to] = sounding_span(s);
    EXPECT_NEAR(double(to - from) / kRate, 0.3, 0.03);
}

TEST_F(Kit, StoppedSamplesAreSilencedAndTheirDataFree) {
    uint32_t driver = 0, event = 0;
    ASSERT_NO_FATAL_FAILURE(start(&driver, &event));
    auto* data = new std::vector<uint8_t>(sine16(600, 5.0));
    kit_sample_request r{data->data(), uint32_t(data->size()), uint32_t(data->size()), 1, 32767,
                         32768, 0x10000, KIT_CHANNELS_MONO, 0x0110};
    uint16_t h;
    ASSERT_EQ(kit_start_sample(driver, &r, &h), KIT_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(kit_stop_samples(driver), KIT_OK);
    // The data may go at once: AddressSanitizer would see a late read.
    std::fill(data->begin(), data->end(), 0x55);
    delete data;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop(driver, event);

    std::vector<int16_t> s = read_capture(capture);
    auto [from, to] = sounding_span(s);
    ASSERT_GT(to, from);
    // Sounded for about 0.2 s (plus what was mixed ahead), far less than its 5 s.
    EXPECT_LT(double(to - from) / kRate, 0.4);
    EXPECT_NEAR(strongest_tone(s, 0, kRate, 200, 2000, 10, from, to), 600, 10);
}

TEST_F(Kit, EightBitDeviceWritesUnsignedBytes) {
    setenv("SOUNDKIT_BITS", "8", 1);
    kit_capabilities caps{};
    kit_hardware_settings hw{};
    ASSERT_NO_FATAL_FAILURE(detect(8, &caps, &hw));
    ASSERT_EQ(kit_digital_start(kit_dir().c_str()), KIT_OK);
    kit_driver_settings ds{4096, 22050, nullptr};
    uint32_t driver = 0;
    ASSERT_EQ(kit_driver_start(caps.device_id, 0, &hw, &ds, &driver), KIT_OK);
    // 16-bit data on the 8-bit driver carries its width flag.
    std::vector<uint8_t> d = sine16(500, 0.3);
    kit_sample_request r{d.data(), uint32_t(d.size()), uint32_t(d.size()), 1, 32767, 32768,
                         0x10000, KIT_CHANNELS_MONO, uint16_t(0x0110 | KIT_SMP_16BIT)};
    uint16_t h;
    ASSERT_EQ(kit_start_sample(driver, &r, &h), KIT_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(450));
    EXPECT_EQ(kit_driver_end(driver, 1, 1), KIT_OK);
    EXPECT_EQ(kit_digital_end(), KIT_OK);

    // Bytes centred on 128; widen them to compare with the 16-bit helpers.
    std::ifstream in(capture, std::ios::binary);
    std::vector<int16_t> s;
    for (int c; (c = in.get()) != EOF;) s.push_back(int16_t((c - 128) * 256));
    ASSERT_GT(frames_of(s), size_t(kRate * 0.3));
    EXPECT_NEAR(strongest_tone(s, 0, kRate, 200, 2000, 10), 500, 10);
    EXPECT_GT(tone_level(s, 1, 500, kRate), 0.1);
}

}  // namespace
