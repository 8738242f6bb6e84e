// profile.cpp -- profile (INI) files: loaded whole, searched and edited in memory, written back on close
#include "netdemo/profile.h"

#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/files.h"

static const char* const szHexNumbers = "0123456789ABCDEF";
static constexpr std::array<WORD, 8> wMultiplier = {0x1,     0x10,     0x100,     0x1000,
                                                    0x10000, 0x100000, 0x1000000, 0x10000000};

static constexpr size_t INI_NUMBER_MAX = 31;  // longest number text a list element may hold
static constexpr size_t INI_HEX_DIGITS_MAX = wMultiplier.size();
static constexpr uint64_t INI_FILE_MAX = 0xFFFFFFFFu - INI_SPARE;  // wMaxSize must fit a WORD

// ---- scanning the image: every scan stops at the end of the text in use ----

static bool is_open(const _INI_INSTANCE* s) { return s && s->pData; }

static char* image_end(const _INI_INSTANCE* s) { return s->pData + s->wSize; }

// A position kept from before an edit may lie past the end of a shorter image.
static bool in_image(const _INI_INSTANCE* s, const char* p) { return p && p >= s->pData && p <= image_end(s); }

static char* skip_spaces(char* p, const char* end) {
    while (p < end && *p == ' ') ++p;
    return p;
}

static char* find_char(char* p, const char* end, char c) {
    while (p < end && *p != c) ++p;
    return p;
}

// How far text at p equals name; stops at the first difference or the end of the image.
static size_t matching_length(const char* p, const char* end, const char* name, size_t n) {
    size_t i = 0;
    while (i < n && p + i < end && p[i] == name[i]) ++i;
    return i;
}

// Where a list element or value read begins: the list position, else the value.
static char* value_cursor(const _INI_INSTANCE* s) {
    char* p = s->pList ? s->pList : s->pItem;
    return in_image(s, p) ? p : nullptr;
}

// ---- editing the image ----

// Makes the span [at, at + old_len) new_len bytes long, moving the rest of the image;
// the caller fills the span. 0, with nothing changed, when the image would outgrow its room.
static int resize_span(_INI_INSTANCE* s, char* at, size_t old_len, uint64_t new_len) {
    const uint64_t size = uint64_t(s->wSize) - old_len + new_len;
    if (size > s->wMaxSize) return 0;
    char* tail = at + old_len;
    std::memmove(at + new_len, tail, static_cast<size_t>(image_end(s) - tail));
    s->wSize = static_cast<WORD>(size);
    s->wFlags |= INI_CHANGED;
    return 1;
}

static int replace_text(_INI_INSTANCE* s, char* at, size_t old_len, const char* text, size_t len) {
    if (!resize_span(s, at, old_len, len)) return 0;
    std::memcpy(at, text, len);
    return 1;
}

// Replaces the current item's value (the rest of its line after the spaces) by text.
static int replace_value(_INI_INSTANCE* s, const char* text, size_t len) {
    if (!is_open(s) || !in_image(s, s->pItem)) return 0;
    char* const end = image_end(s);
    char* value = skip_spaces(s->pItem, end);
    return replace_text(s, value, static_cast<size_t>(find_char(value, end, '\r') - value), text, len);
}

// Inserts "name<spaces>= value" CR LF at the top of the current section. A name as
// long as wJustify or longer gets no spaces.
static int insert_item(_INI_INSTANCE* s, const char* szItem, const char* text, size_t len, WORD wJustify) {
    char* at = s->pCurrent;
    if (!in_image(s, at)) return 0;
    const size_t name = std::strlen(szItem);
    const uint64_t width = name > wJustify ? name : wJustify;
    if (!resize_span(s, at, 0, width + len + 4)) return 0;
    std::memcpy(at, szItem, name);
    std::memset(at + name, ' ', static_cast<size_t>(width - name));
    at += width;
    std::memcpy(at, "= ", 2);
    std::memcpy(at + 2, text, len);
    std::memcpy(at + 2 + len, "\r\n", 2);
    return 1;
}

// The standard decimal conversion: leading white space, a sign, digits; 32-bit wrap-around.
static WORD decimal_value(const char* p, const char* end) {
    while (p < end && std::isspace(static_cast<unsigned char>(*p))) ++p;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    WORD value = 0;
    while (p < end && *p >= '0' && *p <= '9') value = value * 10 + WORD(*p++ - '0');
    return negative ? 0u - value : value;
}

