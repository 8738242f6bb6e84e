// audition_test.cpp -- tavrix -play end to end: key flows, errors, and what the kit really plays
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "capture.h"
#include "run_program.h"

namespace fs = std::filesystem;

namespace {

constexpr double kRate = 22050;

// ---- SFX fixtures ------------------------------------------------------------------

struct Record {
    uint8_t type = 2;
    uint8_t stereo = 0;
    uint16_t pan = 32768;
    uint16_t pitch = 0;
    uint8_t process = 1;
    std::vector<uint8_t> data;
    bool compressed = false;
};

void put16(std::vector<uint8_t>& b, uint32_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
void put32(std::vector<uint8_t>& b, uint32_t v) {
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}
void put32be(std::vector<uint8_t>& b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}
void put_tag(std::vector<uint8_t>& b, const char* tag) { b.insert(b.end(), tag, tag + 4); }

// Run-length stream of runs only (each value repeated up to 128 times), enough for the
// square waves the tests compress.
std::vector<uint8_t> runs_stream(const std::vector<uint8_t>& d) {
    std::vector<uint8_t> s;
    for (size_t i = 0; i < d.size();) {
        size_t n = 1;
        while (i + n < d.size() && d[i + n] == d[i] && n < 128) ++n;
        s.push_back(uint8_t(128 + n - 1));
        s.push_back(d[i]);
        i += n;
    }
    return s;
}

std::vector<uint8_t> record_bytes(const Record& r) {
    std::vector<uint8_t> b{r.type, r.stereo};
    put16(b, 32767);
    put16(b, r.pan);
    put16(b, r.pitch);
    b.push_back(r.process);
    b.push_back(r.compressed ? 1 : 0);
    b.push_back(0);
    put16(b, 0);
    put32(b, uint32_t(r.data.size()));
    if (r.compressed) {
        std::vector<uint8_t> s = runs_stream(r.data);
        put32(b, uint32_t(s.size()));
        b.insert(b.end(), s.begin(), s.end());
    } else {
        b.insert(b.end(), r.data.begin(), r.data.end());
    }
    return b;
}

enum class Shape { whole, no_fxdt, no_fxhd };

std::vector<uint8_t> records_bytes(const std::vector<Record>& records) {
    std::vector<uint8_t> data;
    for (const Record& r : records) {
        std::vector<uint8_t> rb = record_bytes(r);
        data.insert(data.end(), rb.begin(), rb.end());
    }
    return data;
}

// A library with the given FXDT bytes and sample count.
void write_library(const fs::path& path, uint16_t count, const std::vector<uint8_t>& data, Shape shape) {
    std::vector<uint8_t> b;
    b.reserve(64 + data.size());
    if (shape != Shape::no_fxhd) {
        put_tag(b, "FXHD");
        put32be(b, 34);
        char name[32] = "Test library.";
        b.insert(b.end(), name, name + 32);
        put16(b, count);
    }
    if (shape != Shape::no_fxdt) {
        put_tag(b, "FXDT");
        put32be(b, uint32_t(data.size()));
        b.insert(b.end(), data.begin(), data.end());
    }
    put_tag(b, "END ");
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

void write_sfx(const fs::path& path, const std::vector<Record>& records, Shape shape = Shape::whole,
               uint16_t count_override = 0) {
    write_library(path, count_override ? count_override : uint16_t(records.size()), records_bytes(records), shape);
}

Record tiny(uint8_t type = 2) {
    Record r;
    r.type = type;
    r.data.assign(64, 0);
    return r;
}

// ---- the program ---------------------------------------------------------------------

class Audition : public ::testing::Test {
public:
    fs::path dir;
    std::string capture;

    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("audition_" + std::to_string(getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        capture = (dir / "capture.raw").string();
    }
    void TearDown() override {
        if (!HasFailure()) fs::remove_all(dir);
    }

    std::vector<std::string> disk_audio() const {
        return {"SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=" + capture};
    }

    RunResult play(const std::string& source, const std::vector<KeyStep>& keys,
                   std::vector<std::string> env = {}, const std::string& program = TAVRIX_BIN) {
        if (env.empty()) env = disk_audio();
        return run_program(program, {source, "-play"}, dir.string(), keys, env);
    }

    // A sine made by sox, as raw little-endian data.
    std::vector<uint8_t> sox_tone(const std::string& effect, int bits, int channels, double seconds) {
        std::string out = (dir / "tone.raw").string();
        std::string cmd = "sox -n -r 22050 -b " + std::to_string(bits) + " -c " + std::to_string(channels) +
                          (bits == 8 ? " -e unsigned" : " -e signed") + " -L " + out + " synth " +
                          std::to_string(seconds) + " " + effect + " vol 0.5";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        std::string s = slurp(out);
        fs::remove(out);
        return {s.begin(), s.end()};
    }
};

// The text after the start-up report, which every run shares.
std::string after_file_count(const std::string& out) {
    size_t at = out.find("File(s) To Process.\n");
    return at == std::string::npos ? "<no file count in: " + out + ">" : out.substr(at + 20);
}

const char* const kPrompt = "Press SPACE to continue, R to repeat, X to exit.\n";
const char* const kDone = "\nCompleted. No errors.\n";

TEST_F(Audition, KeysWalkTheSamplesOfEveryFile) {
    write_sfx(dir / "A.SFX", {tiny(), tiny(1), tiny()});
    write_sfx(dir / "B.SFX", {tiny()});
    std::ofstream(dir / "LIST.TXT") << "A.SFX\nMISSING.SFX\nB.SFX\n";
    // Unknown keys are passed over; R repeats; SPACE goes on.
    RunResult r = play("@LIST.TXT", {{0, "q r"}, {50, "  "}, {50, "Z\r "}, {50, " "}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(after_file_count(r.out),
              std::string("\nProcessing file : A.SFX, 3 sounds.\n") + kPrompt +
                  "Sound 1.\nSound 2.\nRepeat Sound 2.\nSound 3.\n"
                  "\nProcessing file : MISSING.SFX, 0 sounds.\n" + kPrompt +
                  "\nProcessing file : B.SFX, 1 sounds.\n" + kPrompt + "Sound 1.\n" + kDone);
    EXPECT_NE(r.out.find("Using indirect source file : LIST.TXT"), std::string::npos);
}

TEST_F(Audition, XAtAnyPromptCompletesTheRun) {
    write_sfx(dir / "A.SFX", {tiny(), tiny()});
    write_sfx(dir / "B.SFX", {tiny()});
    const std::string a = std::string("\nProcessing file : A.SFX, 2 sounds.\n") + kPrompt;
    const std::string b = std::string("\nProcessing file : B.SFX, 1 sounds.\n") + kPrompt;
    struct Case { std::string keys, text; };
    const Case cases[] = {
        {"x", a + "Sound 1.\n"},
        {" X", a + "Sound 1.\nSound 2.\n"},
        {"rx", a + "Sound 1.\nRepeat Sound 1.\n"},
        {"  x", a + "Sound 1.\nSound 2.\n" + b + "Sound 1.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        RunResult r = play("*.SFX", {{0, c.keys}});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(after_file_count(r.out), c.text + kDone);
    }
}

TEST_F(Audition, KeysAfterTheEndOfInputEndTheProgram) {
    write_sfx(dir / "A.SFX", {tiny(), tiny()});
    RunResult r = play("A.SFX", {{0, " "}});  // no key for sound 2: input ends
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(after_file_count(r.out),
              std::string("\nProcessing file : A.SFX, 2 sounds.\n") + kPrompt + "Sound 1.\nSound 2.\n");
    EXPECT_NE(r.err.find("Keyboard input ended."), std::string::npos);
}

TEST_F(Audition, BadFilesEndTheRunWithTheirCodes) {
    write_sfx(dir / "NODATA.SFX", {tiny(), tiny()}, Shape::no_fxdt);
    RunResult r = play("NODATA.SFX", {{0, "   "}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(after_file_count(r.out),
              std::string("\nProcessing file : NODATA.SFX, 2 sounds.\n") + kPrompt +
                  "\nVULMCORP.00b(0) ERROR!(104) process Fx.\n"
                  "Header 'FNHD' not found in font file, incorrect format."
                  "\nERROR(1)! file(s) not found.\n");

    write_sfx(dir / "NOHEAD.SFX", {tiny()}, Shape::no_fxhd);
    r = play("NOHEAD.SFX", {{0, "   "}});
    EXPECT_EQ(r.status, 14);
    EXPECT_EQ(after_file_count(r.out),
              "\nProcessing file : NOHEAD.SFX\nERROR(14)! Missing or bad RIFF chunk in SFX file.\n");
}

TEST_F(Audition, RecordsPastTheFileEndOrSlot199PlayNothing) {
    // The header claims more records than the file holds, and more than 199.
    write_sfx(dir / "SHORT.SFX", {tiny(), tiny()}, Shape::whole, 205);
    std::string keys(205, ' ');
    RunResult r = play("SHORT.SFX", {{0, keys}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Sound 205.\n"), std::string::npos);
    EXPECT_TRUE(r.out.ends_with(kDone));
}

// Records that lie about their lengths load what the file holds and play without
// reading outside any block (the sanitizer builds check that).
TEST_F(Audition, CorruptRecordsPlayWhatTheFileHolds) {
    Record packed;
    packed.compressed = true;
    packed.data.assign(3000, 7);
    std::vector<uint8_t> good = records_bytes({tiny(), packed});
    struct Case { const char* what; size_t at; std::vector<uint8_t> put; size_t cut; };
    const Case cases[] = {
        {"raw length far past the end", 13, {0xFF, 0xFF, 0xFF, 0x7F}, 0},
        {"decoded length far past what the stream gives", 81 + 13, {0xFF, 0xFF, 0xFF, 0xFF}, 0},
        {"stream length far past the end", 81 + 17, {0xFF, 0xFF, 0xFF, 0x0F}, 0},
        {"file cut inside the second record", 0, {}, 90},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> data = good;
        for (size_t i = 0; i < c.put.size(); ++i) data[c.at + i] = c.put[i];
        if (c.cut) data.resize(c.cut);
        write_library(dir / "BAD.SFX", 3, data, Shape::whole);  // one more record than there is
        RunResult r = play("BAD.SFX", {{0, "r r r "}});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.out.ends_with(std::string("Sound 3.\nRepeat Sound 3.\n") + kDone)) << r.out;
    }
}

TEST_F(Audition, WithoutDeviceOrDriverFilesTheRunIsSilent) {
    write_sfx(dir / "A.SFX", {tiny(), tiny()});
    std::string walk = std::string("\nProcessing file : A.SFX, 2 sounds.\n") + kPrompt + "Sound 1.\nSound 2.\n" + kDone;

    // No driver files beside the program: the kit's file error, once, before the files.
    fs::path alone = dir / "bin";
    fs::create_directories(alone);
    fs::copy_file(TAVRIX_BIN, alone / "tavrix");
    RunResult r = play("A.SFX", {{0, "  "}}, disk_audio(), (alone / "tavrix").string());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(after_file_count(r.out), "\nError : KRO*.386 File Open Failure" + walk);
    EXPECT_FALSE(fs::exists(capture));  // no device was ever opened

    // No audio device: said once, in one line, and the run goes on silently.
    r = play("A.SFX", {{0, "  "}}, {"SDL_AUDIODRIVER=no_such_audio_driver"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(after_file_count(r.out), "\nError : Detection System Failed To Find Hardware" + walk);

    // Without a started kit nothing is loaded, so a file without FXDT is walked too.
    write_sfx(dir / "B.SFX", {tiny()}, Shape::no_fxdt);
    r = play("B.SFX", {{0, " "}}, {"SDL_AUDIODRIVER=no_such_audio_driver"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with(std::string("Sound 1.\n") + kDone));
}

// ---- what is heard ------------------------------------------------------------------

// Frame spans where the capture sounds, split at silences of at least 0.1 s.
std::vector<std::pair<size_t, size_t>> sounding_spans(const std::vector<int16_t>& s) {
    std::vector<std::pair<size_t, size_t>> spans;
    const size_t gap = size_t(kRate / 10);
    size_t quiet = gap;
    for (size_t i = 0; i < frames_of(s); ++i) {
        bool loud = std::abs(int(s[2 * i])) > 100 || std::abs(int(s[2 * i + 1])) > 100;
        if (loud) {
            if (quiet >= gap) spans.push_back({i, i + 1});
            spans.back().second = i + 1;
            quiet = 0;
        } else {
            ++quiet;
        }
    }
    return spans;
}

// Plays every sample of FILE.SFX for its time in `hold_ms`, then returns the capture.
std::vector<int16_t> hear_all(Audition& t, const std::vector<int>& hold_ms, RunResult* result) {
    std::vector<KeyStep> keys;
    for (size_t i = 0; i < hold_ms.size(); ++i)
        keys.push_back({hold_ms[i], " ", "Sound " + std::to_string(i + 1) + ".\n"});
    *result = t.play("FILE.SFX", keys);
    return read_capture(t.capture);
}

TEST_F(Audition, PitchSetsTheRateMultiplier) {
    std::vector<uint8_t> tone = sox_tone("sine 1000", 16, 1, 0.4);
    Record r0, r256, r512;
    r0.data = r256.data = r512.data = tone;
    r256.pitch = 256;
    r512.pitch = 512;
    Record r128 = r0;
    r128.pitch = 128;
    write_sfx(dir / "FILE.SFX", {r0, r256, r512, r128});
    RunResult res;
    std::vector<int16_t> s = hear_all(*this, {700, 700, 700, 1100}, &res);
    ASSERT_EQ(res.status, 0) << res.out << res.err;
    auto spans = sounding_spans(s);
    ASSERT_EQ(spans.size(), 4u);
    const double freq[] = {1000, 1000, 2000, 500};
    const double seconds[] = {0.4, 0.4, 0.2, 0.8};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        auto [from, to] = spans[i];
        EXPECT_NEAR(strongest_tone(s, 0, kRate, 200, 4000, 5, from, to), freq[i], 10);
        EXPECT_NEAR(double(to - from) / kRate, seconds[i], 0.03);
    }
    // Pitch 0 and pitch 256 sound alike: same tone, same length, same level.
    EXPECT_NEAR(double(spans[0].second - spans[0].first), double(spans[1].second - spans[1].first), 50);
    EXPECT_NEAR(rms(s, 0, spans[0].first, spans[0].second), rms(s, 0, spans[1].first, spans[1].second), 0.01);
}

TEST_F(Audition, PanPlacesTheSample) {
    std::vector<uint8_t> tone = sox_tone("sine 800", 16, 1, 0.3);
    Record left, right, centre;
    left.data = right.data = centre.data = tone;
    left.pan = 0;
    right.pan = 65535;
    write_sfx(dir / "FILE.SFX", {left, right, centre});
    RunResult res;
    std::vector<int16_t> s = hear_all(*this, {600, 600, 600}, &res);
    ASSERT_EQ(res.status, 0) << res.out << res.err;
    auto spans = sounding_spans(s);
    ASSERT_EQ(spans.size(), 3u);
    auto level = [&](int ch, size_t i) { return rms(s, ch, spans[i].first, spans[i].second); };
    EXPECT_GT(level(0, 0), 0.2);
    EXPECT_EQ(level(1, 0), 0.0);  // pan 0: the right channel is silent
    EXPECT_EQ(level(0, 1), 0.0);
    EXPECT_GT(level(1, 1), 0.2);
    EXPECT_NEAR(level(0, 2), level(1, 2), 0.001);
}

TEST_F(Audition, EveryFormatSounds) {
    Record m8, s8, m16, s16;
    m8.type = 1, m8.data = sox_tone("sine 500", 8, 1, 0.3);
    s8.type = 1, s8.stereo = 1, s8.data = sox_tone("sine 700 sine 1300", 8, 2, 0.3);
    m16.type = 2, m16.data = sox_tone("sine 1500", 16, 1, 0.3);
    s16.type = 2, s16.stereo = 1, s16.data = sox_tone("sine 900 sine 1900", 16, 2, 0.3);
    write_sfx(dir / "FILE.SFX", {m8, s8, m16, s16});
    RunResult res;
    std::vector<int16_t> s = hear_all(*this, {600, 600, 600, 600}, &res);
    ASSERT_EQ(res.status, 0) << res.out << res.err;
    auto spans = sounding_spans(s);
    ASSERT_EQ(spans.size(), 4u);
    const double left[] = {500, 700, 1500, 900}, right[] = {500, 1300, 1500, 1900};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        auto [from, to] = spans[i];
        EXPECT_NEAR(double(to - from) / kRate, 0.3, 0.03);
        EXPECT_NEAR(strongest_tone(s, 0, kRate, 200, 3000, 5, from, to), left[i], 10);
        EXPECT_NEAR(strongest_tone(s, 1, kRate, 200, 3000, 5, from, to), right[i], 10);
        EXPECT_GT(tone_level(s, 0, left[i], kRate, from, to), 0.3);
    }
}

TEST_F(Audition, CompressedRecordsAreDecodedBeforePlaying) {
    // An 8-bit square wave of period 22 samples (1002 Hz): its run-length stream,
    // played as it stands, would be a tone four times as high.
    Record sq;
    sq.type = 1;
    sq.compressed = true;
    for (int i = 0; i < 6600; ++i) sq.data.push_back(i % 22 < 11 ? 200 : 56);
    write_sfx(dir / "FILE.SFX", {sq});
    RunResult res;
    std::vector<int16_t> s = hear_all(*this, {600}, &res);
    ASSERT_EQ(res.status, 0) << res.out << res.err;
    auto spans = sounding_spans(s);
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_NEAR(double(spans[0].second - spans[0].first) / kRate, 0.3, 0.03);
    EXPECT_NEAR(strongest_tone(s, 0, kRate, 200, 6000, 5, spans[0].first, spans[0].second), 1002, 10);
}

TEST_F(Audition, RepeatStartsTheSampleAgain) {
    Record r;
    r.data = sox_tone("sine 600", 16, 1, 0.2);
    write_sfx(dir / "FILE.SFX", {r});
    RunResult res = play("FILE.SFX", {{500, "r", "Sound 1.\n"}, {500, "R", "Repeat Sound 1.\n"}, {500, " "}});
    ASSERT_EQ(res.status, 0) << res.out << res.err;
    std::vector<int16_t> s = read_capture(capture);
    auto spans = sounding_spans(s);
    ASSERT_EQ(spans.size(), 3u);
    for (auto [from, to] : spans) EXPECT_NEAR(strongest_tone(s, 0, kRate, 200, 2000, 5, from, to), 600, 10);
}

}  // namespace
