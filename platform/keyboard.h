// keyboard.h -- the DOS keyboard: terminal, piped input or the VGA window
#pragma once
#include <cstddef>

// Key sources: a terminal on standard input is put in raw mode (no echo, keys
// without Enter) and restored on every exit path; a pipe or file delivers one key
// per byte; the VGA window pushes its keys with kbd_push.

// Nonzero when a key is waiting; the key stays waiting. A program that polls in a tight
// loop (empty polls in a row, each soon after the last) is made to wait in here, at most
// 20 ms, until a key comes or a network driver completes a block (kbd_wake).
int kbd_hit();
int kbd_getch();  // waits for a key and reads it without echo
// Reads a line with echo into buf (terminator stripped, at most size-1 bytes).
// Returns the length, or -1 when input has ended.
int kbd_getline(char* buf, size_t size);

// True once standard input has ended and no keys are queued. A blocking read at that
// point ends the program through the exit routines with status 1 and a note on
// standard error, since no key can ever come; kbd_hit keeps answering 0.
bool kbd_input_ended();

void kbd_push(int key);                // queue a key (used by the VGA window)
void kbd_set_pump(void (*pump)());     // called while polling, to collect window keys
// Whether a window that can deliver keys is open; while it is, the end of standard input
// does not end a wait for a key. The pump alone (headless snapshots) does not count.
void kbd_set_window(bool open);
// Up to 4 further routines run with the pump (the text screen follows resizes and
// palette changes in them), so that a program that polls or waits keeps them going.
void kbd_add_service(void (*fn)());
void kbd_service();                    // runs the pump and the services; dos_delay calls it while waiting
// A network driver completed a block (or the program handed it one: a program busy with
// blocks is not idle): a program waiting in kbd_hit looks again at once. Safe from any
// thread.
void kbd_wake();