static bool equal_ignoring_case(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b)
        if (std::toupper(static_cast<unsigned char>(*a)) != std::toupper(static_cast<unsigned char>(*b))) return false;
    return *a == *b;
}

// ---- opening and closing ----

static void release_image(_INI_INSTANCE* s) {
    delete[] s->pData;
    s->pData = s->pCurrent = s->pSection = s->pItemPtr = s->pItem = s->pList = s->pListPtr = nullptr;
    s->wSize = s->wMaxSize = s->wCurrent = 0;
}

// Reads the whole file into a new image; nullptr when it cannot be read whole.
static char* load_file(int handle, WORD* wSize) {
    long size = 0;
    if (dos_seek(handle, 0, SEEK_END, &size) != 0 || size < 0 || uint64_t(size) > INI_FILE_MAX) return nullptr;
    if (dos_seek(handle, 0, SEEK_SET, nullptr) != 0) return nullptr;
    *wSize = static_cast<WORD>(size);
    char* data = new (std::nothrow) char[size_t(size) + INI_SPARE];
    if (!data) return nullptr;
    unsigned got = 0;
    if (dos_read(handle, data, *wSize, &got) != 0 || got != *wSize) {
        delete[] data;
        return nullptr;
    }
    return data;
}

int kroINIOpen(_INI_INSTANCE* sInstance, const char* szName) {
    if (!sInstance) return 0;
    *sInstance = {};
    // A longer name would have to be cut, and the cut name is another file.
    if (!szName || std::strlen(szName) >= sizeof sInstance->szName) return 0;
    std::memcpy(sInstance->szName, szName, std::strlen(szName) + 1);
    int handle = -1;
    if (dos_open(szName, &handle) != 0) return 0;
    sInstance->pData = load_file(handle, &sInstance->wSize);
    dos_close(handle);
    if (!sInstance->pData) return 0;
    sInstance->wMaxSize = sInstance->wSize + INI_SPARE;
    sInstance->pCurrent = sInstance->pData;
    return 1;
}

int kroINIClose(_INI_INSTANCE* sInstance) {
    if (!is_open(sInstance)) return 0;
    int result = 1;
    // The file is replaced whole, so that a failed write leaves the old one in place.
    if (sInstance->wFlags & INI_CHANGED)
        result = dos_replace_file(reinterpret_cast<const char*>(sInstance->szName), sInstance->pData,
                                  sInstance->wSize) == 0;
    release_image(sInstance);
    sInstance->wFlags = 0;
    return result;
}

// ---- searching ----

int kroINILocateSection(_INI_INSTANCE* sInstance, const char* szName) {
    if (!is_open(sInstance) || !szName) return 0;
    char* const end = image_end(sInstance);
    const size_t n = std::strlen(szName);
    char* p = find_char(sInstance->pData, end, '[');
    while (p < end) {
        char* stop = p + 1 + matching_length(p + 1, end, szName, n);
        if (stop == p + 1 + n && stop < end && *stop == ']') {
            char* lf = find_char(stop, end, '\n');
            sInstance->pCurrent = sInstance->pListPtr = lf < end ? lf + 1 : end;
            sInstance->wCurrent = static_cast<WORD>(stop - sInstance->pData);
            sInstance->pSection = p;
            return 1;
        }
        // The scan goes on after the character that ended the comparison.
        p = stop < end ? find_char(stop + 1, end, '[') : end;
    }
    return 0;
}

int kroINILocateItem(_INI_INSTANCE* sInstance, const char* szItem) {
    if (!is_open(sInstance) || !szItem || !*szItem || !in_image(sInstance, sInstance->pCurrent)) return 0;
    char* const end = image_end(sInstance);
    const size_t n = std::strlen(szItem);
    char* p = sInstance->pCurrent;
    while (p < end && *p != '[') {
        if (*p != szItem[0]) {
            ++p;
            continue;
        }
        char* stop = p + matching_length(p, end, szItem, n);
        if (stop == p + n) {
            char* e = stop;
            while (e < end && *e != '=' && *e != '\r') ++e;
            sInstance->pItem = e < end && *e == '=' ? e + 1 : nullptr;
            sInstance->pItemPtr = p;
            sInstance->pList = nullptr;
            return 1;
        }
        // A partial match is not examined again from its second character.
        p = stop < end ? stop + 1 : end;
    }
    return 0;
}

