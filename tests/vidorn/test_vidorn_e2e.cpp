// test_vidorn_e2e.cpp -- the built vidorn, headless: messages, exit statuses, keys and the screen it shows
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "pvs_writer.h"
#include "vidorn/print.h"
#include "vidorn/vinf.h"
#include "vidorn_run.h"

namespace {

namespace fs = std::filesystem;

constexpr int TIMEOUT_MS = 20000;
constexpr int TEXT_COLOUR = 2;

// An animation of `frames` frames of 8 x 8 cells: a gradient key frame, then frames
// whose cells are filled with colours that change from frame to frame.
pvs::Bytes fill_animation(int frames, int width = 320, int height = 200, uint8_t base = 40) {
    pvs::KeyFrame key;
    key.width = width;
    key.height = height;
    key.colours = pvs::test_palette();
    pvs::Bytes pixels(static_cast<size_t>(width) * height);
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) pixels[static_cast<size_t>(y) * width + x] = static_cast<uint8_t>(x / 4 + y);
    key.bits = pvs::raw_bits(width, height, pixels);
    pvs::File file;
    file.first_key = pvs::key_record(key);
    for (int f = 2; f <= frames; f++) {
        pvs::FrameWriter w{pvs::FrameDesc{}};
        for (int cy = 0; cy < (height + 7) / 8; cy++)
            for (int cx = 0; cx < width / 8; cx++) w.fill(static_cast<uint8_t>(base + f * 30 + cx + 2 * cy));
        file.frames.push_back({w.finish(), false});
    }
    return pvs::build(file);
}

// What the viewer shows: screen indices and the colours of the file's palette.
struct Picture {
    std::vector<uint8_t> index = std::vector<uint8_t>(64000, 0);
    void text(int cx, int cy, const std::string& s) { textpr(cx, cy, 320, s.c_str(), index.data(), TEXT_COLOUR); }
};

struct Decoded {
    std::vector<std::vector<uint8_t>> frames;  // upright 320 x 200 screen images
    std::array<uint8_t, 768> palette{};         // 6-bit, entry 0 black, as the viewer loads it
};

Decoded decode(const pvs::Bytes& file) {
    Decoded d;
    EXPECT_EQ(InitMemDecompressor(file.data(), static_cast<uint32_t>(file.size())), 1);
    GetPVSPalette(d.palette.data(), 256, 0);
    d.palette[0] = d.palette[1] = d.palette[2] = 0;
    do {
        d.frames.emplace_back(64000);
        GetFrameToBuffer(d.frames.back().data());
    } while (DecompressFrame() == 1 && d.frames.size() < 1000);
    CleanUpDecompressor();
    return d;
}

// The screen after frame n of the first pass over one file: counters, half-size view,
// strip of the most recent frames with their counters beside them.
Picture layout(const Decoded& d, int n, bool hold_on = true) {
    Picture p;
    p.text(0, 0, "FRAME=");
    p.text(0, 1, "FILE =");
    p.text(0, 2, hold_on ? "FILE END HOLD IS ON " : "FILE END HOLD IS OFF");
    p.text(6, 1, "0");
    p.text(6, 0, std::to_string(n) + "  ");
    const auto& f = d.frames[n];
    for (int r = 0; r < 70; r++)
        for (int c = 0; c < 160; c++) p.index[(60 + r) * 320 + c] = f[(60 + 2 * r) * 320 + 2 * c];
    for (int k = 0; k <= n && k <= 4; k++) {
        const auto& older = d.frames[n - k];
        const int top = 160 - 40 * k;
        for (int r = 0; r < 35; r++)
            for (int c = 0; c < 80; c++) p.index[(top + r) * 320 + 200 + c] = older[(60 + 4 * r) * 320 + 4 * c];
        const std::string label = std::to_string(n - k) + "  ";
        textpos(282, top + 20, 320, label.c_str(), p.index.data(), TEXT_COLOUR);
    }
    return p;
}

std::vector<uint8_t> to_rgb(const Picture& p, const std::array<uint8_t, 768>& palette) {
    std::vector<uint8_t> rgb(64000 * 3);
    for (int i = 0; i < 64000; i++)
        for (int k = 0; k < 3; k++) {
            const uint8_t v = palette[3 * p.index[i] + k];
            rgb[3 * i + k] = static_cast<uint8_t>((v << 2) | (v >> 4));
        }
    return rgb;
}

