// system.h -- run-time and DOS system services: exit, assertion report, multiplex checks
#pragma once

// Multiplex interrupt 2Fh, AX=1600h: the low result byte (0 = Windows enhanced mode
// not running). There is no Windows under this host, so the answer is always 0.
int dos_windows_check();

// Prints "Assertion failed: EXPR, file FILE, line N" and "ABNORMAL TERMINATION" and
// ends the program with status 255 through the exit routines.
[[noreturn]] void runtime_assert_fail(const char* expr, const char* file, int line);

// Tools and test harnesses that must survive a failed check install a handler; it is
// called instead of the report and must not return (it exits or jumps back).
using assert_handler_t = void (*)(const char* expr, const char* file, int line);
void runtime_set_assert_handler(assert_handler_t handler);

// Hooks run before the process ends, also from the handlers of fatal signals, so they
// must be async-signal-safe (the terminal restore is). Up to 8; the most recently
// added runs first. Shutdowns that need locks, threads or libraries use std::atexit.
void platform_add_cleanup(void (*fn)());
