// report.cpp -- leveled reports with the message table, and the 1000-slot memory tracker
#include "tavrix/report.h"

#include <cstdint>
#include <cstdlib>

#include "platform/console.h"
#include "tavrix/qfile.h"
#include "tavrix/tavrix.h"

namespace {

// Printed at the front of every report.
constexpr const char* SOURCE_NAME = "VULMCORP.00b";
constexpr int REPORT_NUMBER = 0;
// With 1, warnings are printed as warnings.
constexpr int WARNING_MODE = 1;  // 0 drops warnings, 2 turns them into errors

// Codes from first to first+count-1 map to texts[code-first].
struct message_range {
    int first;
    const char* const* texts;
    int count;
};

constexpr const char* general_messages[] = {
    "No Errors.",
    "Memory allocation error while creating new bit-map.",
    "Illegal bit-map size.",
    "File not found opening a raw bitmap.",
    "Error reading from raw bit-map file.",
    "File not found opening a raw palette.",
    "Memory allocation error while opening raw palette.",
    "Error reading from ram palette file.",
    "Memory allocation error, creating new vector.",
    "Maximum memory allocation reached, no more pointers.",
    "File open error, importing an Iff picture.",
    "Free pointer not found, no such allocation.",
    "Free pointer mis-count, some allocations have been lost.",
    "Error attemping to open a font file.",
};
constexpr const char* shutdown_messages[] = {
    "Timers returned to DOS.",
    "Keyboard timer returned to DOS.",
    "Mouse driver returned to DOS.",
    "Memory allocations returned to free store.",
    "No outstanding memory allocations.",
    "Video mode reset to entry default.",
    "System memory allocations returned to free store.",
};
constexpr const char* font_messages[] = {
    "Error attemping to open output font file.",
    "Error writing header data to font file.",
    "Error writing character data to font file.",
    "Too many characters, increase MAX_FONT_CHARS.",
    "Header 'FNHD' not found in font file, incorrect format.",
    "Error reading from font file.",
    "Attempt to set palette from a font that doesn't contain one.",
};
constexpr const char* file_messages[] = {
    "Error attempting to read from a file.",
    "Error attempting to write to a file.",
    "Error attemping to seek while reading from a file.",
};
constexpr const char* window_messages[] = {
    "Window error, no more child windows can be created.",
    "Missing '}' in menu title definition.",
};
constexpr const char* menu_messages[] = {
    "Too many menu levels in menu definition.",
    "Two tick commands found in menu.",
    "Missing or bad digit.",
    "Missing '}'.",
    "Two style commands found in menu.",
    "Two break commands found in menu.",
    "Bad or missing key definition.",
    "Two key commands found in menu.",
    "Illegal sub-menu, parent and child defined on same line.",
    "Two child commands found in menu.",
    "Two parent commands found in menu.",
    "Key commands found on parent line.",
    "Illegal key definition.",
    "Not enough memory to compile menu.",
};

// The count comes from the table's size, so a message added to a table widens its range.
#define RANGE(first, table) {first, table, static_cast<int>(sizeof table / sizeof table[0])}
// Code 1001 gives file_messages[1], the write error. A code in no range, such as 15, gives
// "Unknown error."
constexpr message_range message_ranges[] = {
    RANGE(0, general_messages),   RANGE(20, shutdown_messages), RANGE(100, font_messages),
    RANGE(1000, file_messages),   RANGE(2000, window_messages), RANGE(3000, menu_messages),
};
#undef RANGE

// The level words of "\n%s(%d) WARNING!(%d) process %s.\n%s" and its siblings.
const char* const level_words[] = {"WARNING!", "ERROR!", "SYSTEM!", "INFO"};

// Held blocks, with null marking a free slot. held counts the slots in use.
void* slots[TRACKER_SLOTS];
int32_t held = 0;

}  // namespace

const char* report_message(int code) {
    const char* text = "Unknown error.";
    for (const message_range& r : message_ranges)
        if (code >= r.first && code < r.first + r.count) text = r.texts[code - r.first];
    // The text is copied into a scratch buffer, so scratch_init must have run, and the text stays
    // valid only until eight more scratch calls.
    return format_scratch("%s", text);
}

void report(int level, const char* process_name, int code) {
    if (level == LEVEL_WARNING) {
        if (WARNING_MODE == 0) return;
        if (WARNING_MODE == 2) level = LEVEL_ERROR;
    }
    // PROGRESS prints only its text and ignores the code.
    if (level == LEVEL_PROGRESS) {
        con_printf("\n%s(%d) PROGRESS : %s", SOURCE_NAME, REPORT_NUMBER, process_name);
        return;
    }
    // Levels outside WARNING to INFO print nothing; this also keeps level_words within its four
    // entries.
    if (level < LEVEL_WARNING || level > LEVEL_INFO) return;
    con_printf("\n%s(%d) %s(%d) process %s.\n%s", SOURCE_NAME, REPORT_NUMBER, level_words[level], code,
               process_name, report_message(code));
    if (level == LEVEL_ERROR || level == LEVEL_SYSTEM) error_exit(1);
}

// The free-slot search starts at index held and wraps: with slots 0–2 in use and held 3, the block
// goes to slot 3. A size of 0 asks for 1 byte, so a real block comes back.
void* tracked_alloc(size_t size) {
    if (held >= TRACKER_SLOTS) report(LEVEL_SYSTEM, "Sys", MSG_NO_MORE_POINTERS);
    int slot = held;
    while (slots[slot] != nullptr) slot = (slot + 1) % TRACKER_SLOTS;
    // A size above TRACKER_MAX_BLOCK is treated like a refusal from the heap.
    void* block = size <= TRACKER_MAX_BLOCK ? std::malloc(size ? size : 1) : nullptr;
    // A refused block is not counted, so the count always equals the slots in use.
    if (block == nullptr) return nullptr;
    ++held;
    slots[slot] = block;
    return block;
}

// After the count is lowered, the search starts at slot held and wraps through the table. A block
// that is not found restores the count and is reported, as are a null block and an empty tracker.
void tracked_free(void* block) {
    if (held <= 0 || block == nullptr) report(LEVEL_SYSTEM, "Sys", MSG_FREE_NOT_FOUND);
    --held;
    int slot = held;
    for (int looked = 0; slots[slot] != block; ++looked) {
        if (looked + 1 >= TRACKER_SLOTS) {
            ++held;  // the table is unchanged
            report(LEVEL_SYSTEM, "Sys", MSG_FREE_NOT_FOUND);
        }
        slot = (slot + 1) % TRACKER_SLOTS;
    }
    std::free(block);
    slots[slot] = nullptr;
}

// Every held block is freed. A count left above zero afterwards means blocks and count disagreed;
// it is reset to 0 and reported.
void release_all() {
    if (held <= 0) report(LEVEL_SYSTEM, "Sys", MSG_FREE_NOT_FOUND);
    for (void*& block : slots) {
        if (block == nullptr) continue;
        std::free(block);
        block = nullptr;
        --held;
    }
    if (held > 0) {
        held = 0;
        report(LEVEL_SYSTEM, "Sys", MSG_FREE_MISCOUNT);
    }
}

int tracked_count() { return held; }

// Counts the non-null slots; it matches tracked_count while each held block has exactly one slot.
int tracked_slots_used() {
    int used = 0;
    for (void* block : slots) used += block != nullptr;
    return used;
}