std::vector<std::vector<uint8_t>> snapshots(const fs::path& dir) {
    std::vector<std::vector<uint8_t>> pictures;
    for (const auto& file : snapshot_files(dir)) {
        RgbImage image;
        EXPECT_TRUE(read_png(file.string(), &image)) << file;
        EXPECT_EQ(image.width, 320);
        EXPECT_EQ(image.height, 200);
        pictures.push_back(image.rgb);
    }
    return pictures;
}

// Whether a snapshot shows `text` at cell (0, row) in the text colour.
bool shows_text(const std::vector<uint8_t>& rgb, int row, const std::string& text, const std::array<uint8_t, 768>& palette) {
    Picture p;
    p.text(0, row, text);
    const auto want = to_rgb(p, palette);
    for (int y = row * 6; y < row * 6 + 5; y++)
        for (int x = 0; x < static_cast<int>(text.size()) * 6; x++)
            for (int k = 0; k < 3; k++)
                if (rgb[(y * 320 + x) * 3 + k] != want[(y * 320 + x) * 3 + k]) return false;
    return true;
}

int count_snapshots(const fs::path& dir) { return static_cast<int>(snapshot_files(dir).size()); }

TEST(VidornRun, WithoutArgumentPrintsUsageAndEndsWithStatus1) {
    TrackFolder folder;
    VidornRun run(folder, {}, {"VGA_SNAPSHOT_DIR=" + folder.snaps().string()});
    ASSERT_TRUE(run.wait(TIMEOUT_MS));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out(),
              "\nPVS viewer\n\n"
              "Useage:\n"
              "VIDORN directory_name\n"
              "Assumes files to be at ../tracks/directory_name/*.pvs\n"
              "\n"
              "Keys:\n"
              "\n"
              "0..9   = Playback speed control.\n"
              "P      = Pause until key press.\n"
              "H      = Hold at file end toggle.\n"
              "X      = Exit program.\n"
              "\n");
    EXPECT_FALSE(fs::exists(folder.snaps())) << "the screen mode is not touched";
}

TEST(VidornRun, TrackWithoutPvsFilesEndsWithStatus255) {
    TrackFolder folder;
    folder.put("empty", "notes.txt", {'h', 'i'});
    folder.put("empty", "a.pvsx", fill_animation(1));
    for (const char* track : {"empty", "missing"}) {
        VidornRun run(folder, {track}, {"VGA_SNAPSHOT_DIR=" + folder.snaps().string()});
        ASSERT_TRUE(run.wait(TIMEOUT_MS));
        EXPECT_EQ(run.status, 255) << track;
        EXPECT_EQ(run.out(), "No files found matching *.pvs\n") << track;
        EXPECT_FALSE(fs::exists(folder.snaps())) << "no mode change";
    }
}

TEST(VidornRun, PictureWiderThan320EndsInTextModeWithAssertion) {
    TrackFolder folder;
    folder.put("wide", "w.pvs", fill_animation(1, 324, 8));
    // "exit" takes a picture only when the program ends still in graphics mode.
    VidornRun run(folder, {"wide"}, {"VGA_SNAPSHOT_DIR=" + folder.snaps().string(), "VGA_SNAPSHOT=exit"});
    ASSERT_TRUE(run.wait(TIMEOUT_MS));
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.out(), "Loading w.pvs\n");
    const std::string err = run.err();
    EXPECT_EQ(err.rfind("Assertion failed: InfoHeader.biWidth <= 320, file ", 0), 0u) << err;
    EXPECT_NE(err.find(", line "), std::string::npos) << err;
    EXPECT_NE(err.find("\nABNORMAL TERMINATION\n"), std::string::npos) << err;
    EXPECT_EQ(count_snapshots(folder.snaps()), 0) << "text mode was set before the report";
}

