// report_test.cpp -- report texts and levels, and the memory tracker's table and its failures
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "tavrix/report.h"
#include "tavrix/tavrix.h"

namespace {

// Besides the listed codes, the rows probe codes just past each group, such as 14, 27, 3014 and
// 4000, plus a negative code; all of these give "Unknown error."
TEST(Report, MessageTable) {
    const std::pair<int, const char*> rows[] = {
        {0, "No Errors."},
        {8, "Memory allocation error, creating new vector."},
        {9, "Maximum memory allocation reached, no more pointers."},
        {11, "Free pointer not found, no such allocation."},
        {12, "Free pointer mis-count, some allocations have been lost."},
        {13, "Error attemping to open a font file."},
        {14, "Unknown error."},
        {20, "Timers returned to DOS."},
        {26, "System memory allocations returned to free store."},
        {27, "Unknown error."},
        {104, "Header 'FNHD' not found in font file, incorrect format."},
        {106, "Attempt to set palette from a font that doesn't contain one."},
        {1000, "Error attempting to read from a file."},
        {1001, "Error attempting to write to a file."},
        {1002, "Error attemping to seek while reading from a file."},
        {2001, "Missing '}' in menu title definition."},
        {3000, "Too many menu levels in menu definition."},
        {3013, "Not enough memory to compile menu."},
        {3014, "Unknown error."},
        {4000, "Unknown error."},
        {-1, "Unknown error."},
    };
    for (const auto& [code, text] : rows) EXPECT_STREQ(report_message(code), text) << code;
}

// Each of these levels prints to standard output and returns. Warning and info print a header with
// the level, code and process, then the message text. Progress prints only the given text after
// the header.
TEST(Report, LevelsThatReturn) {
    const struct {
        int level;
        const char* process;
        int code;
        const char* text;
    } rows[] = {
        {LEVEL_WARNING, "Qfile", 1000,
         "\nVULMCORP.00b(0) WARNING!(1000) process Qfile.\nError attempting to read from a file."},
        {LEVEL_INFO, "Sys", 24, "\nVULMCORP.00b(0) INFO(24) process Sys.\nNo outstanding memory allocations."},
        {LEVEL_PROGRESS, "Half way", 5, "\nVULMCORP.00b(0) PROGRESS : Half way"},
    };
    for (const auto& r : rows) {
        testing::internal::CaptureStdout();
        report(r.level, r.process, r.code);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), r.text);
    }
}

// In a death test, sends standard output where the death test matcher reads.
void stdout_to_stderr() {
    // Flushing first pushes out text already buffered for standard output; then descriptor 1
    // becomes a copy of 2, so later output reaches stderr.
    std::fflush(stdout);
    dup2(2, 1);
}

// LEVEL_ERROR prints the message and a closing line, then ends the process with code 1 instead of
// returning.
TEST(ReportDeathTest, ErrorEndsWithCodeOne) {
    EXPECT_EXIT(
        {
            stdout_to_stderr();
            report(LEVEL_ERROR, "Qfile", 1001);
        },
        testing::ExitedWithCode(1),
        "VULMCORP.00b\\(0\\) ERROR!\\(1001\\) process Qfile\\.\nError attempting to write to a "
        "file\\.\nERROR\\(1\\)! file\\(s\\) not found\\.\n$");
}

// Random allocations of 0 to 63 bytes and random frees. After every step the tracker's count must
// equal the starting count plus what the test holds, and the used slots in the table must agree.
// Allocating is chosen only while held is below room, so the table never fills. The seed 7 repeats
// the same sequence on every run.
TEST(Tracker, CountMatchesTableThroughAllocAndFree) {
    const int base = tracked_count();
    ASSERT_EQ(tracked_slots_used(), base);
    const size_t room = static_cast<size_t>(TRACKER_SLOTS - base);
    std::vector<void*> held;
    std::mt19937 rng(7);
    for (int step = 0; step < 3000; ++step) {
        bool alloc = held.empty() || (held.size() < room && rng() % 3 != 0);
        if (alloc) {
            void* p = tracked_alloc(rng() % 64);
            ASSERT_NE(p, nullptr);
            held.push_back(p);
        } else {
            size_t i = rng() % held.size();
            tracked_free(held[i]);
            held.erase(held.begin() + static_cast<long>(i));
        }
        ASSERT_EQ(tracked_count(), base + static_cast<int>(held.size()));
        ASSERT_EQ(tracked_slots_used(), tracked_count());
    }
    for (void* p : held) tracked_free(p);
    EXPECT_EQ(tracked_count(), base);
}

// A request one byte over TRACKER_MAX_BLOCK gives null and takes no slot.
TEST(Tracker, RefusedBlockIsNullAndNotCounted) {
    const int base = tracked_count();
    EXPECT_EQ(tracked_alloc(TRACKER_MAX_BLOCK + 1), nullptr);
    EXPECT_EQ(tracked_count(), base);
    EXPECT_EQ(tracked_slots_used(), base);
}

// Filling the table to TRACKER_SLOTS succeeds, and the next allocation reports system error 9 and
// exits with code 1. The "table full" marker proves the exit came from that last call.
TEST(TrackerDeathTest, ThousandAndFirstBlock) {
    EXPECT_EXIT(
        {
            stdout_to_stderr();
            while (tracked_count() < TRACKER_SLOTS) tracked_alloc(1);
            std::fputs("\ntable full\n", stderr);
            tracked_alloc(1);
        },
        testing::ExitedWithCode(1),
        "table full\n\nVULMCORP.00b\\(0\\) SYSTEM!\\(9\\) process Sys\\.\nMaximum memory allocation "
        "reached, no more pointers\\.\nERROR\\(1\\)! file\\(s\\) not found\\.\n$");
}

// A double free, a free of null and a free of an address never handed out all report error 11 and
// exit with code 1. The marker shows the first free succeeded.
TEST(TrackerDeathTest, FreeFailures) {
    const char* expected =
        "\nVULMCORP.00b\\(0\\) SYSTEM!\\(11\\) process Sys\\.\nFree pointer not found, no such "
        "allocation\\.\nERROR\\(1\\)! file\\(s\\) not found\\.\n$";
    EXPECT_EXIT(
        {
            stdout_to_stderr();
            void* p = tracked_alloc(10);
            tracked_free(p);
            std::fputs("first free done", stderr);
            tracked_free(p);
        },
        testing::ExitedWithCode(1), std::string("first free done") + expected);
    EXPECT_EXIT(
        {
            stdout_to_stderr();
            tracked_free(nullptr);
        },
        testing::ExitedWithCode(1), expected);
    // Static, so the address is valid but the tracker never handed it out.
    static int not_held;
    EXPECT_EXIT(
        {
            stdout_to_stderr();
            tracked_free(&not_held);
        },
        testing::ExitedWithCode(1), expected);
}

// error_exit's release finds an empty table: one report, and the release is not repeated.
TEST(TrackerDeathTest, FinalReleaseWithNothingHeld) {
    // error_exit is given 0, yet the process must end with code 1 after exactly one error 11
    // report.
    EXPECT_EXIT(
        {
            stdout_to_stderr();
            release_all();  // frees the scratch pool of this test program
            std::fputs("released", stderr);
            error_exit(0);
        },
        testing::ExitedWithCode(1),
        "released\nVULMCORP.00b\\(0\\) SYSTEM!\\(11\\) process Sys\\.\nFree pointer not found, no such "
        "allocation\\.\nERROR\\(1\\)! file\\(s\\) not found\\.\n$");
}

}  // namespace