// ---- reading values ----

int kroINIGetDecimal(_INI_INSTANCE* sInstance, WORD* wValue) {
    if (!is_open(sInstance) || !wValue) return 0;
    char* p = value_cursor(sInstance);
    if (!p) return 0;
    char* const end = image_end(sInstance);
    char* const text = skip_spaces(p, end);
    p = text;
    while (p < end && *p != '\r' && *p != ',' && *p != ' ') ++p;
    const size_t len = static_cast<size_t>(p - text);
    // Longer texts, hex beyond 32 bits and "0x" alone are no numbers.
    if (len == 0 || len > INI_NUMBER_MAX) return 0;
    const bool hex = len >= 2 && text[1] == 'x';
    if (hex && (len == 2 || len - 2 > INI_HEX_DIGITS_MAX)) return 0;
    WORD value;
    if (hex) {
        char digits[INI_HEX_DIGITS_MAX + 1] = {};
        std::memcpy(digits, text + 2, len - 2);
        value = kroINIHex2Decimal(digits);
    } else {
        value = decimal_value(text, p);
    }
    p = skip_spaces(p, end);
    if (p < end && *p == ',') ++p;
    sInstance->pList = p;
    *wValue = value;
    return 1;
}

int kroINIGetString(_INI_INSTANCE* sInstance, char* pString, WORD wMaxLength) {
    if (!is_open(sInstance) || !pString || wMaxLength == 0) return 0;
    char* p = value_cursor(sInstance);
    if (!p) return 0;
    char* const end = image_end(sInstance);
    p = skip_spaces(p, end);
    WORD n = 0;
    while (p < end && *p != '\r' && *p != ',' && n < wMaxLength - 1) pString[n++] = *p++;
    pString[n] = 0;
    while (p < end && *p != '\r' && *p != ',') ++p;  // the rest of an element cut short
    sInstance->pList = p < end && *p == ',' ? p + 1 : p;
    return 1;
}

int kroINIGetRawString(_INI_INSTANCE* sInstance, char* pString, WORD wMaxLength) {
    if (!is_open(sInstance) || !pString || wMaxLength == 0) return 0;
    char* p = sInstance->pListPtr;
    char* const end = image_end(sInstance);
    if (!in_image(sInstance, p) || p == end || *p == '[' || *p == '\r') return 0;
    p = skip_spaces(p, end);
    WORD n = 0;
    while (p < end && *p != '\r' && n < wMaxLength - 1) pString[n++] = *p++;
    pString[n] = 0;
    sInstance->pListPtr = end - p > 2 ? p + 2 : nullptr;  // over the CR LF
    return 1;
}

int kroINIGetQuery(_INI_INSTANCE* sInstance, const char* szItem) {
    char szAnswer[32];
    if (!kroINILocateItem(sInstance, szItem) || !kroINIGetString(sInstance, szAnswer, sizeof szAnswer)) return 0;
    return equal_ignoring_case(szAnswer, "YES") ? 1 : 0;
}

int kroINIGetItemDecimal(_INI_INSTANCE* sInstance, const char* szItem, WORD* wValue) {
    return kroINILocateItem(sInstance, szItem) && kroINIGetDecimal(sInstance, wValue) ? 1 : 0;
}

int kroINIGetItemString(_INI_INSTANCE* sInstance, const char* szItem, char* pString, WORD wMaxSize) {
    return kroINILocateItem(sInstance, szItem) && kroINIGetString(sInstance, pString, wMaxSize) ? 1 : 0;
}

// ---- writing values ----

// The text of a number: "0x" and lowercase hex digits, or signed decimal.
static size_t number_text(char* out, size_t size, WORD wValue, bool hex) {
    const int n = hex ? std::snprintf(out, size, "0x%x", wValue)
                      : std::snprintf(out, size, "%ld", static_cast<long>(static_cast<LONG>(wValue)));
    return n > 0 ? static_cast<size_t>(n) : 0;
}

