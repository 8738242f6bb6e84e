// tavrix.h -- program-wide settings and the operations of the sound-library tool
#pragma once
#include <cstdint>

// Settings, set once by the driver before the operation starts.
extern bool make_backups;
extern bool compress_data;
extern uint8_t half_rate;  // 0, 8 or 16
extern bool wav_input;

// The sample template written into new SFX files.
constexpr int HEADER_NAME_SIZE = 32;
extern char header_name[HEADER_NAME_SIZE + 1];  // 32 bytes of file field, one for a terminator
extern uint8_t sample_type;
extern uint8_t stereo;
extern uint16_t volume;
extern uint16_t pan;
extern uint16_t pitch;
extern uint8_t process;

// Sound driver buffer size chosen at start-up for audition (4096 or 32768).
extern unsigned sound_buffer_size;

// Ends the program with the numbered message of the code; the code is the exit status.
[[noreturn]] void error_exit(int code);
[[noreturn]] void usage();

// The operations: each handles the first `count` names of the file list and ends the
// program through error_exit.
[[noreturn]] void create_sfx(int16_t count);
[[noreturn]] void append_sfx(int16_t count);
[[noreturn]] void split_sfx(int16_t count);
[[noreturn]] void compress_sfx(int16_t count);
[[noreturn]] void audition(int16_t count);
void sound_stop();

// The driver: start-up, settings and dispatch. Never returns.
[[noreturn]] void tavrix_run(int argc, char** argv);
