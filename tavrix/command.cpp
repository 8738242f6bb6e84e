// command.cpp -- COMMAND: matches switch descriptions such as "vol:<integer>" against the arguments
#include "tavrix/command.h"

#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "platform/console.h"
#include "platform/files.h"

namespace {

// One row of the answer-code table: a code and the message and help text that switch_message
// prints for it.
struct code_entry {
    int code;
    const char* message;
    const char* help;
};

// Codes are looked up by value, not by position, so the gaps in the numbering are allowed.
constexpr std::array<code_entry, 15> code_table{{
    {0, "No errors.", "All operations Ok."},
    {1, "Critical unknown error.",
     "A unknown error has occured, possibly due to a bug. Please report all details."},
    {10, "Illegal characters in file name.",
     "File names may only contain \"a\"-\"z\" or \"_^$~!#%&-{}()@'`\"."},
    {11, "Missing file name.",
     "An expected file name was not found. Check for mispaced \"\\\" or \".\"."},
    {12, "Misplaced '\\' in file name.", "Check for double \"\\\", or a mispaced path."},
    {13, "Misplaced '.' in file name.", "Check for double \".\", or a mispaced extension."},
    {14, "File name is too long.", "File names may only contain 8 characters."},
    {15, "File name extension is too long.", "File name extensions may only contain 3 characters."},
    {16, "Illegal drive name.", "Drive names begin with \"a\"-\"z\" and end with a \":\"."},
    {20, "Syntax error in argument.", "Check for any illegal characters, or mis-spelled words."},
    {21, "Illegal switch.", "Switches must begin with \"-\" or \"/\"."},
    {23, "Unknown switch.", "Use the /? switch for a list of valid switches."},
    {24, "Expecting a numerical value.", "Check the number contains only digits 0-9."},
    {101, "Unknown argument command.", "All <commands> must be legal, or set CL_SYSTEM to FALSE."},
    {102, "The specified default value is not a digit.",
     "The default type must be the same as the switch type."},
}};

// Maps a keyword written between angle brackets in a switch description to the kind code that
// parse_keyword returns.
struct keyword_entry {
    const char* name;
    int kind;
};

constexpr std::array<keyword_entry, 21> keyword_table{{
    {"integer", 1}, {"string", 2},  {"character", 3}, {"filename", 4}, {"path", 5},
    {"drive", 6},   {"optional", 7}, {"default", 8},  {"select", 9},   {"variable", 10},
    {"source", 11}, {"destination", 12}, {"ucase", 13}, {"lcase", 14}, {"trim", 15},
    {"exist", 16},  {"delete", 17}, {"make", 18},     {"label", 19},   {"range", 19},
    {"line", 21},
}};

constexpr size_t ARG_COPY_SIZE = 100;  // current argument text, cut to 99 characters
constexpr size_t REPORT_SIZE = 1024;   // holds the framed report with the longest texts

// Pointers into argv as stored by store_arguments, and never copied; only the first stored_count
// entries are set.
const char* arguments[MAX_ARGUMENTS];
int stored_count = 0;

// Index and text of the last argument switch_present examined, used by switch_message. Before any
// scan the report shows index -1 and "No arguments.".
int16_t current_index = -1;
char current_text[ARG_COPY_SIZE] = "No arguments.";

// Values parsed by the last match_switch call; slot_counter is the next slot to fill and is reset
// to 0 on each match.
value_slot slots[VALUE_SLOTS];
int slot_counter = 0;
// The optional and default flags apply only to keywords later in the same run of consecutive <...>
// keywords, because match_switch clears them before each run.
bool group_optional = false;
bool group_default = false;

char report_text[REPORT_SIZE];

// Any code not in the table gets the entry for code 1, so an unknown code still prints a message.
const code_entry& code_lookup(int code) {
    for (const code_entry& e : code_table)
        if (e.code == code) return e;
    return code_table[1];
}

void copy_text(char* dest, size_t size, const char* src) {
    std::snprintf(dest, size, "%s", src);
}

// Parses a decimal number with an optional "-" like the run-time's conversion, without
// an overflow check (the value wraps instead).
int32_t parse_decimal(const char* p) {
    bool negative = false;
    if (*p == '-') {
        negative = true;
        ++p;
    }
    // Unsigned arithmetic makes overflow wrap instead of being undefined. For "-12", value is 12
    // and 0u - 12 is cast back to -12.
    uint32_t value = 0;
    while (std::isdigit(static_cast<unsigned char>(*p))) value = value * 10u + static_cast<uint32_t>(*p++ - '0');
    if (negative) value = 0u - value;
    return static_cast<int32_t>(value);
}

// Integer handler: a number at the cursor, the group's default, or nothing when optional.
int handle_integer(const char*& cursor) {
    // Running out of the four slots is reported as the unknown error rather than written past the
    // array.
    if (slot_counter >= VALUE_SLOTS) return CL_UNKNOWN_ERROR;
    value_slot& slot = slots[slot_counter];
    const char* p = cursor;
    if (*p == '-') ++p;
    // A leading "-" is skipped only for this digit test; parse_decimal still reads the sign from
    // the cursor.
    if (std::isdigit(static_cast<unsigned char>(*p))) {
        slot.number = parse_decimal(cursor);
        slot.kind = 1;
        ++slot_counter;
        while (std::isdigit(static_cast<unsigned char>(*cursor))) ++cursor;
        return CL_OK;
    }
    // The default text was stored in this same slot by an earlier <default> in the group. It must
    // begin with a digit, so a negative default gives code 102.
    if (group_default) {
        if (!std::isdigit(static_cast<unsigned char>(slot.text[0]))) return CL_DEFAULT_NOT_DIGIT;
        slot.number = parse_decimal(slot.text);
        slot.kind = 1;
        ++slot_counter;
        return CL_OK;
    }
    // An optional value that is absent still uses up its slot, but kind is not written, so the
    // slot keeps whatever it held before.
    if (group_optional) {
        ++slot_counter;
        return CL_OK;
    }
    return CL_EXPECTING_NUMBER;
}

// Default handler: copies "[text]" that follows <default> into the current slot.
int handle_default(const char*& desc) {
    // A missing "]" takes the rest of the description as the default text. The text is cut to 255
    // characters. The description is always advanced, even when no slot is free to hold the text.
    group_default = true;
    if (*desc == '[') ++desc;
    const char* end = std::strchr(desc, ']');
    size_t len = end ? static_cast<size_t>(end - desc) : std::strlen(desc);
    if (slot_counter < VALUE_SLOTS) {
        value_slot& slot = slots[slot_counter];
        if (len >= VALUE_TEXT_SIZE) len = VALUE_TEXT_SIZE - 1;
        std::memcpy(slot.text, desc, len);
        slot.text[len] = '\0';
    }
    desc = end ? end + 1 : desc + std::strlen(desc);
    return CL_OK;
}

// Line handler: the rest of the argument is the value.
int handle_line(const char*& cursor) {
    if (slot_counter >= VALUE_SLOTS) return CL_UNKNOWN_ERROR;
    value_slot& slot = slots[slot_counter];
    // snprintf cuts the text to 255 characters. Moving the cursor to the end leaves nothing for
    // later literal characters to match.
    copy_text(slot.text, VALUE_TEXT_SIZE, cursor);
    slot.kind = 2;
    ++slot_counter;
    cursor += std::strlen(cursor);
    return CL_OK;
}

}  // namespace