int kroINIWriteDecimal(_INI_INSTANCE* sInstance, WORD wValue) {
    if (!is_open(sInstance) || !in_image(sInstance, sInstance->pItem)) return 0;
    char* const end = image_end(sInstance);
    const char* old = skip_spaces(sInstance->pItem, end);
    char text[16];
    size_t len;
    if (end - old >= 2 && old[0] != '\r' && old[1] == 'x') {
        // The old value's own first two characters stay.
        const int n = std::snprintf(text, sizeof text, "%c%c%x", old[0], old[1], wValue);
        len = n > 0 ? static_cast<size_t>(n) : 0;
    } else {
        len = number_text(text, sizeof text, wValue, false);
    }
    return replace_value(sInstance, text, len);
}

int kroINIWriteString(_INI_INSTANCE* sInstance, const char* szString) {
    if (!szString) return 0;
    return replace_value(sInstance, szString, std::strlen(szString));
}

int kroINIWriteQuery(_INI_INSTANCE* sInstance, const char* szItem, int wState) {
    return kroINILocateItem(sInstance, szItem) && kroINIWriteString(sInstance, wState ? "Yes" : "No") ? 1 : 0;
}

// ---- adding and deleting ----

int kroINIDeleteItem(_INI_INSTANCE* sInstance, const char* szItem) {
    if (!kroINILocateItem(sInstance, szItem)) return 0;
    char* const end = image_end(sInstance);
    char* lf = find_char(sInstance->pItemPtr, end, '\n');
    char* stop = lf < end ? lf + 1 : end;
    return resize_span(sInstance, sInstance->pItemPtr, static_cast<size_t>(stop - sInstance->pItemPtr), 0);
}

int kroINIDeleteSection(_INI_INSTANCE* sInstance, const char* szSection) {
    if (!kroINILocateSection(sInstance, szSection)) return 0;
    char* stop = find_char(sInstance->pCurrent, image_end(sInstance), '[');
    return resize_span(sInstance, sInstance->pSection, static_cast<size_t>(stop - sInstance->pSection), 0);
}

int kroINIAddSection(_INI_INSTANCE* sInstance, const char* szSection) {
    if (!is_open(sInstance) || !szSection || kroINILocateSection(sInstance, szSection)) return 0;
    const size_t n = std::strlen(szSection);
    char* at = image_end(sInstance);
    if (!resize_span(sInstance, at, 0, uint64_t(n) + 6)) return 0;
    std::memcpy(at, "\r\n[", 3);
    std::memcpy(at + 3, szSection, n);
    std::memcpy(at + 3 + n, "]\r\n", 3);
    sInstance->pSection = at + 2;
    sInstance->wCurrent = static_cast<WORD>(at + 3 + n - sInstance->pData);
    sInstance->pCurrent = sInstance->pListPtr = image_end(sInstance);
    return 1;
}

int kroINIAddItemString(_INI_INSTANCE* sInstance, const char* szItem, const char* szString, WORD wJustify) {
    if (!is_open(sInstance) || !szItem || !szString) return 0;
    if (kroINILocateItem(sInstance, szItem)) return kroINIWriteString(sInstance, szString);
    return insert_item(sInstance, szItem, szString, std::strlen(szString), wJustify);
}

int kroINIAddItemDecimal(_INI_INSTANCE* sInstance, const char* szItem, WORD wValue, WORD wJustify, WORD wRadix) {
    if (!is_open(sInstance) || !szItem) return 0;
    if (kroINILocateItem(sInstance, szItem)) return kroINIWriteDecimal(sInstance, wValue);
    char text[16];
    const size_t len = number_text(text, sizeof text, wValue, wRadix == 16);
    return insert_item(sInstance, szItem, text, len, wJustify);
}

// ---- hexadecimal ----

WORD kroINIHex2Decimal(const char* szHexValue) {
    if (!szHexValue) return 0;
    const size_t n = std::strlen(szHexValue);
    WORD value = 0;
    for (size_t i = 0; i < n; ++i) {
        const size_t place = n - 1 - i;
        // 16 to the 8th and above are 0 in 32 bits.
        if (place < wMultiplier.size()) value += kroINIGetHexIndex(static_cast<BYTE>(szHexValue[i])) * wMultiplier[place];
    }
    return value;
}

WORD kroINIGetHexIndex(BYTE bValue) {
    const char c = static_cast<char>(std::toupper(bValue));
    const char* at = c ? std::strchr(szHexNumbers, c) : nullptr;
    return at ? static_cast<WORD>(at - szHexNumbers) : 0xFFFFFFFFu;
}
