// mixer_test.cpp -- the kit's mixer: sample codings, rate, volume, pan, voice limits
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/soundmix.h"

namespace {

// Builds a request that plays the whole sample once: mono, unity volume 32767, centre pan 32768
// and rate 0x10000. The rate is 16.16 fixed point, so 0x10000 is 1.0, 0x20000 is 2.0 and 0x8000 is
// 0.5, as the rate cases below show.
kit_sample_request request(const std::vector<uint8_t>& data, uint16_t flags, uint16_t channels = KIT_CHANNELS_MONO) {
    kit_sample_request r{};
    r.data = data.data();
    r.length = uint32_t(data.size());
    r.play_length = r.length;
    r.identifier = 1;
    r.volume = 32767;
    r.pan = 32768;
    r.rate = 0x10000;
    r.channels = channels;
    r.flags = flags;
    return r;
}

// The buffer is prefilled with 12345 so that any frame mix_render left unwritten would show. Tests
// that expect 0 after a sample ends therefore prove the mixer writes silence into every frame it
// is asked for.
std::vector<int16_t> render(int frames) {
    std::vector<int16_t> out(2 * size_t(frames), 12345);
    mix_render(out.data(), frames);
    return out;
}

// Picks every second value from interleaved frames, starting at index ch: 0 gives the left side, 1
// the right.
std::vector<int16_t> channel(const std::vector<int16_t>& frames, int ch) {
    std::vector<int16_t> v;
    for (size_t i = size_t(ch); i < frames.size(); i += 2) v.push_back(frames[i]);
    return v;
}

// Low byte first, in two's complement. For example, -16384 becomes bytes 0x00, 0xC0.
std::vector<uint8_t> le16(std::initializer_list<int> values) {
    std::vector<uint8_t> b;
    for (int v : values) {
        b.push_back(uint8_t(v & 0xFF));
        b.push_back(uint8_t((v >> 8) & 0xFF));
    }
    return b;
}

class Mixer : public ::testing::Test {
protected:
    // Each test starts with an empty voice table on a 16-bit driver. The argument is the driver
    // width, as the coding cases show by passing 8 or 16.
    void SetUp() override { mix_reset(16); }
};

struct CodingCase {
    const char* what;
    int driver_width;
    uint16_t flags;
    std::vector<uint8_t> data;
    // Every value here is read as a 16-bit output level. For example, unsigned 8-bit 192 is (192 -
    // 128) * 256 = 16384, and 255 gives 32512.
    std::vector<int16_t> expect;  // the first frames of the left channel
};

TEST_F(Mixer, EachCodingPlaysItsValuesAtUnityVolume) {
    const std::vector<CodingCase> cases = {
        {"16-bit little-endian on a 16-bit driver", 16, KIT_SMP_LITTLE_ENDIAN,
         le16({0, 16384, -16384, 32767, -32768}), {0, 16384, -16384, 32767, -32768}},
        {"16-bit big-endian", 16, 0, {0x40, 0x00, 0xC0, 0x00, 0x7F, 0xFF}, {16384, -16384, 32767}},
        {"16-bit data flagged on an 8-bit driver", 8, KIT_SMP_16BIT | KIT_SMP_LITTLE_ENDIAN,
         le16({1000, -1000}), {1000, -1000}},
        {"unsigned 8-bit data flagged on a 16-bit driver", 16, KIT_SMP_8BIT | KIT_SMP_UNSIGNED_8,
         {128, 192, 64, 255, 0}, {0, 16384, -16384, 32512, -32768}},
        {"signed 8-bit data flagged on a 16-bit driver", 16, KIT_SMP_8BIT,
         {0, 64, 0xC0, 127, 0x80}, {0, 16384, -16384, 32512, -32768}},
        {"unsigned 8-bit data on an 8-bit driver", 8, KIT_SMP_UNSIGNED_8, {128, 160}, {0, 8192}},
    };
    for (const CodingCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Resetting per case keeps one case's driver width and leftover voices from reaching the
        // next case.
        mix_reset(c.driver_width);
        kit_sample_request r = request(c.data, c.flags);
        uint16_t h = 0;
        ASSERT_EQ(mix_start(&r, &h), KIT_OK);
        // Two extra frames are rendered so that the frame after the last data frame can be checked
        // for silence.
        std::vector<int16_t> out = render(int(c.expect.size()) + 2);
        std::vector<int16_t> left = channel(out, 0), right = channel(out, 1);
        for (size_t i = 0; i < c.expect.size(); ++i) {
            EXPECT_EQ(left[i], c.expect[i]) << "frame " << i;
            EXPECT_EQ(right[i], c.expect[i]) << "frame " << i;  // mono at the centre: both sides
        }
        // After its last frame the sample is silent and the voice free.
        EXPECT_EQ(left[c.expect.size()], 0);
        // A sample that has played out must release its voice, not just fall silent.
        EXPECT_EQ(mix_active(), 0);
    }
}

TEST_F(Mixer, StereoFramesKeepTheirSides) {
    std::vector<uint8_t> d = le16({100, -200, 300, -400});
    kit_sample_request r = request(d, KIT_SMP_LITTLE_ENDIAN, KIT_CHANNELS_STEREO);
    uint16_t h;
    ASSERT_EQ(mix_start(&r, &h), KIT_OK);
    std::vector<int16_t> out = render(3);
    // Two stereo frames come out as left, right, left, right. The third frame is silence.
    EXPECT_EQ(out, (std::vector<int16_t>{100, -200, 300, -400, 0, 0}));
}

TEST_F(Mixer, PanIsABalanceBetweenTheSides) {
    struct PanCase { int32_t pan; int16_t left, right; };
    // Pan is linear on each side. Left stays full up to 32768 and falls to 0 at 65535, while right
    // rises from 0 to full at 32768. So 16384 gives 8000 * 16384 / 32768 = 4000 on the right.
    const PanCase cases[] = {
        {0, 8000, 0},            // full left: the right side silent
        {16384, 8000, 4000},
        {32768, 8000, 8000},     // centre: both full
        {49151, 4000, 8000},
        {65535, 0, 8000},        // full right
        {-32768, 8000, 8000},    // a 16-bit pan widened with its sign is read by its low 16 bits
        {-1, 0, 8000},
    };
    // A one-frame sample ends within render(1), so each case starts on a table emptied by the
    // previous case.
    std::vector<uint8_t> d = le16({8000});
    for (const PanCase& c : cases) {
        SCOPED_TRACE(c.pan);
        kit_sample_request r = request(d, KIT_SMP_LITTLE_ENDIAN);
        r.pan = c.pan;
        uint16_t h;
        ASSERT_EQ(mix_start(&r, &h), KIT_OK);
        std::vector<int16_t> out = render(1);
        EXPECT_NEAR(out[0], c.left, 1);
        EXPECT_NEAR(out[1], c.right, 1);
    }
}

TEST_F(Mixer, VolumeScalesAndIsClamped) {
    struct VolCase { int32_t volume; int16_t out; };
    // 16384 halves 20000 to 10000. Volumes below 0 act as 0, and volumes above 32767 act as 32767.
    const VolCase cases[] = {{32767, 20000}, {16384, 10000}, {0, 0}, {-5, 0}, {99999, 20000}};
    std::vector<uint8_t> d = le16({20000});
    for (const VolCase& c : cases) {
        SCOPED_TRACE(c.volume);
        kit_sample_request r = request(d, KIT_SMP_LITTLE_ENDIAN);
        r.volume = c.volume;
        uint16_t h;
        ASSERT_EQ(mix_start(&r, &h), KIT_OK);
        EXPECT_NEAR(render(1)[0], c.out, 1);
    }
}

TEST_F(Mixer, RateMultiplierStepsThroughTheData) {
    std::vector<uint8_t> ramp = le16({0, 1000, 2000, 3000, 4000, 5000, 6000, 7000});
    struct RateCase { uint16_t flags; uint32_t rate; std::vector<int16_t> expect; };
    // At 2.0 the mixer takes every second frame and gives 0 once past the data. At 0.5, in-between
    // frames are linearly interpolated, so 500 lies halfway between 0 and 1000.
    const RateCase cases[] = {
        {KIT_SMP_RATE, 0x20000, {0, 2000, 4000, 6000, 0}},               // twice as fast
        {KIT_SMP_RATE, 0x8000, {0, 500, 1000, 1500, 2000, 2500}},        // half: interpolated
        {KIT_SMP_RATE, 0x10000, {0, 1000, 2000, 3000}},
        {0, 0x20000, {0, 1000, 2000, 3000}},                             // rate ignored without its flag
    };
    for (const RateCase& c : cases) {
        SCOPED_TRACE(c.rate);
        kit_sample_request r = request(ramp, uint16_t(KIT_SMP_LITTLE_ENDIAN | c.flags));
        r.rate = c.rate;
        uint16_t h;
        ASSERT_EQ(mix_start(&r, &h), KIT_OK);
        std::vector<int16_t> left = channel(render(int(c.expect.size())), 0);
        EXPECT_EQ(left, c.expect);
        // These samples last longer than the frames rendered, so their voices are cleared before
        // the next case.
        mix_stop_all();
    }
}

TEST_F(Mixer, PlayLengthAndPartialFramesLimitTheSample) {
    std::vector<uint8_t> d = le16({500, 500, 500, 500});
    d.push_back(0x7F);  // half a frame: never played
    kit_sample_request r = request(d, KIT_SMP_LITTLE_ENDIAN);
    // play_length counts bytes, so 4 bytes is two 16-bit frames.
    r.play_length = 4;  // two frames
    uint16_t h;
    ASSERT_EQ(mix_start(&r, &h), KIT_OK);
    EXPECT_EQ(channel(render(4), 0), (std::vector<int16_t>{500, 500, 0, 0}));

    r.play_length = r.length;
    ASSERT_EQ(mix_start(&r, &h), KIT_OK);
    // The stray ninth byte is ignored: four full frames play, then silence.
    EXPECT_EQ(channel(render(6), 0), (std::vector<int16_t>{500, 500, 500, 500, 0, 0}));
}

TEST_F(Mixer, VoicesSumAndClip) {
    std::vector<uint8_t> a = le16({20000, 20000, -20000}), b = le16({5000, 20000, -20000});
    kit_sample_request ra = request(a, KIT_SMP_LITTLE_ENDIAN), rb = request(b, KIT_SMP_LITTLE_ENDIAN);
    uint16_t h1, h2;
    ASSERT_EQ(mix_start(&ra, &h1), KIT_OK);
    ASSERT_EQ(mix_start(&rb, &h2), KIT_OK);
    EXPECT_NE(h1, h2);
    EXPECT_EQ(mix_active(), 2);
    // The sums are 20000 + 5000 = 25000, then 40000 clipped to 32767 and -40000 clipped to -32768.
    EXPECT_EQ(channel(render(3), 0), (std::vector<int16_t>{25000, 32767, -32768}));
}

TEST_F(Mixer, AFullTableReplacesTheOldestVoice) {
    std::vector<uint8_t> first(2000, 0), rest(2000, 0);
    // Setting only the low byte gives 1000 little-endian frames of value 100 and of value 1.
    for (size_t i = 0; i < first.size(); i += 2) first[i] = 100, rest[i] = 1;  // values 100 and 1
    kit_sample_request r0 = request(first, KIT_SMP_LITTLE_ENDIAN);
    uint16_t h;
    ASSERT_EQ(mix_start(&r0, &h), KIT_OK);
    kit_sample_request r = request(rest, KIT_SMP_LITTLE_ENDIAN);
    // After the first voice, MIX_VOICES - 1 starts fill the table, so the last start must evict
    // the oldest voice.
    for (int i = 0; i < MIX_VOICES; ++i) ASSERT_EQ(mix_start(&r, &h), KIT_OK);
    EXPECT_EQ(mix_active(), MIX_VOICES);
    // Every remaining voice adds 1, so the frame equals the voice count only if the 100 voice was
    // the one replaced.
    EXPECT_EQ(render(1)[0], MIX_VOICES);  // the first voice (100) has gone
}

TEST_F(Mixer, StopAllSilencesAtOnce) {
    // Every frame is 0x4040 = 16448. Its 2000 frames last far beyond the renders here, so silence
    // can only come from mix_stop_all.
    std::vector<uint8_t> d(4000, 0x40);
    kit_sample_request r = request(d, KIT_SMP_LITTLE_ENDIAN);
    uint16_t h;
    ASSERT_EQ(mix_start(&r, &h), KIT_OK);
    ASSERT_NE(render(1)[0], 0);
    mix_stop_all();
    EXPECT_EQ(mix_active(), 0);
    std::vector<int16_t> out = render(8);
    EXPECT_EQ(out, std::vector<int16_t>(16, 0));
}

TEST_F(Mixer, BadRequestsAreRefusedAndStartNothing) {
    std::vector<uint8_t> d = le16({1000, 1000});
    struct BadCase { const char* what; void (*spoil)(kit_sample_request&); int code; };
    const BadCase cases[] = {
        {"channel code 1", [](kit_sample_request& r) { r.channels = 1; }, KIT_ERR_BAD_DATA},
        {"both width flags", [](kit_sample_request& r) { r.flags |= KIT_SMP_8BIT | KIT_SMP_16BIT; }, KIT_ERR_BAD_DATA},
        {"rate 0", [](kit_sample_request& r) { r.flags |= KIT_SMP_RATE; r.rate = 0; }, KIT_ERR_BAD_DATA},
        {"negative rate", [](kit_sample_request& r) { r.flags |= KIT_SMP_RATE; r.rate = uint32_t(-256 * 256); }, KIT_ERR_BAD_DATA},
        {"rate above 128", [](kit_sample_request& r) { r.flags |= KIT_SMP_RATE; r.rate = (128u << 16) + 1; }, KIT_ERR_BAD_DATA},
        {"no data", [](kit_sample_request& r) { r.data = nullptr; }, KIT_ERR_NULL_POINTER},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.what);
        kit_sample_request r = request(d, KIT_SMP_LITTLE_ENDIAN);
        c.spoil(r);
        uint16_t h = 0;
        EXPECT_EQ(mix_start(&r, &h), c.code);
        // A refused request must leave no voice behind.
        EXPECT_EQ(mix_active(), 0);
    }
    uint16_t h;
    EXPECT_EQ(mix_start(nullptr, &h), KIT_ERR_NULL_POINTER);
    kit_sample_request r = request(d, KIT_SMP_LITTLE_ENDIAN);
    EXPECT_EQ(mix_start(&r, nullptr), KIT_ERR_NULL_POINTER);
}

TEST_F(Mixer, EmptySampleGetsAHandleAndPlaysNothing) {
    // A single byte holds no whole 16-bit frame. The start still succeeds with a nonzero handle
    // but starts no voice.
    std::vector<uint8_t> d = {0x10};  // less than one 16-bit frame
    kit_sample_request r = request(d, KIT_SMP_LITTLE_ENDIAN);
    uint16_t h = 0;
    EXPECT_EQ(mix_start(&r, &h), KIT_OK);
    EXPECT_NE(h, 0);
    EXPECT_EQ(mix_active(), 0);
}

}  // namespace