void store_arguments(int argc, char** argv) {
    // At most MAX_ARGUMENTS entries are kept. A null argv entry is stored as "", so later string
    // calls never see null.
    stored_count = 0;
    for (int i = 0; i < argc && i < MAX_ARGUMENTS; ++i) {
        arguments[i] = argv[i] ? argv[i] : "";
        stored_count = i + 1;
    }
}

bool is_switch(const char* argument_text) {
    if (argument_text[0] == '-') return true;
    if (argument_text[0] != '/') return false;
    // "/x" is a switch only if it holds no further "/" and dos_getattr returns a negative value
    // for it.
    return std::strchr(argument_text + 1, '/') == nullptr && dos_getattr(argument_text) < 0;
}

int argument_count() { return stored_count; }

const char* argument(int index) {
    if (index < 0 || index >= stored_count) return "";
    return arguments[index];
}

const value_slot& switch_value(int slot) {
    // An out-of-range slot number reads slot 0 instead of failing.
    if (slot < 0 || slot >= VALUE_SLOTS) slot = 0;
    return slots[slot];
}

// The text is lowercased, so "<Integer>" matches too. A name of 15 or more characters, or one not
// in the table, gives 0.
int parse_keyword(const char* description) {
    if (*description == '<') ++description;
    char name[16];
    size_t len = 0;
    for (; *description && *description != '>'; ++description) {
        if (len + 1 >= sizeof name) return 0;  // longer than any keyword
        name[len++] = static_cast<char>(std::tolower(static_cast<unsigned char>(*description)));
    }
    name[len] = '\0';
    for (const keyword_entry& k : keyword_table)
        if (std::strcmp(k.name, name) == 0) return k.kind;
    return 0;
}

