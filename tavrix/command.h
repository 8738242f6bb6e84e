// command.h -- COMMAND, the command-line switch parser of tavrix
#pragma once
#include <cstdint>

constexpr int MAX_ARGUMENTS = 21;  // argument table indices 0 to 20
constexpr int VALUE_SLOTS = 4;
constexpr int VALUE_TEXT_SIZE = 256;

// Answer codes of the parser's code table.
constexpr int CL_OK = 0;
constexpr int CL_UNKNOWN_ERROR = 1;
constexpr int CL_UNKNOWN_SWITCH = 23;
constexpr int CL_EXPECTING_NUMBER = 24;
constexpr int CL_UNKNOWN_COMMAND = 101;
constexpr int CL_DEFAULT_NOT_DIGIT = 102;

// Keyword kind codes of parse_keyword.
constexpr int KW_INTEGER = 1;
constexpr int KW_OPTIONAL = 7;
constexpr int KW_DEFAULT = 8;
constexpr int KW_LINE = 21;

struct value_slot {
    int32_t number;
    char text[VALUE_TEXT_SIZE];
    uint8_t kind;  // 1 integer, 2 text
};

// The argument table: indices 0 to 20 of argv are stored, the rest ignored.
void store_arguments(int argc, char** argv);
int argument_count();             // one more than the highest stored index
const char* argument(int index);  // "" outside the table
// True for an argument typed as a switch: it begins with "-", or with "/" unless it is
// a Linux path (another "/" in it, or an existing file or folder such as /tmp).
bool is_switch(const char* argument_text);

int16_t switch_present(const char* description);
int match_switch(const char* description, const char* argument_text);
int parse_keyword(const char* description);
const char* switch_message(int code);

// Parsed values of the last match.
const value_slot& switch_value(int slot);