TEST(VidornRun, ScreenLayoutFollowsTheDecodedFrames) {
    TrackFolder folder;
    const auto file = pvs::synthetic_animation(3, 4, 7);
    folder.put("anim", "a.pvs", file);
    const Decoded d = decode(file);
    ASSERT_EQ(d.frames.size(), 4u);
    // 0: no delay between frames. The hold stops the program after the last frame, where
    // the end of the keys ends it.
    VidornRun run(folder, {"anim"}, {"VGA_SNAPSHOT_DIR=" + folder.snaps().string(), "VGA_SNAPSHOT=change"}, "0");
    ASSERT_TRUE(wait_until([&] {
        const auto s = snapshots(folder.snaps());
        return !s.empty() && shows_text(s.back(), 3, "LAST FRAME OF FILE.", d.palette);
    }, TIMEOUT_MS));
    EXPECT_TRUE(run.running()) << "held at the end of the file";
    run.end_keys();
    ASSERT_TRUE(run.wait(TIMEOUT_MS));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out(), "Loading a.pvs\n");

    // Every picture the program let the screen show, from the labels to the hold.
    const auto shots = snapshots(folder.snaps());
    ASSERT_GE(shots.size(), 6u);
    const std::vector<std::vector<uint8_t>> tail(shots.end() - 6, shots.end());
    Picture labels;
    labels.text(0, 0, "FRAME=");
    labels.text(0, 1, "FILE =");
    labels.text(0, 2, "FILE END HOLD IS ON ");
    labels.text(6, 1, "0");
    EXPECT_TRUE(tail[0] == to_rgb(labels, d.palette)) << "labels before the first frame";
    for (int n = 0; n <= 4; n++) {
        Picture want = layout(d, std::min(n, 3));
        if (n == 4) want.text(0, 3, "LAST FRAME OF FILE.");  // held after the last frame
        const auto rgb = to_rgb(want, d.palette);
        int wrong = 0;
        for (size_t i = 0; i < rgb.size(); i++) wrong += rgb[i] != tail[n + 1][i];
        EXPECT_EQ(wrong, 0) << "picture " << n;
    }
}

TEST(VidornRun, XEndsTheProgramDuringPlayback) {
    TrackFolder folder;
    folder.put("anim", "a.pvs", fill_animation(30));
    // X before the first frame: nothing is played.
    {
        VidornRun run(folder, {"anim"}, {"VGA_SNAPSHOT_DIR=" + (folder.root / "first").string(), "VGA_SNAPSHOT=change"}, "X");
        ASSERT_TRUE(run.wait(TIMEOUT_MS));
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out(), "Loading a.pvs\n");
        EXPECT_EQ(run.err(), "") << "ended by X, not by the end of the keys";
    }
    // x while frames play at 900 ms each: the program ends long before the 30 frames.
    {
        const auto dir = folder.root / "later";
        VidornRun run(folder, {"anim"}, {"VGA_SNAPSHOT_DIR=" + dir.string(), "VGA_SNAPSHOT=change"});
        ASSERT_TRUE(wait_until([&] { return count_snapshots(dir) >= 3; }, TIMEOUT_MS));
        run.keys("x");
        ASSERT_TRUE(run.wait(5000));
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err(), "");
        EXPECT_LT(count_snapshots(dir), 8);
    }
}

TEST(VidornRun, XAtTheHoldOnlyReleasesIt) {
    TrackFolder folder;
    const auto file = fill_animation(2);
    folder.put("anim", "a.pvs", file);
    const Decoded d = decode(file);
    VidornRun run(folder, {"anim"}, {"VGA_SNAPSHOT_DIR=" + folder.snaps().string(), "VGA_SNAPSHOT=change"}, "0");
    auto holds = [&] {
        int n = 0;
        for (const auto& s : snapshots(folder.snaps())) n += shows_text(s, 3, "LAST FRAME OF FILE.", d.palette);
        return n;
    };
    ASSERT_TRUE(wait_until([&] { return holds() == 1; }, TIMEOUT_MS));
    run.keys("X");
    // The next pass plays the file again and holds again.
    ASSERT_TRUE(wait_until([&] { return holds() == 2; }, TIMEOUT_MS));
    EXPECT_TRUE(run.running());
    run.end_keys();
    ASSERT_TRUE(run.wait(TIMEOUT_MS));
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err().find("Keyboard input ended."), std::string::npos);
}

