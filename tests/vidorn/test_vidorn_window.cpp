// test_vidorn_window.cpp -- vidorn in a real window on a private X server: picture, typed keys, closing
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "pvs_writer.h"
#include "vidorn/print.h"
#include "vidorn_run.h"

namespace {

namespace fs = std::filesystem;

constexpr int TIMEOUT_MS = 20000;
const char* const WINDOW_TITLE = "VGA 320x200";
// Under the leak checker: what the system D-Bus library keeps is not the program's.
const std::string LSAN_SETTINGS = "LSAN_OPTIONS=print_suppressions=0:suppressions=" LSAN_WINDOW_SUPPRESSIONS;

bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        if (access((dirs.substr(start, end - start) + "/" + program).c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

// A private X server for one test. Display numbers are tried in turn; a server counts as
// ours only when its screen has the odd width we asked for, since lock files in /tmp
// cannot be trusted on a shared machine.
struct XServer {
    pid_t pid = -1;
    std::string display;
    XServer() {
        const int width = 1024 + static_cast<int>(getpid() % 200) * 2;
        for (int attempt = 0; attempt < 8 && display.empty(); attempt++) {
            const std::string name = ":" + std::to_string(200 + (getpid() + attempt * 37) % 700);
            pid = fork();
            if (pid == 0) {
                int null = ::open("/dev/null", O_RDWR);
                dup2(null, STDIN_FILENO);
                dup2(null, STDOUT_FILENO);
                dup2(null, STDERR_FILENO);
                const std::string screen = std::to_string(width) + "x768x24";
                // -noreset: the server must not reset when the test's check connection closes.
                execlp("Xvfb", "Xvfb", name.c_str(), "-noreset", "-screen", "0", screen.c_str(), "-nolisten", "tcp",
                       static_cast<char*>(nullptr));
                _exit(127);
            }
            bool ours = false;
            wait_until([&] {
                if (waitpid(pid, nullptr, WNOHANG) == pid) {
                    pid = -1;  // could not start there
                    return true;
                }
                Display* d = XOpenDisplay(name.c_str());
                if (!d) return false;
                ours = DisplayWidth(d, 0) == width;
                XCloseDisplay(d);
                return true;
            }, 10000);
            if (ours) {
                display = name;
            } else {
                stop();
            }
        }
    }
    void stop() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
    ~XServer() { stop(); }
};

// Runs a command with DISPLAY set; its standard output.
std::string run_x(const std::string& display, const std::string& command) {
    const std::string line = "DISPLAY=" + display + " " + command + " 2>/dev/null";
    FILE* p = popen(line.c_str(), "r");
    if (!p) return "";
    std::string out;
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
    return out;
}

std::string find_window(const std::string& display) {
    std::string id = run_x(display, std::string("xdotool search --name '^") + WINDOW_TITLE + "$'");
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    return id.substr(0, id.find('\n'));
}

// What the window shows, sampled at the centre of each of the 320 x 200 screen pixels.
struct WindowPicture {
    RgbImage image;
    bool ok = false;
    std::array<uint8_t, 3> at(int x, int y) const {
        const int wx = static_cast<int>((x + 0.5) * image.width / 320);
        const int wy = static_cast<int>((y + 0.5) * image.height / 200);
        const uint8_t* p = &image.rgb[(static_cast<size_t>(wy) * image.width + wx) * 3];
        return {p[0], p[1], p[2]};
    }
};

WindowPicture capture(const std::string& display, const std::string& window, const fs::path& file) {
    WindowPicture w;
    run_x(display, "import -window " + window + " png24:" + file.string());
    w.ok = read_png(file.string(), &w.image) && w.image.width >= 320 && w.image.height >= 200;
    return w;
}

std::array<uint8_t, 3> colour8(const std::array<uint8_t, 3>& rgb8) {
    std::array<uint8_t, 3> c{};
    for (int k = 0; k < 3; k++) {
        const uint8_t v = rgb8[k] >> 2;
        c[k] = static_cast<uint8_t>((v << 2) | (v >> 4));
    }
    return c;
}

// Four frames, each one colour all over, so that any point of the half-size view tells
// which frame the window shows.
constexpr uint8_t FRAME_COLOURS[4] = {60, 120, 180, 240};

pvs::Bytes plain_frames() {
    pvs::KeyFrame key;
    key.colours = pvs::test_palette();
    key.bits = pvs::raw_bits(320, 200, pvs::Bytes(64000, FRAME_COLOURS[0]));
    pvs::File file;
    file.first_key = pvs::key_record(key);
    for (int f = 1; f < 4; f++) {
        pvs::FrameWriter w{pvs::FrameDesc{}};
        for (int cell = 0; cell < 40 * 25; cell++) w.fill(FRAME_COLOURS[f]);
        file.frames.push_back({w.finish(), false});
    }
    return pvs::build(file);
}

// Whether the window shows `text` at cell (0, row) of the screen, in the viewer's colour.
bool window_shows_text(const WindowPicture& w, int row, const char* text) {
    std::vector<uint8_t> index(64000, 0);
    textpr(0, row, 320, text, index.data(), 2);
    const auto palette = pvs::test_palette();
    for (int y = row * 6; y < row * 6 + 5; y++) {
        for (int x = 0; x < static_cast<int>(std::string(text).size()) * 6; x++) {
            const uint8_t i = index[y * 320 + x];
            const std::array<uint8_t, 3> want = i ? colour8(palette[i]) : std::array<uint8_t, 3>{0, 0, 0};
            if (w.at(x, y) != want) return false;
        }
    }
    return true;
}

class VidornWindow : public ::testing::Test {
protected:
    void SetUp() override {
        if (!on_path("Xvfb")) GTEST_SKIP() << "Xvfb is not installed; the window tests need an X server";
        ASSERT_TRUE(on_path("xdotool")) << "xdotool is needed to type into the window (apt-get install xdotool)";
        ASSERT_TRUE(on_path("import")) << "ImageMagick's import is needed to read the window";
        server_ = std::make_unique<XServer>();
        ASSERT_FALSE(server_->display.empty()) << "Xvfb did not start";
        folder_.put("anim", "a.pvs", plain_frames());
    }
    std::unique_ptr<XServer> server_;
    TrackFolder folder_;
};

TEST_F(VidornWindow, ShowsTheAnimationTakesKeysAndEndsOnX) {
    const std::string& display = server_->display;
    VidornRun run(folder_, {"anim"}, {"DISPLAY=" + display, LSAN_SETTINGS, "VGA_SNAPSHOT_DIR=" + folder_.snaps().string(), "VGA_SNAPSHOT=change"});
    // No keys from standard input at all: while the window is open, the program waits
    // for the window's keys instead of ending at its first wait.
    run.end_keys();
    std::string window;
    ASSERT_TRUE(wait_until([&] { return !(window = find_window(display)).empty() || !run.running(); }, TIMEOUT_MS))
        << "display " << display << ", stderr: " << run.err();
    ASSERT_FALSE(window.empty()) << "no window; stderr: " << run.err();

    // The window is 4:3 and shows the frames one after the other (900 ms each).
    const auto palette = pvs::test_palette();
    std::set<int> frames_seen;
    WindowPicture w;
    ASSERT_TRUE(wait_until([&] {
        w = capture(display, window, folder_.root / "window.png");
        if (!w.ok) return false;
        for (int f = 0; f < 4; f++)
            if (w.at(80, 95) == colour8(palette[FRAME_COLOURS[f]])) frames_seen.insert(f);
        return frames_seen.size() >= 2;
    }, TIMEOUT_MS)) << frames_seen.size() << " frame(s) seen";
    EXPECT_EQ(w.image.width * 3, w.image.height * 4) << w.image.width << "x" << w.image.height;
    EXPECT_TRUE(window_shows_text(w, 0, "FRAME="));

    // Held after the last frame: waiting for a key from the window, not ended by the
    // end of standard input. A key typed into the window releases the hold.
    ASSERT_TRUE(wait_until([&] {
        w = capture(display, window, folder_.root / "window.png");
        return w.ok && window_shows_text(w, 3, "LAST FRAME OF FILE.");
    }, TIMEOUT_MS));
    EXPECT_TRUE(run.running());
    run_x(display, "xdotool windowfocus --sync " + window);
    run_x(display, "xdotool key space");
    ASSERT_TRUE(wait_until([&] {
        w = capture(display, window, folder_.root / "window.png");
        return w.ok && window_shows_text(w, 3, "                   ");
    }, TIMEOUT_MS)) << "the hold was not released";

    // H typed into the window: the hold goes off, in the window too.
    run_x(display, "xdotool key h");
    ASSERT_TRUE(wait_until([&] {
        w = capture(display, window, folder_.root / "window.png");
        return w.ok && window_shows_text(w, 2, "FILE END HOLD IS OFF");
    }, TIMEOUT_MS)) << "H not taken";
    // Keys during the second after H are discarded; X goes in once a frame followed.
    const size_t after_h = snapshot_files(folder_.snaps()).size();
    ASSERT_TRUE(wait_until([&] { return snapshot_files(folder_.snaps()).size() > after_h; }, TIMEOUT_MS));
    run_x(display, "xdotool key x");
    ASSERT_TRUE(run.wait(TIMEOUT_MS)) << "X did not end the program";
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err(), "");
    EXPECT_EQ(find_window(display), "") << "the window is closed";
}

// Asks the window to close, as a window manager's close button does.
bool request_close(const std::string& display, const std::string& window) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return false;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = static_cast<Window>(std::stoul(window));
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, e.xclient.window, False, NoEventMask, &e);
    XCloseDisplay(d);
    return true;
}

