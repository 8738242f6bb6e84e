// profile_fuzz.cpp -- libFuzzer: random sequences of profile operations over random files
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "netdemo/profile.h"

// Input: byte 0 = number of operations (mod 32), then 4 bytes per operation (operation,
// three arguments), then the file. Every operation must leave the image unchanged when
// it fails; the image must stay within its room; a closed profile must be on disk
// exactly as its image was, and untouched when nothing changed.
namespace {

// Names picked by operation bytes, including an empty name, the section bracket, the equals sign
// and one longer than any width from width(), so lookups, adds and deletes also meet names the
// profile syntax treats specially.
const char* const kNames[] = {"A", "SYSTEM", "NETWORK", "Port", "ID", "DeviceID", "x", "=", "[", "Yes", "",
                              "AVeryLongItemNameThatIsLongerThanAnyJustificationWidthUsedHere"};
const std::string kLong(700, 'v');
const char* const kValues[] = {"1", "0x220", "Yes", "No", "a, b, c", "", " spaced ", "0x", "-5",
                               "line\r\nbreak", kLong.c_str()};

// Selects an entry by the byte modulo the table size, so every byte is usable: with the 12 names,
// b = 13 picks "SYSTEM".
template <size_t N>
const char* pick(const char* const (&table)[N], uint8_t b) { return table[b % N]; }

std::string path() { return "/tmp/profile_fuzz_" + std::to_string(getpid()) + ".ini"; }

void write_file(const std::string& p, const uint8_t* data, size_t size) {
    FILE* f = std::fopen(p.c_str(), "wb");
    if (!f) std::abort();
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
}

std::string read_file(const std::string& p) {
    std::string bytes;
    FILE* f = std::fopen(p.c_str(), "rb");
    if (!f) std::abort();
    for (int c; (c = std::fgetc(f)) != EOF;) bytes += static_cast<char>(c);
    std::fclose(f);
    return bytes;
}

// Justification width for the add operations: 255 gives the all-ones value, and any other byte
// gives 0 to 23, e.g. 30 gives 6.
WORD width(uint8_t b) { return b == 255 ? 0xFFFFFFFFu : b % 24; }

// A buffer exactly as long as asked, so that writing past it is caught.
int read_op(_INI_INSTANCE* s, uint8_t op, uint8_t a, uint8_t b) {
    // Size is 0 to 39; when it is 0 one byte is still allocated so the pointer is valid while the
    // call is told it has no room.
    const WORD size = b % 40;
    std::unique_ptr<char[]> buf(new char[size ? size : 1]);
    WORD w = 0;
    switch (op) {
    case 0: return kroINILocateSection(s, pick(kNames, a));
    case 1: return kroINILocateItem(s, pick(kNames, a));
    case 2: return kroINIGetDecimal(s, &w);
    case 3: return kroINIGetString(s, buf.get(), size);
    case 4: return kroINIGetRawString(s, buf.get(), size);
    case 5: return kroINIGetQuery(s, pick(kNames, a));
    case 6: return kroINIGetItemDecimal(s, pick(kNames, a), &w);
    case 7: return kroINIGetItemString(s, pick(kNames, a), buf.get(), size);
    default: return 0;
    }
}

int edit_op(_INI_INSTANCE* s, uint8_t op, uint8_t a, uint8_t b, uint8_t c) {
    // Repeats b in each byte, then keeps it (odd c) or multiplies by 0x1000 (even c); e.g. b = 2
    // with odd c gives 0x02020202.
    const WORD value = static_cast<WORD>(b) * 0x01010101u * (c & 1 ? 1u : 0x1000u);
    switch (op) {
    case 8: return kroINIWriteDecimal(s, value);
    case 9: return kroINIWriteString(s, pick(kValues, b));
    case 10: return kroINIWriteQuery(s, pick(kNames, a), b & 1);
    case 11: return kroINIDeleteItem(s, pick(kNames, a));
    case 12: return kroINIDeleteSection(s, pick(kNames, a));
    case 13: return kroINIAddSection(s, pick(kNames, a));
    case 14: return kroINIAddItemString(s, pick(kNames, a), pick(kValues, b), width(c));
    // Reached only for op 15, since op is below 16 and below-8 operations go to read_op; bit 1 of
    // c picks base 16 over 10.
    default: return kroINIAddItemDecimal(s, pick(kNames, a), value, width(c), c & 2 ? 16 : 10);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // Operation count is data[0] mod 32 and each takes 4 bytes; e.g. data[0] = 34 gives 2
    // operations, needing 9 bytes, and everything after them is the file.
    const size_t ops = data[0] % 32;
    if (size < 1 + ops * 4) return 0;
    const uint8_t* script = data + 1;
    const uint8_t* file = script + ops * 4;
    const size_t file_size = size - 1 - ops * 4;
    const std::string p = path();
    write_file(p, file, file_size);

    _INI_INSTANCE ini;
    if (!kroINIOpen(&ini, p.c_str())) std::abort();
    // Opening must load the whole file as the image and leave exactly INI_SPARE bytes of room past
    // it.
    if (ini.wSize != file_size || ini.wMaxSize != file_size + INI_SPARE) std::abort();
    for (size_t i = 0; i < ops; ++i) {
        const uint8_t* o = script + i * 4;
        const uint8_t op = o[0] % 16;
        // Snapshot of image and flags taken before every operation, so each result is judged
        // alone.
        const std::string before(ini.pData, ini.wSize);
        const WORD flags = ini.wFlags;
        const int r = op < 8 ? read_op(&ini, op, o[1], o[2]) : edit_op(&ini, op, o[1], o[2], o[3]);
        if (r != 0 && r != 1) std::abort();
        if (ini.wSize > ini.wMaxSize) std::abort();
        const bool unchanged = std::string(ini.pData, ini.wSize) == before && ini.wFlags == flags;
        // Reads must never alter the image or flags, and a failed edit must not either; only an
        // edit returning 1 may change them.
        if ((op < 8 || r == 0) && !unchanged) std::abort();
    }
    // Taken before closing: with the changed flag set the file must hold the final image,
    // otherwise it must still hold the input bytes untouched.
    const bool changed = ini.wFlags & INI_CHANGED;
    const std::string image(ini.pData, ini.wSize);
    if (kroINIClose(&ini) != 1) std::abort();
    const std::string on_disk = read_file(p);
    if (on_disk != (changed ? image : std::string(reinterpret_cast<const char*>(file), file_size))) std::abort();
    std::remove(p.c_str());
    return 0;
}