TEST(VidornRun, HTogglesTheHoldMessage) {
    TrackFolder folder;
    const auto file = fill_animation(40);
    folder.put("anim", "a.pvs", file);
    const Decoded d = decode(file);
    VidornRun run(folder, {"anim"}, {"VGA_SNAPSHOT_DIR=" + folder.snaps().string(), "VGA_SNAPSHOT=change"}, "H");
    // The message of each snapshot on text row 2, in order, repeats folded.
    auto messages = [&] {
        std::string seen;
        for (const auto& s : snapshots(folder.snaps())) {
            char m = shows_text(s, 2, "FILE END HOLD IS ON ", d.palette)    ? 'N'
                     : shows_text(s, 2, "FILE END HOLD IS OFF", d.palette) ? 'F'
                                                                          : '-';
            if (seen.empty() || seen.back() != m) seen += m;
        }
        return seen;
    };
    // Keys that come during the second after H are discarded with the other waiting keys,
    // so each next key goes in once a picture has been drawn after the message: true once
    // the snapshots show the messages in this order and a picture after the last.
    auto picture_after = [&](const std::vector<const char*>& sequence) {
        const auto shots = snapshots(folder.snaps());
        size_t i = 0;
        for (const char* text : sequence) {
            while (i < shots.size() && !shows_text(shots[i], 2, text, d.palette)) i++;
        }
        return i + 1 < shots.size();
    };
    const char* off = "FILE END HOLD IS OFF";
    const char* on = "FILE END HOLD IS ON ";
    ASSERT_TRUE(wait_until([&] { return picture_after({off}); }, TIMEOUT_MS)) << messages();
    run.keys("h");
    ASSERT_TRUE(wait_until([&] { return picture_after({off, on}); }, TIMEOUT_MS)) << messages();
    run.keys("X");
    ASSERT_TRUE(run.wait(TIMEOUT_MS));
    EXPECT_EQ(run.status, 1);
    const std::string m = messages();
    EXPECT_EQ(m.substr(m.find('N')), "NFN") << m;
}

TEST(VidornRun, TooLongDirectoryNameIsRefused) {
    TrackFolder folder;
    const std::string name(70, 'd');
    folder.put(name, "a.pvs", fill_animation(1));
    VidornRun run(folder, {name}, {"VGA_SNAPSHOT_DIR=" + folder.snaps().string()});
    ASSERT_TRUE(run.wait(TIMEOUT_MS));
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.out(), "Directory name too long: " + name + "\n");
    EXPECT_FALSE(fs::exists(folder.snaps()));
}

TEST(VidornRun, AtMostTenFilesAreLoaded) {
    TrackFolder folder;
    for (int i = 0; i < 12; i++) {
        char name[16];
        std::snprintf(name, sizeof name, "f%02d.PVS", i);
        folder.put("many", name, fill_animation(1, 16, 8));
    }
    VidornRun run(folder, {"many"}, {});
    run.end_keys();  // held at the end of the first file, where the end of the keys ends it
    ASSERT_TRUE(run.wait(TIMEOUT_MS));
    EXPECT_EQ(run.status, 1);
    std::string want;
    for (int i = 0; i < 10; i++) want += "Loading f0" + std::to_string(i) + ".PVS\n";
    want += "Skipped f10.PVS: at most 10 files are played\n";
    want += "Skipped f11.PVS: at most 10 files are played\n";
    EXPECT_EQ(run.out(), want);
}

TEST(VidornRun, PPausesUntilAKey) {
    TrackFolder folder;
    const auto file = fill_animation(3);
    folder.put("anim", "a.pvs", file);
    const Decoded d = decode(file);
    VidornRun run(folder, {"anim"}, {"VGA_SNAPSHOT_DIR=" + folder.snaps().string(), "VGA_SNAPSHOT=change"}, "P");
    auto frames_shown = [&] {
        int n = 0;
        for (const auto& s : snapshots(folder.snaps())) n += shows_text(s, 0, "FRAME=0", d.palette);
        return n;
    };
    // Paused before the first frame: the labels are up, no frame comes.
    ASSERT_TRUE(wait_until([&] { return count_snapshots(folder.snaps()) >= 2; }, TIMEOUT_MS));
    ASSERT_FALSE(wait_until([&] { return frames_shown() > 0; }, 500)) << "played on during the pause";
    run.keys("0");  // any key ends the pause
    ASSERT_TRUE(wait_until([&] { return frames_shown() > 0; }, TIMEOUT_MS));
    run.keys("X");
    ASSERT_TRUE(run.wait(TIMEOUT_MS));
    EXPECT_EQ(run.status, 1);
}