TEST_F(VidornWindow, F12TakesASnapshotAndClosingTheWindowEndsTheProgram) {
    const std::string& display = server_->display;
    VidornRun run(folder_, {"anim"}, {"DISPLAY=" + display, LSAN_SETTINGS, "VGA_SNAPSHOT_DIR=" + folder_.snaps().string(), "VGA_SNAPSHOT=key"});
    std::string window;
    ASSERT_TRUE(wait_until([&] { return !(window = find_window(display)).empty() || !run.running(); }, TIMEOUT_MS))
        << "display " << display << ", stderr: " << run.err();
    ASSERT_FALSE(window.empty()) << "no window; stderr: " << run.err();
    run_x(display, "xdotool windowfocus --sync " + window);
    run_x(display, "xdotool key F12");
    ASSERT_TRUE(wait_until([&] { return snapshot_files(folder_.snaps()).size() == 1; }, TIMEOUT_MS));
    RgbImage shot;
    ASSERT_TRUE(read_png(snapshot_files(folder_.snaps())[0].string(), &shot));
    EXPECT_EQ(shot.width, 320);

    ASSERT_TRUE(request_close(display, window));
    ASSERT_TRUE(run.wait(TIMEOUT_MS)) << "closing the window did not end the program";
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(snapshot_files(folder_.snaps()).size(), 1u) << "F12 only, no other trigger";
}

}  // namespace
