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
#include "sfx_builder.h"

namespace fs = std::filesystem;

namespace {

constexpr double kRate = 22050;

// ---- SFX fixtures ------------------------------------------------------------------

enum class Shape { whole, no_fxdt, no_fxhd };

bytes records_bytes(const std::vector<record_spec>& records) {
    bytes data;
    for (const record_spec& r : records) {
        bytes rb = record_bytes(r);
        data.insert(data.end(), rb.begin(), rb.end());
    }
    return data;
}

// A library with the given FXDT bytes and sample count, or without one of its chunks.
void write_library(const fs::path& path, uint16_t count, const bytes& data, Shape shape) {
    bytes b;
    if (shape != Shape::no_fxhd) {
        put_text(b, "FXHD");
        put_be(b, 34);
        bytes name = name_field("Test library.");
        b.insert(b.end(), name.begin(), name.end());
        put_le(b, count, 2);
    }
    if (shape != Shape::no_fxdt) {
        put_text(b, "FXDT");
        put_be(b, uint32_t(data.size()));
        b.insert(b.end(), data.begin(), data.end());
    }
    put_text(b, "END ");
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

void write_sfx(const fs::path& path, const std::vector<record_spec>& records, Shape shape = Shape::whole,
               uint16_t count_override = 0) {
    write_library(path, count_override ? count_override : uint16_t(records.size()), records_bytes(records), shape);
}

// A mono sample at full volume, centre pan and pitch 0; type 1 is 8-bit, 2 is 16-bit.
record_spec mono(const bytes& data, uint8_t type = 2) {
    record_spec r = make_record(data);
    r.type = type;
    r.stereo = 0;
    return r;
}

record_spec stereo(const bytes& data, uint8_t type) {
    record_spec r = mono(data, type);
    r.stereo = 1;
    return r;
}

record_spec pitched(const bytes& data, uint16_t pitch) {
    record_spec r = mono(data);
    r.pitch = pitch;
    return r;
}

record_spec panned(const bytes& data, uint16_t pan) {
    record_spec r = mono(data);
    r.pan = pan;
    return r;
}

record_spec tiny(uint8_t type = 2) { return mono(bytes(64, 0), type); }

// ---- the program ---------------------------------------------------------------------

const char* const kPrompt = "Press SPACE to continue, R to repeat, X to exit.\n";
const char* const kDone = "\nCompleted. No errors.\n";

// What audition prints on opening a file of n sounds.
std::string opened(const std::string& file, int n) {
    return "\nProcessing file : " + file + ", " + std::to_string(n) + " sounds.\n" + kPrompt;
}

// What it prints walking sounds 1 to n with SPACE.
std::string sounds(int n) {
    std::string s;
    for (int k = 1; k <= n; ++k) s += "Sound " + std::to_string(k) + ".\n";
    return s;
}

// The text after the start-up report, which every run shares.
std::string after_file_count(const std::string& out) {
    size_t at = out.find("File(s) To Process.\n");
    return at == std::string::npos ? "<no file count in: " + out + ">" : out.substr(at + 20);
}

// One run of audition: what is typed, and the exit status and text after the file count
// it must end with.
struct walk {
    std::string source;
    std::vector<KeyStep> keys;
    int status;
    std::string text;
};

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

// What a run of FILE.SFX put out: the capture and where it sounds.
struct heard {
    std::vector<int16_t> capture;
    std::vector<std::pair<size_t, size_t>> spans;
};

// One sample as it must be heard: for how long, and the strongest tone of each channel.
struct sound_row {
    const char* what;
    record_spec record;
    int hold_ms;  // how long it is given before the key for the next one
    double seconds;
    double left_hz, right_hz;
};

// For each sound k: once "Sound k." is shown, SPACE after its hold time.
std::vector<KeyStep> hold_each(const std::vector<int>& hold_ms) {
    std::vector<KeyStep> keys;
    for (size_t i = 0; i < hold_ms.size(); ++i)
        keys.push_back({hold_ms[i], " ", "Sound " + std::to_string(i + 1) + ".\n"});
    return keys;
}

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

    // Runs the walk and checks how it ends; answers the run for further checks.
    RunResult expect_walk(const walk& w, std::vector<std::string> env = {},
                          const std::string& program = TAVRIX_BIN) {
        RunResult r = play(w.source, w.keys, std::move(env), program);
        EXPECT_EQ(r.status, w.status) << r.err;
        EXPECT_EQ(after_file_count(r.out), w.text);
        return r;
    }

    // A sine made by sox, as raw little-endian data.
    bytes sox_tone(const std::string& effect, int bits, int channels, double seconds) {
        std::string out = (dir / "tone.raw").string();
        std::string cmd = "sox -n -r 22050 -b " + std::to_string(bits) + " -c " + std::to_string(channels) +
                          (bits == 8 ? " -e unsigned" : " -e signed") + " -L " + out + " synth " +
                          std::to_string(seconds) + " " + effect + " vol 0.5";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        std::string s = slurp(out);
        fs::remove(out);
        return {s.begin(), s.end()};
    }

    // Plays FILE.SFX, made of the records, with the keys; the run must end well.
    void hear(const std::vector<record_spec>& records, const std::vector<KeyStep>& keys, heard* h) {
        write_sfx(dir / "FILE.SFX", records);
        RunResult r = play("FILE.SFX", keys);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        h->capture = read_capture(capture);
        h->spans = sounding_spans(h->capture);
    }

    // Plays the rows' samples one after another, and checks that each sounds on its own,
    // for its time, at its tones (searched from 200 Hz to top_hz) and at a real level.
    void hear_rows(const std::vector<sound_row>& rows, double top_hz, heard* h) {
        std::vector<record_spec> records;
        std::vector<int> holds;
        for (const sound_row& row : rows) {
            records.push_back(row.record);
            holds.push_back(row.hold_ms);
        }
        ASSERT_NO_FATAL_FAILURE(hear(records, hold_each(holds), h));
        ASSERT_EQ(h->spans.size(), rows.size());
        for (size_t i = 0; i < rows.size(); ++i) {
            SCOPED_TRACE(rows[i].what);
            auto [from, to] = h->spans[i];
            EXPECT_NEAR(double(to - from) / kRate, rows[i].seconds, 0.03);
            EXPECT_NEAR(strongest_tone(h->capture, 0, kRate, 200, top_hz, 5, from, to), rows[i].left_hz, 10);
            EXPECT_NEAR(strongest_tone(h->capture, 1, kRate, 200, top_hz, 5, from, to), rows[i].right_hz, 10);
            EXPECT_GT(tone_level(h->capture, 0, rows[i].left_hz, kRate, from, to), 0.3);
        }
    }
};

// ---- what is typed and printed ----------------------------------------------------------

TEST_F(Audition, KeysWalkTheSamplesOfEveryFile) {
    write_sfx(dir / "A.SFX", {tiny(), tiny(1), tiny()});
    write_sfx(dir / "B.SFX", {tiny()});
    std::ofstream(dir / "LIST.TXT") << "A.SFX\nMISSING.SFX\nB.SFX\n";
    // Unknown keys are passed over; R repeats; SPACE goes on.
    RunResult r = expect_walk({"@LIST.TXT", {{0, "q r"}, {50, "  "}, {50, "Z\r "}, {50, " "}}, 0,
                               opened("A.SFX", 3) + "Sound 1.\nSound 2.\nRepeat Sound 2.\nSound 3.\n" +
                                   opened("MISSING.SFX", 0) + opened("B.SFX", 1) + sounds(1) + kDone});
    EXPECT_NE(r.out.find("Using indirect source file : LIST.TXT"), std::string::npos);
}

TEST_F(Audition, XAtAnyPromptCompletesTheRun) {
    write_sfx(dir / "A.SFX", {tiny(), tiny()});
    write_sfx(dir / "B.SFX", {tiny()});
    const std::string a = opened("A.SFX", 2), b = opened("B.SFX", 1);
    const walk walks[] = {
        {"*.SFX", {{0, "x"}}, 0, a + sounds(1) + kDone},
        {"*.SFX", {{0, " X"}}, 0, a + sounds(2) + kDone},
        {"*.SFX", {{0, "rx"}}, 0, a + sounds(1) + "Repeat Sound 1.\n" + kDone},
        {"*.SFX", {{0, "  x"}}, 0, a + sounds(2) + b + sounds(1) + kDone},
    };
    for (const walk& w : walks) {
        SCOPED_TRACE(w.keys[0].keys);
        expect_walk(w);
    }
}

TEST_F(Audition, KeysAfterTheEndOfInputEndTheProgram) {
    write_sfx(dir / "A.SFX", {tiny(), tiny()});
    // No key for sound 2: input ends.
    RunResult r = expect_walk({"A.SFX", {{0, " "}}, 1, opened("A.SFX", 2) + sounds(2)});
    EXPECT_NE(r.err.find("Keyboard input ended."), std::string::npos);
}

TEST_F(Audition, BadFilesEndTheRunWithTheirCodes) {
    write_sfx(dir / "NODATA.SFX", {tiny(), tiny()}, Shape::no_fxdt);
    write_sfx(dir / "NOHEAD.SFX", {tiny()}, Shape::no_fxhd);
    const walk walks[] = {
        {"NODATA.SFX", {{0, "   "}}, 1,
         opened("NODATA.SFX", 2) +
             "\nVULMCORP.00b(0) ERROR!(104) process Fx.\n"
             "Header 'FNHD' not found in font file, incorrect format."
             "\nERROR(1)! file(s) not found.\n"},
        {"NOHEAD.SFX", {{0, "   "}}, 14,
         "\nProcessing file : NOHEAD.SFX\nERROR(14)! Missing or bad RIFF chunk in SFX file.\n"},
    };
    for (const walk& w : walks) {
        SCOPED_TRACE(w.source);
        expect_walk(w);
    }
}

TEST_F(Audition, RecordsPastTheFileEndOrSlot199PlayNothing) {
    // The header claims more records than the file holds, and more than 199.
    write_sfx(dir / "SHORT.SFX", {tiny(), tiny()}, Shape::whole, 205);
    expect_walk({"SHORT.SFX", {{0, std::string(205, ' ')}}, 0, opened("SHORT.SFX", 205) + sounds(205) + kDone});
}

// Records that lie about their lengths load what the file holds and play without
// reading outside any block (the sanitizer builds check that).
TEST_F(Audition, CorruptRecordsPlayWhatTheFileHolds) {
    record_spec packed = mono(bytes(3000, 7));
    packed.compressed = true;
    bytes good = records_bytes({tiny(), packed});
    struct Case { const char* what; size_t at; bytes put; size_t cut; };
    const Case cases[] = {
        {"raw length far past the end", 13, {0xFF, 0xFF, 0xFF, 0x7F}, 0},
        {"decoded length far past what the stream gives", 81 + 13, {0xFF, 0xFF, 0xFF, 0xFF}, 0},
        {"stream length far past the end", 81 + 17, {0xFF, 0xFF, 0xFF, 0x0F}, 0},
        {"file cut inside the second record", 0, {}, 90},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bytes data = good;
        for (size_t i = 0; i < c.put.size(); ++i) data[c.at + i] = c.put[i];
        if (c.cut) data.resize(c.cut);
        write_library(dir / "BAD.SFX", 3, data, Shape::whole);  // one more record than there is
        expect_walk({"BAD.SFX", {{0, "r r r "}}, 0,
                     opened("BAD.SFX", 3) + "Sound 1.\nRepeat Sound 1.\nSound 2.\nRepeat Sound 2.\n"
                                            "Sound 3.\nRepeat Sound 3.\n" + kDone});
    }
}

TEST_F(Audition, WithoutDeviceOrDriverFilesTheRunIsSilent) {
    write_sfx(dir / "A.SFX", {tiny(), tiny()});
    const std::string walked = opened("A.SFX", 2) + sounds(2) + kDone;
    const std::vector<std::string> no_device = {"SDL_AUDIODRIVER=no_such_audio_driver"};

    // No driver files beside the program: the kit's file error, once, before the files.
    fs::path alone = dir / "bin";
    fs::create_directories(alone);
    fs::copy_file(TAVRIX_BIN, alone / "tavrix");
    expect_walk({"A.SFX", {{0, "  "}}, 0, "\nError : KRO*.386 File Open Failure" + walked}, disk_audio(),
                (alone / "tavrix").string());
    EXPECT_FALSE(fs::exists(capture));  // no device was ever opened

    // No audio device: said once, in one line, and the run goes on silently.
    expect_walk({"A.SFX", {{0, "  "}}, 0, "\nError : Detection System Failed To Find Hardware" + walked}, no_device);

    // Without a started kit nothing is loaded, so a file without FXDT is walked too.
    write_sfx(dir / "B.SFX", {tiny()}, Shape::no_fxdt);
    expect_walk({"B.SFX", {{0, " "}}, 0,
                 "\nError : Detection System Failed To Find Hardware" + opened("B.SFX", 1) + sounds(1) + kDone},
                no_device);
}

// ---- what is heard ------------------------------------------------------------------

TEST_F(Audition, PitchSetsTheRateMultiplier) {
    bytes tone = sox_tone("sine 1000", 16, 1, 0.4);
    heard h;
    ASSERT_NO_FATAL_FAILURE(hear_rows({
        {"pitch 0", pitched(tone, 0), 700, 0.4, 1000, 1000},
        {"pitch 256", pitched(tone, 256), 700, 0.4, 1000, 1000},
        {"pitch 512", pitched(tone, 512), 700, 0.2, 2000, 2000},
        {"pitch 128", pitched(tone, 128), 1100, 0.8, 500, 500},
    }, 4000, &h));
    // Pitch 0 and pitch 256 sound alike: same tone, same length, same level.
    auto [from0, to0] = h.spans[0];
    auto [from1, to1] = h.spans[1];
    EXPECT_NEAR(double(to0 - from0), double(to1 - from1), 50);
    EXPECT_NEAR(rms(h.capture, 0, from0, to0), rms(h.capture, 0, from1, to1), 0.01);
}

TEST_F(Audition, PanPlacesTheSample) {
    bytes tone = sox_tone("sine 800", 16, 1, 0.3);
    heard h;
    ASSERT_NO_FATAL_FAILURE(
        hear({panned(tone, 0), panned(tone, 65535), panned(tone, 32768)}, hold_each({600, 600, 600}), &h));
    ASSERT_EQ(h.spans.size(), 3u);
    auto level = [&](int ch, size_t i) { return rms(h.capture, ch, h.spans[i].first, h.spans[i].second); };
    EXPECT_GT(level(0, 0), 0.2);
    EXPECT_EQ(level(1, 0), 0.0);  // pan 0: the right channel is silent
    EXPECT_EQ(level(0, 1), 0.0);
    EXPECT_GT(level(1, 1), 0.2);
    EXPECT_NEAR(level(0, 2), level(1, 2), 0.001);
}

TEST_F(Audition, EveryFormatSounds) {
    heard h;
    ASSERT_NO_FATAL_FAILURE(hear_rows({
        {"8-bit mono", mono(sox_tone("sine 500", 8, 1, 0.3), 1), 600, 0.3, 500, 500},
        {"8-bit stereo", stereo(sox_tone("sine 700 sine 1300", 8, 2, 0.3), 1), 600, 0.3, 700, 1300},
        {"16-bit mono", mono(sox_tone("sine 1500", 16, 1, 0.3), 2), 600, 0.3, 1500, 1500},
        {"16-bit stereo", stereo(sox_tone("sine 900 sine 1900", 16, 2, 0.3), 2), 600, 0.3, 900, 1900},
    }, 3000, &h));
}

TEST_F(Audition, CompressedRecordsAreDecodedBeforePlaying) {
    // An 8-bit square wave of period 22 samples (1002 Hz): its run-length stream,
    // played as it stands, would be a tone four times as high.
    bytes square;
    for (int i = 0; i < 6600; ++i) square.push_back(i % 22 < 11 ? 200 : 56);
    record_spec packed = mono(square, 1);
    packed.compressed = true;
    heard h;
    ASSERT_NO_FATAL_FAILURE(hear_rows({{"run-length coded square wave", packed, 600, 0.3, 1002, 1002}}, 6000, &h));
}

TEST_F(Audition, RepeatStartsTheSampleAgain) {
    heard h;
    ASSERT_NO_FATAL_FAILURE(hear({mono(sox_tone("sine 600", 16, 1, 0.2))},
                                 {{500, "r", "Sound 1.\n"}, {500, "R", "Repeat Sound 1.\n"}, {500, " "}}, &h));
    ASSERT_EQ(h.spans.size(), 3u);
    for (auto [from, to] : h.spans)
        EXPECT_NEAR(strongest_tone(h.capture, 0, kRate, 200, 2000, 5, from, to), 600, 10);
}

}  // namespace