TEST(VidornRun, CountersRunOnAcrossFilesAndRestartEachPass) {
    TrackFolder folder;
    const auto first = fill_animation(2, 320, 200, 10);
    folder.put("two", "a.pvs", first);
    folder.put("two", "b.pvs", fill_animation(2, 320, 200, 90));
    const Decoded d = decode(first);  // the first file's palette serves both
    VidornRun run(folder, {"two"}, {"VGA_SNAPSHOT_DIR=" + folder.snaps().string(), "VGA_SNAPSHOT=change"}, "0");
    auto holds = [&] {
        int n = 0;
        for (const auto& s : snapshots(folder.snaps())) n += shows_text(s, 3, "LAST FRAME OF FILE.", d.palette);
        return n;
    };
    for (int hold = 1; hold <= 3; hold++) {
        ASSERT_TRUE(wait_until([&] { return holds() == hold; }, TIMEOUT_MS)) << "hold " << hold;
        if (hold < 3) run.keys(" ");
    }
    run.end_keys();
    ASSERT_TRUE(run.wait(TIMEOUT_MS));
    // (file, frame) each time the frame counter changes. The file index changes first,
    // over the last frame of the file before.
    std::vector<std::pair<int, int>> seen;
    for (const auto& s : snapshots(folder.snaps())) {
        for (int file = 0; file < 2; file++) {
            for (int frame = 0; frame < 4; frame++) {
                const std::string f = "FRAME=" + std::to_string(frame) + "  ";
                const std::string i = "FILE =" + std::to_string(file);
                if (shows_text(s, 0, f, d.palette) && shows_text(s, 1, i, d.palette) &&
                    (seen.empty() || seen.back().second != frame))
                    seen.emplace_back(file, frame);
            }
        }
    }
    const std::vector<std::pair<int, int>> want{{0, 0}, {0, 1}, {1, 2}, {1, 3}, {0, 0}, {0, 1}};
    EXPECT_EQ(seen, want);
}

TEST(VidornRun, OnlyTheFirstWaitingKeyCountsAndAKeyFrameAloneIsOneFrame) {
    TrackFolder folder;
    const auto file = fill_animation(1);
    folder.put("one", "a.pvs", file);
    const Decoded d = decode(file);
    // 0 is acted upon; H and 9, waiting behind it, are discarded: the hold stays on.
    VidornRun run(folder, {"one"}, {"VGA_SNAPSHOT_DIR=" + folder.snaps().string(), "VGA_SNAPSHOT=change"}, "0H9");
    auto held = [&] {
        const auto s = snapshots(folder.snaps());
        return !s.empty() && shows_text(s.back(), 3, "LAST FRAME OF FILE.", d.palette);
    };
    ASSERT_TRUE(wait_until(held, TIMEOUT_MS));
    run.end_keys();
    ASSERT_TRUE(run.wait(TIMEOUT_MS));
    EXPECT_EQ(run.status, 1);
    const auto shots = snapshots(folder.snaps());
    int frame_pictures = 0;
    for (const auto& s : shots) {
        EXPECT_FALSE(shows_text(s, 2, "FILE END HOLD IS OFF", d.palette));
        EXPECT_FALSE(shows_text(s, 0, "FRAME=1", d.palette)) << "a second frame was shown";
        frame_pictures += shows_text(s, 0, "FRAME=0  ", d.palette);
    }
    EXPECT_EQ(frame_pictures, 2) << "the key frame, then the key frame with the hold message";
    Picture last = layout(d, 0);
    last.text(0, 3, "LAST FRAME OF FILE.");
    EXPECT_TRUE(shots.back() == to_rgb(last, d.palette));
}

}  // namespace
