// tavrix.cpp -- the sound-library tool's driver: start-up, settings, dispatch and error exit
#include "tavrix/tavrix.h"

#include <cstdlib>
#include <cstring>

#include "platform/console.h"
#include "platform/system.h"
#include "tavrix/command.h"
#include "tavrix/qfile.h"
#include "tavrix/report.h"

// Defaults of the program-wide settings. Each run of tavrix_run sets make_backups back to true,
// but the other settings keep whatever value they already held. The switches can only turn
// compress_data on and set half_rate.
bool make_backups = true;
bool compress_data = false;
uint8_t half_rate = 0;
bool wav_input = false;

// read_template_switches clears all HEADER_NAME_SIZE + 1 bytes before it copies at most
// HEADER_NAME_SIZE of them, so the last byte always stays zero as the terminator.
char header_name[HEADER_NAME_SIZE + 1] = "Tavrix Sound File.";
uint8_t sample_type = 2;
uint8_t stereo = 1;
uint16_t volume = 32767;
uint16_t pan = 32768;
uint16_t pitch = 0;
uint8_t process = 1;

// Replaced on each run by 4096 or 32768, depending on the low byte of dos_windows_check().
unsigned sound_buffer_size = 32768;

namespace {

// Makes sure release_all runs at most once per run, however error_exit is reached. tavrix_run
// clears it at the start.
bool released = false;

// Text of the numbered error lines "\nERROR(code)! text\n"; null for codes without one.
const char* exit_message(int code) {
    // Codes that have no case here end the program through error_exit with no ERROR line, though
    // their number is still the exit status.
    switch (code) {
    case 1: return "file(s) not found.";
    case 2: return "Bad colour value.";
    case 3: return "Bad rgb value.";
    case 4: return "Missing \"CMAP\" chunk.";
    case 5: return "Error creating output file.";
    case 6: return "Missing \"BMHD\" chunk.";
    case 7: return "Error opening input file.";
    case 8: return "Missing \"BBMP\" chunk.";
    case 9: return "Missing \"BPAL\" chunk.";
    case 10: return "Only a single source file allowed.";
    case 11: return "Error opening WAV file.";
    case 12: return "Missing or bad RIFF chunk in WAV file.";
    case 13: return "Resave WAV in uncompressed format.";
    case 14: return "Missing or bad RIFF chunk in SFX file.";
    case 99: return "DEBUG ERROR !!!!.";
    default: return nullptr;
    }
}

// Printed by usage, which then exits with status 0.
const char* const USAGE_TEXT =
    "\n  TAVRIX [@]source [destination] [-raw|-wav][switches]]\n"
    "  source\tSource file (wild-cards Ok), [@]source for indirect list file.\n"
    "  destination\tDestination file, (ignored unless needed.)\n"
    "\n"
    "-RAW\t\tCreate SFX file(s) from RAW file(s).\n"
    "-WAV\t\tCreate SFX file(s) from WAV file(s).\n"
    "-APPEND\t\tAppend multiple SFX files into a single file.\n"
    "-SPLIT\t\tSplit SFX files into single files.\n"
    "-COMPRESS\tCompress existing SFX files.\n"
    "\n"
    "-NAME:string\tHeader name, (use '_' as space).\n"
    "-TYPE:number\tSound type, 1=8 bit, 2=16 bit, 3=FM, 4=Aux. {1}.\n"
    "-VOL:number\tNormal volume 0 = low, 32767 = high. {32767}.\n"
    "-STEREO:number\t0 = mono, 1 = stereo sound. {1}.\n"
    "-PAN:number\tPan from 0 (left) to 65535 (right), 32768 is centre. {32768}.\n"
    "-PITCH:number\tPitch shift 1 to 65535, (0 = off). {0}.\n"
    "-PROC:number\tReal time process flag, (normally 1). {1}.\n"
    "\n"
    "-PLAY\t\tPlay SFX file(s)\n"
    "-B\t\tDo not create backup copies.\n"
    "-RLE\t\tRLE Compress data.\n"
    "-HALF8\tHalf sample rate from 8-bit sample.\n"
    "-HALF16\tHalf sample rate from 16-bit sample.\n";

// Reports the three start-up switches after tavrix_run has applied them. Any half_rate other than
// 8 or 16 reads as "as loaded".
void print_settings() {
    con_printf("\n  \376 Data Compression %s", compress_data ? "on." : "off.");
    con_printf("\n  \376 Backup copies will %s", make_backups ? "be made." : "not be made.");
    const char* rate = half_rate == 16 ? "halved from 16-bit." : half_rate == 8 ? "halved from 8-bit." : "as loaded.";
    con_printf("\n  \376 Sample rate %s", rate);
}

// Calls select_names for every operation switch that is present, in table order. Every entry has
// "SFX" as its destination extension; only the source extension differs for raw and wav.
void select_operation_names() {
    struct operation_names {
        const char* sw;
        const char* source_ext;
        const char* dest_ext;
    };
    static const operation_names table[] = {
        {"split", "SFX", "SFX"},  {"raw", "RAW", "SFX"},      {"wav", "WAV", "SFX"},
        {"append", "SFX", "SFX"}, {"compress", "SFX", "SFX"}, {"play", "SFX", "SFX"},
    };
    for (const operation_names& op : table)
        if (switch_present(op.sw)) select_names(op.source_ext, op.dest_ext);
}

// Reads one numeric template switch; answers true with the value when given.
bool numeric_switch(const char* description, int32_t* value) {
    int16_t answer = switch_present(description);
    // A switch_present answer of 2 ends the program with code 2. Any answer other than 1 means the
    // switch is absent, and *value is left untouched.
    if (answer == 2) error_exit(2);
    if (answer != 1) return false;
    *value = switch_value(0).number;
    return true;
}

void read_template_switches() {
    // Only an answer of 1 counts. Unlike the numeric switches, no other answer here ends the
    // program.
    if (switch_present("name:<line>") == 1) {
        std::memset(header_name, 0, sizeof header_name);
        const char* text = switch_value(0).text;
        size_t length = std::strlen(text);
        // Copies at most HEADER_NAME_SIZE bytes, so a 40-character name keeps only its first 32.
        std::memcpy(header_name, text, length < HEADER_NAME_SIZE ? length : HEADER_NAME_SIZE);
        // Every underscore in the buffer becomes a space; the zero padding is left alone.
        for (char& c : header_name)
            if (c == '_') c = ' ';
        con_printf("\nHeader name : %s.", header_name);
    }
    // Each cast below keeps only the low bits of the value. For example, vol:70000 stores 70000 -
    // 65536 = 4464.
    int32_t value;
    if (numeric_switch("type:<integer>", &value)) {
        sample_type = static_cast<uint8_t>(value);
        con_printf("\nType %d.", sample_type);
    }
    if (numeric_switch("stereo:<integer>", &value)) {
        stereo = static_cast<uint8_t>(value);
        con_printf("\nStereo %d.", stereo);
    }
    if (numeric_switch("vol:<integer>", &value)) {
        volume = static_cast<uint16_t>(value);
        // Printed as a signed 16-bit value, so a volume of 40000 shows as -25536.
        con_printf("\nVolume %d.", static_cast<int16_t>(volume));
    }
    if (numeric_switch("pan:<integer>", &value)) {
        pan = static_cast<uint16_t>(value);
        con_printf("\nPan %d.", static_cast<int16_t>(pan));
    }
    if (numeric_switch("pitch:<integer>", &value)) {
        pitch = static_cast<uint16_t>(value);
        con_printf("\nPitch %d.", static_cast<int16_t>(pitch));
    }
    if (numeric_switch("proc:<integer>", &value)) {
        process = static_cast<uint8_t>(value);
        con_printf("\nProcess %d.", process);
    }
}

}  // namespace

