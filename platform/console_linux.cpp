// console_linux.cpp -- code page 437 console text written to standard output as UTF-8
#include "platform/console.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Glyphs of bytes 128 to 255.
constexpr const char* kHighGlyphs[128] = {
    "Ç", "ü", "é", "â", "ä", "à", "å", "ç", "ê", "ë", "è", "ï", "î", "ì", "Ä", "Å",
    "É", "æ", "Æ", "ô", "ö", "ò", "û", "ù", "ÿ", "Ö", "Ü", "¢", "£", "¥", "₧", "ƒ",
    "á", "í", "ó", "ú", "ñ", "Ñ", "ª", "º", "¿", "⌐", "¬", "½", "¼", "¡", "«", "»",
    "░", "▒", "▓", "│", "┤", "╡", "╢", "╖", "╕", "╣", "║", "╗", "╝", "╜", "╛", "┐",
    "└", "┴", "┬", "├", "─", "┼", "╞", "╟", "╚", "╔", "╩", "╦", "╠", "═", "╬", "╧",
    "╨", "╤", "╥", "╙", "╘", "╒", "╓", "╫", "╪", "┘", "┌", "█", "▄", "▌", "▐", "▀",
    "α", "ß", "Γ", "π", "Σ", "σ", "µ", "τ", "Φ", "Θ", "Ω", "δ", "∞", "φ", "ε", "∩",
    "≡", "±", "≥", "≤", "⌠", "⌡", "÷", "≈", "°", "∙", "·", "√", "ⁿ", "²", "■", "\xC2\xA0",
};

// Set by the first write, because setvbuf must be applied before any other output on stdout and
// only once.
bool buffer_set = false;

void prepare_stdout() {
    if (buffer_set) return;
    buffer_set = true;
    // Line buffering keeps prompts and progress visible in pipes and logs too.
    std::setvbuf(stdout, nullptr, _IOLBF, 1 << 16);
}

}  // namespace

// Bytes below 128 pass through unchanged; higher bytes copy their UTF-8 glyph from the table (2 or
// 3 bytes), and no terminator is written into out.
size_t cp437_to_utf8(unsigned char c, char out[4]) {
    if (c < 128) {
        out[0] = static_cast<char>(c);
        return 1;
    }
    const char* g = kHighGlyphs[c - 128];
    size_t n = std::strlen(g);
    std::memcpy(out, g, n);
    return n;
}

void con_write(const char* bytes, size_t n) {
    prepare_stdout();
    char out[512];
    size_t used = 0;
    for (size_t i = 0; i < n; ++i) {
        // Each byte expands to at most 4 bytes, so the 512-byte buffer is written out before it
        // could overflow.
        if (used + 4 > sizeof out) {
            std::fwrite(out, 1, used, stdout);
            used = 0;
        }
        used += cp437_to_utf8(static_cast<unsigned char>(bytes[i]), out + used);
    }
    std::fwrite(out, 1, used, stdout);
}

void con_puts(const char* text) { con_write(text, std::strlen(text)); }

int con_printf(const char* format, ...) {
    char small[1024];
    va_list ap;
    va_start(ap, format);
    // vsnprintf returns the full formatted length, so n of 1024 or more means the stack buffer
    // truncated the text.
    int n = std::vsnprintf(small, sizeof small, format, ap);
    va_end(ap);
    if (n < 0) return n;
    if (static_cast<size_t>(n) < sizeof small) {
        con_write(small, static_cast<size_t>(n));
        return n;
    }
    std::vector<char> big(static_cast<size_t>(n) + 1);
    // The argument list was used up by the first pass and must be started again for the second.
    va_start(ap, format);
    std::vsnprintf(big.data(), big.size(), format, ap);
    va_end(ap);
    // The return value counts code page bytes, not the UTF-8 bytes actually written.
    con_write(big.data(), static_cast<size_t>(n));
    return n;
}

// Goes through the same stdout buffer as con_write, so the order of mixed output is kept.
void con_write_host(const char* text) {
    prepare_stdout();
    std::fputs(text, stdout);
}

void con_flush() { std::fflush(stdout); }
