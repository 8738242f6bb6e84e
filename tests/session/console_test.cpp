// console_test.cpp -- the session console: the frame, qprintf, and qvassert's flash, report and exit path
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "netlib/vanrel.h"
#include "platform/keyboard.h"
#include "platform/textscreen.h"
#include "platform/timer.h"
#include "platform/vga.h"
#include "session/console.h"
#include "session/zelnet.h"

namespace {

struct ChildResult {
    int status = -1;  // exit status, or -1 when it did not exit normally
    std::string out;  // its standard output
};

// Runs fn in a child process whose standard input never ends and whose standard output
// is captured; fn must end the process.
template <typename Fn>
ChildResult run_child(Fn fn) {
    int out[2], in[2];
    if (pipe(out) != 0 || pipe(in) != 0) return {};
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(in[0], STDIN_FILENO);  // in[1] stays open here: no end of input
        close(out[0]);
        fn();
        std::exit(99);
    }
    close(out[1]);
    close(in[0]);
    close(in[1]);
    ChildResult r;
    char buf[4096];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

TEST(SessionConsole, SetUpScreenFramesTheWindow) {
    SetUpScreen(3, 3, 23, 78);
    struct Corner {
        int row, col;
        uint8_t ch;
    };
    for (Corner c : {Corner{2, 2, 0xC9}, Corner{2, 79, 0xBB}, Corner{24, 2, 0xC8}, Corner{24, 79, 0xBC}}) {
        EXPECT_EQ(text_cell_at(c.row, c.col).ch, c.ch) << c.row << "," << c.col;
        EXPECT_EQ(text_cell_at(c.row, c.col).attr, 0x0F);
    }
    for (int col = 3; col <= 78; col++) {
        EXPECT_EQ(text_cell_at(2, col).ch, 0xCD);
        EXPECT_EQ(text_cell_at(24, col).ch, 0xCD);
    }
    for (int row = 3; row <= 23; row++) {
        EXPECT_EQ(text_cell_at(row, 2).ch, 0xBA);
        EXPECT_EQ(text_cell_at(row, 79).ch, 0xBA);
        for (int col = 3; col <= 78; col++) ASSERT_EQ(text_cell_at(row, col).attr, 0x1E) << row << "," << col;
    }
    for (int col = 1; col <= 80; col++) {
        EXPECT_EQ(text_cell_at(1, col).attr, 0x0F);
        EXPECT_EQ(text_cell_at(25, col).attr, 0x0F);
    }
    EXPECT_EQ(text_cell_at(12, 1).ch, ' ');
    EXPECT_EQ(text_cell_at(12, 80).attr, 0x0F);
    // Output lands in the window, yellow on blue, and wraps at its 76 columns.
    qprintf("%s", std::string(77, 'w').c_str());
    EXPECT_EQ(text_cell_at(3, 3).ch, 'w');
    EXPECT_EQ(text_cell_at(3, 78).ch, 'w');
    EXPECT_EQ(text_cell_at(3, 79).ch, 0xBA);
    EXPECT_EQ(text_cell_at(4, 3).ch, 'w');
    EXPECT_EQ(text_cell_at(4, 3).attr, 0x1E);
}

TEST(SessionConsole, QprintfFormatsAndCutsAtItsBuffer) {
    text_set_mode(3);
    int row = 0, col = 0;
    testing::internal::CaptureStdout();
    qprintf("%s", "");
    qprintf("%.0s", "hidden");
    text_get_position(&row, &col);
    EXPECT_EQ(std::make_pair(row, col), std::make_pair(1, 1));  // nothing printed
    qprintf("node %2d of %d\n", 3, 8);
    EXPECT_EQ(text_cell_at(1, 1).ch, 'n');
    // 300 characters: the first 255 are printed, nothing beyond the buffer.
    qprintf("%s", std::string(300, 'q').c_str());
    text_get_position(&row, &col);
    EXPECT_EQ(std::make_pair(row, col), std::make_pair(2 + 3, 1 + 15));
    EXPECT_EQ(text_cell_at(5, 15).ch, 'q');
    EXPECT_EQ(text_cell_at(5, 16).ch, ' ');
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(log.substr(0, 14), "node  3 of 8\nq");
}

// The pump sees the palette at every wait: it counts the red flashes of colour 0,
// checks that the window's blue never changes, and presses a key after the third.
int red_flashes;
bool blue_changed;
void flash_watcher() {
    const uint8_t* dac = vga_dac();
    static bool was_red;
    const bool red = dac[0] == 63 && dac[1] == 0 && dac[2] == 0;
    if (red && !was_red && ++red_flashes == 3) kbd_push('k');
    was_red = red;
    if (dac[3] != 0 || dac[4] != 0 || dac[5] != 42) blue_changed = true;
}

void print_flashes() { std::printf("\n[flashes %d, blue changed %d, key waiting %d]\n", red_flashes, blue_changed, kbd_hit()); }

TEST(SessionConsole, QvassertFlashesUntilAKeyThenReportsAndExitsWithZero) {
    const ChildResult r = run_child([] {
        SetUpScreen(3, 3, 23, 78);
        kbd_set_pump(flash_watcher);
        std::atexit(print_flashes);
        qvassert("NodesKnown <= MAX_NETWORK_PLAYERS", "zelnet.cpp", 4000000000u);
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("ASSERTION FAILED -- Prog. Aborted\n"
                         "FILE :zelnet.cpp LINE: 4000000000\n"
                         " EXPRESSION: NodesKnown <= MAX_NETWORK_PLAYERS\n"
                         " Goodbye.\n"),
              std::string::npos)
        << r.out;
    // The key that ended the flashing is still waiting.
    EXPECT_NE(r.out.find("[flashes 3, blue changed 0, key waiting 1]"), std::string::npos) << r.out;
}

// The exit list of a session: a checker registered before discovery runs after the
// session's NetCleanUp, one registered after it runs before.
void report_socket() {
    const bool free_again = kroIPXOpenSocket(kroIPXSwapSocket(VANREL_IPX_SOCKET)) == 0;
    std::printf("\n[socket %s]\n", free_again ? "closed" : "still open");
}

void start_session_then_fail(bool check_first) {
    static char net[32];
    std::snprintf(net, sizeof net, "DOS_NET=127.91.%d.%d", getpid() % 250 + 1, getpid() / 250 % 250 + 1);
    putenv(net);
    putenv(const_cast<char*>("DOS_DRIVERS=ipx"));
    if (check_first) std::atexit(report_socket);
    kbd_push('k');  // ends discovery after its first cycle and the flashing at once
    if (IsNetGame(10) != 0) std::exit(98);
    if (!check_first) std::atexit(report_socket);
    qvassert("False", "zelnet.cpp", 7);
}

TEST(SessionConsole, TheAssertionExitShutsTheNetworkDownThroughTheExitList) {
    const ChildResult r = run_child([] { start_session_then_fail(true); });
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("IPX Network Detected\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" EXPRESSION: False\n Goodbye.\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[socket closed]"), std::string::npos) << r.out;
    const ChildResult before = run_child([] { start_session_then_fail(false); });
    EXPECT_NE(before.out.find("[socket still open]"), std::string::npos) << before.out;
}

// A full receive queue takes nothing more; what arrives meanwhile waits in the library
// and comes in once the consumer has made room.
void fill_the_queue() {
    static char net[32];
    std::snprintf(net, sizeof net, "DOS_NET=127.92.%d.%d", getpid() % 250 + 1, getpid() / 250 % 250 + 1);
    putenv(net);
    putenv(const_cast<char*>("DOS_DRIVERS=ipx"));
    kbd_push('k');
    IsNetGame(10);  // the network is up, this station alone: node 0 of 1
    kbd_getch();
    // 70 game packets from "node 0", 2 ms apart.
    if (std::system(SESSIONPEER_BIN " send 4 0 2 1 70 2 >/dev/null 2>&1") != 0) std::exit(97);
    for (int i = 0; i < 50 && NETqueueindex < RECEIVE_QUEUE_SIZE; i++) {
        NetworkRxPoll();
        dos_delay(10);
    }
    const int first = NETqueueindex;
    NetworkRxPoll();
    const int after_more_polls = NETqueueindex;
    NETqueueindex = 0;
    for (int i = 0; i < 20; i++) {
        NetworkRxPoll();
        dos_delay(10);
    }
    std::printf("\n[queued %d, then %d, then %d more]\n", first, after_more_polls, NETqueueindex);
    std::exit(0);
}

TEST(SessionPackets, AFullQueueLeavesLaterPacketsInTheLibrary) {
    const ChildResult r = run_child(fill_the_queue);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("[queued 64, then 64, then 6 more]"), std::string::npos) << r.out;
}

}  // namespace