int match_switch(const char* description, const char* argument_text) {
    slot_counter = 0;
    const char* desc = description;
    const char* cursor = argument_text;
    // One leading "-" or "/" is skipped, so "-vol:30" and "/vol:30" both match "vol:<integer>":
    // "vol:" is compared literally and 30 fills slot 0.
    if (*cursor == '-' || *cursor == '/') ++cursor;
    for (;;) {
        // Once the description is used up on literal characters, the argument must end too, so
        // "-volx" does not match "vol".
        if (*desc == '\0') return *cursor == '\0' ? CL_OK : CL_UNKNOWN_SWITCH;
        group_optional = false;
        group_default = false;
        if (*desc == '<') {
            while (*desc == '<') {
                int kind = parse_keyword(desc);
                // An unknown keyword is a fault in the description, not in the user's input, so it
                // gets system code 101.
                if (kind == 0) return CL_UNKNOWN_COMMAND;
                const char* close = std::strchr(desc, '>');
                desc = close ? close + 1 : desc + std::strlen(desc);
                int code = CL_OK;
                switch (kind) {
                case KW_INTEGER: code = handle_integer(cursor); break;
                case KW_OPTIONAL: group_optional = true; break;
                case KW_DEFAULT: code = handle_default(desc); break;
                case KW_LINE: code = handle_line(cursor); break;
                default: break;  // keywords without a handler consume nothing
                }
                if (code != CL_OK) return code;
            }
            if (*desc == '\0') return CL_OK;
            continue;
        }
        // The comparison is case-sensitive. A mismatch gives 23, which switch_present treats as
        // "try the next argument".
        if (*desc != *cursor) return CL_UNKNOWN_SWITCH;
        ++desc;
        ++cursor;
    }
}

int16_t switch_present(const char* description) {
    // Index 0, the program name, is skipped. The answer is 1 for a match, 0 when no switch
    // matches, and 2 after printing any other error.
    for (int i = 1; i < stored_count; ++i) {
        const char* arg = arguments[i];
        if (!is_switch(arg)) continue;
        current_index = static_cast<int16_t>(i);
        copy_text(current_text, ARG_COPY_SIZE, arg);
        int code = match_switch(description, arg);
        if (code == CL_OK) return 1;
        if (code == CL_UNKNOWN_SWITCH) continue;
        con_puts(switch_message(code));
        return 2;
    }
    return 0;
}

const char* switch_message(int code) {
    const code_entry& e = code_lookup(code);
    // Codes above 100 are description faults and get the framed system report.
    if (code > 100) {
        std::snprintf(report_text, REPORT_SIZE,
                      "*****************************\n"
                      "* ! CRITICAL SYSTEM E_ERROR ! *\n"
                      "*****************************\n"
                      "This is not a user error, but a programming error. Incorrect use of COMMAND.\n"
                      "\n"
                      "SYSTEM(%d): %s\nARG(%d): %s\nHELP: %s\n"
                      "\n"
                      "This must be resolved.\n"
                      "For a quick bug-fix set the CL_SYSTEM define to FALSE, this will cause this\n"
                      "switch to be ignored when used.",
                      code, e.message, current_index, current_text, e.help);
    } else {
        // Codes 0 and 1 are labelled INFO with the number shown as 0.
        bool info = code < 2;
        std::snprintf(report_text, REPORT_SIZE, "%s(%d): %s\nARG(%d): %s\nHELP: %s\n",
                      info ? "INFO" : "ERROR", info ? 0 : code, e.message, current_index,
                      current_text, e.help);
    }
    // The text is returned in a single static buffer, which the next call overwrites.
    return report_text;
}
