// report.h -- leveled reports and the memory tracker of tavrix
#pragma once
#include <cstddef>

constexpr int LEVEL_WARNING = 0;
constexpr int LEVEL_ERROR = 1;
constexpr int LEVEL_SYSTEM = 2;
constexpr int LEVEL_INFO = 3;
constexpr int LEVEL_PROGRESS = 4;

// Message codes this program reports.
constexpr int MSG_ALLOC_FAILED = 8;
constexpr int MSG_NO_MORE_POINTERS = 9;
constexpr int MSG_FREE_NOT_FOUND = 11;
constexpr int MSG_FREE_MISCOUNT = 12;
constexpr int MSG_FONT_HEADER = 104;
constexpr int MSG_WRITE_FAILED = 1001;

constexpr int TRACKER_SLOTS = 1000;
// Largest block the heap hands out; a 32-bit DOS extender heap never gave more.
constexpr size_t TRACKER_MAX_BLOCK = 0x7FFFFFFF;

// Prints the report; ERROR and SYSTEM end the program through error_exit code 1.
// For PROGRESS, `process` is the progress text.
void report(int level, const char* process_name, int code);
const char* report_message(int code);

// A new block held in the table, or null when the heap refuses it.
void* tracked_alloc(size_t size);
void tracked_free(void* block);
void release_all();
int tracked_count();  // blocks currently held
int tracked_slots_used();
