// console.h -- text output of the DOS console (code page 437) on standard output
#pragma once
#include <cstddef>

// Writes code page 437 bytes; standard output receives them as UTF-8.
void con_write(const char* bytes, size_t n);
void con_puts(const char* text);  // no newline added
int con_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Writes text that is already the host's own, such as a file name as it stands on the
// disk (UTF-8), without converting it.
void con_write_host(const char* text);
void con_flush();

// UTF-8 text of one code page 437 byte (1 to 3 bytes, no terminator counted).
size_t cp437_to_utf8(unsigned char c, char out[4]);
