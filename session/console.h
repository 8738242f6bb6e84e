// console.h -- the session console: the framed text window, formatted output and the assertion reporter
#pragma once
#include <cstdint>

void SetUpScreen(int row, int col, int row2, int col2);
// Formats into a 256-byte buffer and writes it at the cursor; longer output is cut to
// its first 255 characters.
void qprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Flashes colour 0 until a key is waiting, then reports the failed check and ends the
// program with status 0 through the exit routines.
[[noreturn]] void qvassert(const char* expression, const char* file, uint32_t line);

// A failed check reports its own text; SESSION_CHECK_AS gives the text where the
// expression in the code reads differently from the one the report names.
#define SESSION_CHECK(expr) ((expr) ? (void)0 : qvassert(#expr, __FILE_NAME__, __LINE__))
#define SESSION_CHECK_AS(expr, text) ((expr) ? (void)0 : qvassert(text, __FILE_NAME__, __LINE__))