// The sound is stopped and the blocks are released before the message. The console is flushed
// before std::exit so that buffered text still appears. Code 0 prints the completion line.
void error_exit(int code) {
    sound_stop();
    if (!released) {
        released = true;
        release_all();
    }
    if (code == 0) {
        con_puts("\nCompleted. No errors.\n");
    } else if (const char* message = exit_message(code)) {
        con_printf("\nERROR(%d)! %s\n", code, message);
    }
    con_flush();
    std::exit(code);
}

void usage() {
    con_puts(USAGE_TEXT);
    con_flush();
    std::exit(0);
}

// The order matters. The arguments must be stored before any switch_present query, and
// scratch_init and file_list_clear must run before build_file_list.
void tavrix_run(int argc, char** argv) {
    released = false;  // each run releases its own blocks when it ends
    make_backups = true;
    store_arguments(argc, argv);
    scratch_init();
    file_list_clear();
    sound_buffer_size = (dos_windows_check() & 0xFF) != 0 ? 4096 : 32768;
    con_puts("Tavrix sample library compiler and Utilities. Ver 1.8c\n");
    if (argument_count() <= 1 || switch_present("?") || switch_present("h") || switch_present("help"))
        usage();
    if (switch_present("rle")) compress_data = true;
    if (switch_present("b")) make_backups = false;
    // If both -HALF16 and -HALF8 are given, half8 is checked last, so half_rate ends as 8.
    if (switch_present("half16")) half_rate = 16;
    if (switch_present("half8")) half_rate = 8;
    print_settings();
    select_operation_names();

    int16_t count = build_file_list(source_name);
    if (count == 0) error_exit(1);
    // With a single listed name, the run also ends with code 1 when that name is null or names no
    // existing file.
    if (count == 1 && (peek_file() == nullptr || !file_exists(peek_file()))) error_exit(1);
    con_printf("\n  \376 %d File(s) To Process.\n", count);

    // The template switches are read only after the file list has been checked. A bad number
    // therefore ends the run after the file count has been printed.
    read_template_switches();

    // Each operation never returns, so the first switch present, in this order, decides the run:
    // raw, wav, append, split, compress, play. For wav, wav_input is set before create_sfx.
    if (switch_present("raw")) create_sfx(count);
    if (switch_present("wav")) {
        wav_input = true;
        create_sfx(count);
    }
    if (switch_present("append")) append_sfx(count);
    if (switch_present("split")) split_sfx(count);
    if (switch_present("compress")) compress_sfx(count);
    if (switch_present("play")) audition(count);
    // Reached only when no operation switch is present; the exit status is 1.
    con_puts("\nNothing to do !\n");
    con_flush();
    std::exit(1);
}
