// vinf.cpp -- PVS file reader: header block, key frame, colour table, frame store, frame delivery
#include "vidorn/vinf.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/files.h"
#include "platform/system.h"
#include "platform/vga.h"
#include "vidorn/depack.h"
#include "vidorn/support.h"

uint16_t Sizes[SIZES_WORDS];
uint16_t NumFrames = 0;
uint16_t NumKeys = 0;
uint16_t NumVecs = 0;
uint16_t VecPos = 0;
uint32_t FposKey[MAX_KEYS + 1];
uint16_t PosKey[MAX_KEYS + 1];
BITMAPINFOHEADER InfoHeader;
RGBQUAD WinCTAB[256];
uint8_t* pbBigBuffer = nullptr;
uint8_t* SBuff[4] = {};
uint8_t* VecBuff[2] = {};
uint8_t* ActiveBuffer = nullptr;
uint8_t* PrevBuffer = nullptr;
int32_t Cycle = 2;
const uint8_t* pPack = nullptr;
uint16_t NumFramesBuf[2] = {};
uint16_t vbu = 0;
uint16_t FirstLen = 0;
uint16_t SecondLen = 0;
const uint8_t* buffptr = nullptr;
int32_t fMemory = 0;
const char* VinfErrorText = nullptr;

namespace {

// Memory-resident mode: the file image and the read position.
const uint8_t* pbImage = nullptr;
uint32_t dwImageLength = 0;
const uint8_t* pbMem = nullptr;
uint32_t dwToAdd = 0;

// Streamed mode: the file, the valid bytes of each batch buffer, and where the next
// batch starts (file offset and frame number).
int hPVSfile = -1;
char szPVSfile[128];
uint32_t VecLen[2] = {};
uint32_t StreamPos = 0;
uint16_t StreamFrame = 0;
uint32_t dwBigBufferSize = 0;
uint8_t* pbKeyImage = nullptr;  // streamed mode: the key image while opening

[[noreturn]] void vinf_check_failed(const char* text, int line) {
    SetVideoMode(3);
    runtime_assert_fail(text, "VINF", line);
}
#define VINF_CHECK(expr) \
    do { \
        if (!(expr)) vinf_check_failed(#expr, __LINE__); \
    } while (0)

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

BITMAPINFOHEADER parse_info_header(const uint8_t* p) {
    BITMAPINFOHEADER h;
    h.biSize = le32(p + 0);
    h.biWidth = static_cast<int32_t>(le32(p + 4));
    h.biHeight = static_cast<int32_t>(le32(p + 8));
    h.biPlanes = le16(p + 12);
    h.biBitCount = le16(p + 14);
    h.biCompression = le32(p + 16);
    h.biSizeImage = le32(p + 20);
    h.biXPelsPerMeter = static_cast<int32_t>(le32(p + 24));
    h.biYPelsPerMeter = static_cast<int32_t>(le32(p + 28));
    h.biClrUsed = le32(p + 32);
    h.biClrImportant = le32(p + 36);
    return h;
}

uint32_t row_stride(int width) { return (static_cast<uint32_t>(width) + 3u) & ~3u; }

// Height clamp of the reader; negative sizes (not part of the format) become empty.
void clamp_picture(BITMAPINFOHEADER& h) {
    if (h.biHeight > FRAME_MAX_ROWS) h.biHeight = FRAME_MAX_ROWS;
    if (h.biHeight < 0) h.biHeight = 0;
    if (h.biWidth < 0) h.biWidth = 0;
}

uint32_t image_bits_length(const BITMAPINFOHEADER& h) {
    uint32_t bits = h.biSizeImage;
    if (bits == 0) bits = row_stride(h.biWidth) * static_cast<uint32_t>(h.biHeight);
    return std::min(bits, IMAGE_BITS_CAP);
}

void expand_bits(const BITMAPINFOHEADER& h, const uint8_t* bits, uint32_t bitsLen, uint8_t* dest) {
    if (h.biCompression == 0) {
        CopyDIB(bits, dest, h.biWidth, std::min<int32_t>(h.biHeight, FRAME_MAX_ROWS), bitsLen);
    } else {
        RLE8ExpandDIB(&h, bits, dest, bitsLen);
    }
}

uint32_t key_length(int k) {
    return Sizes[NumFrames + 2 * k - 1] | (static_cast<uint32_t>(Sizes[NumFrames + 2 * k]) << 16);
}

// Key index entry of a later key frame (a zero length word), or 0.
int later_key(int f) {
    for (int k = 2; k <= MAX_KEYS; k++) {
        if (PosKey[k] == f) return k;
    }
    return 0;
}

// Reads count bytes in either mode into dst and answers how many arrived.
uint32_t read_into(void* dst, uint32_t count) {
    uint32_t got = 0;
    if (my_dos_read(hPVSfile, count, dst, &got) != 0) return 0;
    if (fMemory && got != 0) std::memcpy(dst, pbMem, got);
    return got;
}

// Steps over count bytes in either mode.
void skip_bytes(uint32_t count) {
    if (fMemory) {
        uint32_t got;
        my_dos_read(hPVSfile, count, nullptr, &got);
    } else {
        dos_seek(hPVSfile, static_cast<long>(count), SEEK_CUR, nullptr);
    }
}

void allocate_frame_store(uint32_t bytes) {
    // A memory-resident store has no batch buffers: a streamed animation needs a new one.
    if (pbBigBuffer != nullptr && dwBigBufferSize < bytes) {
        std::free(pbBigBuffer);
        pbBigBuffer = nullptr;
    }
    if (pbBigBuffer == nullptr) {
        pbBigBuffer = static_cast<uint8_t*>(std::calloc(bytes, 1));
        VINF_CHECK(pbBigBuffer);
        dwBigBufferSize = bytes;
    }
    for (int i = 1; i <= 3; i++) SBuff[i] = pbBigBuffer + (i - 1) * FRAME_BUFFER_BYTES;
    if (!fMemory) {
        VecBuff[0] = pbBigBuffer + 3 * FRAME_BUFFER_BYTES;
        VecBuff[1] = VecBuff[0] + BATCH_BYTES;
    }
}

// Streamed mode: reads the batch of frames planned into NumFramesBuf[index] from the
// next unread record on, and moves past a later key frame that ends the batch.
void read_batch(int index, uint32_t bytes) {
    VecLen[index] = 0;
    if (NumFramesBuf[index] == 0) return;
    uint32_t got = 0;
    if (dos_seek(hPVSfile, static_cast<long>(StreamPos), SEEK_SET, nullptr) == 0) {
        my_dos_read(hPVSfile, bytes, VecBuff[index], &got);
    }
    VecLen[index] = got;
    StreamPos += bytes;
    const int last = NumFramesBuf[index];
    if (const int k = later_key(last); k != 0 && Sizes[last] == 0) StreamPos += key_length(k);
    StreamFrame = static_cast<uint16_t>(last + 1);
}

void free_key_image() {
    std::free(pbKeyImage);
    pbKeyImage = nullptr;
}

// A file that cannot be an animation: nothing to play, a black picture.
int fail_open(const char* reason) {
    VinfErrorText = reason;
    NumFrames = NumKeys = NumVecs = 0;
    VecPos = 1;
    NumFramesBuf[0] = NumFramesBuf[1] = 0;
    pPack = nullptr;
    std::memset(ActiveBuffer, 0, FRAME_BUFFER_BYTES);
    if (!fMemory) {
        free_key_image();
        dos_close(hPVSfile);
        hPVSfile = -1;
    }
    return 0;
}

// Opening, shared by both modes: frame store, header block, key frame, first records.
int open_animation() {
    VinfErrorText = nullptr;
    allocate_frame_store(fMemory ? STORE_MEMORY_BYTES : STORE_STREAMED_BYTES);
    if (!fMemory) {
        free_key_image();
        pbKeyImage = static_cast<uint8_t*>(std::malloc(FRAME_BUFFER_BYTES));
        buffptr = pbKeyImage;
        VINF_CHECK(buffptr);
    }
    Cycle = 2;
    ActiveBuffer = SBuff[2];
    PrevBuffer = SBuff[1];
    if (fMemory) dwToAdd = 0;

    if (!LoadPVSHEAD(hPVSfile)) return fail_open(VinfErrorText);

    uint8_t raw[BITMAPINFOHEADER_BYTES];
    if (read_into(raw, sizeof raw) != sizeof raw) return fail_open("file ends inside the key frame");
    InfoHeader = parse_info_header(raw);
    const uint32_t palette = PaletteSize(&InfoHeader);
    clamp_picture(InfoHeader);
    VINF_CHECK(InfoHeader.biWidth <= 320);
    const uint32_t bits = image_bits_length(InfoHeader);

    const uint32_t keyLen = key_length(1);
    if (keyLen >= 65536) return fail_open("key frame record of 65536 bytes or more");
    if (BITMAPINFOHEADER_BYTES + palette + bits > keyLen) {
        return fail_open("key frame record shorter than its header, colours and image");
    }

    // Colours past the 256 of the table are skipped.
    const uint32_t kept = std::min<uint32_t>(palette, sizeof WinCTAB);
    uint8_t table[sizeof WinCTAB];
    if (read_into(table, kept) != kept) return fail_open("file ends inside the key frame");
    for (uint32_t i = 0; i < kept / 4; i++) {
        WinCTAB[i] = {table[4 * i], table[4 * i + 1], table[4 * i + 2], table[4 * i + 3]};
    }
    if (palette > kept) skip_bytes(palette - kept);

    uint32_t got = 0;
    if (fMemory) {
        my_dos_read(hPVSfile, bits, nullptr, &got);
        buffptr = pbMem;
    } else {
        my_dos_read(hPVSfile, bits, pbKeyImage, &got);
    }
    if (got != bits) return fail_open("file ends inside the key frame");

    const uint32_t filler = keyLen - (BITMAPINFOHEADER_BYTES + palette + bits);
    if (filler != 0) skip_bytes(filler);

    vbu = 0;
    if (fMemory) {
        NumFramesBuf[0] = NumFramesBuf[1] = NumFrames;
        pPack = pbImage + std::min<uint32_t>(Sizes[0] + keyLen, dwImageLength);
    } else {
        StreamPos = Sizes[0] + keyLen;
        StreamFrame = 2;
        NumFramesBuf[0] = NumFramesBuf[1] = 0;
        FirstLen = FindHowManyBuff(static_cast<uint16_t>(VecPos + 1), 0);
        read_batch(0, FirstLen);
        pPack = VecBuff[0];
    }

    expand_bits(InfoHeader, buffptr, bits, ActiveBuffer);
    if (!fMemory) {
        free_key_image();
        buffptr = nullptr;
    }
    return 1;
}

// Record of the current frame: bytes that may be read from pPack, at most its length.
uint32_t record_available(uint32_t length) {
    const uint8_t* end = fMemory ? pbImage + dwImageLength : VecBuff[vbu] + VecLen[vbu];
    if (pPack == nullptr || pPack >= end) return 0;
    return std::min<uint32_t>(length, static_cast<uint32_t>(end - pPack));
}

// Special records after the coded frame: blobs, then at most one error-pixel record.
void apply_special_records(const uint8_t* record, uint32_t length, uint32_t available) {
    uint32_t pos = static_cast<uint32_t>(input_byte_ptr - record);
    while (static_cast<int32_t>(pos) < static_cast<int32_t>(length) - 2) {
        while (pos < available && record[pos] == 0) pos++;
        if (pos >= available) return;
        if (record[pos] == TAG_ERRPIX) {
            PlotErrPixonDIB8(record + pos + 1, &InfoHeader, ActiveBuffer, available - pos - 1);
            return;
        }
        if (record[pos] != TAG_BLOB || available - pos < 4) return;
        const uint16_t blobsz = le16(record + pos + 2);
        if (blobsz < 4) return;  // would never move on
        PlotBlobonDIB(&InfoHeader, record + pos, ActiveBuffer, available - pos);
        pos += blobsz;
    }
}

// A later key frame: its picture over a copy of the previous frame; a record that cannot
// be shown (too wide, too short, unreadable) leaves the previous frame.
void show_later_key(int k) {
    std::memcpy(ActiveBuffer, PrevBuffer, FRAME_BUFFER_BYTES);
    const uint32_t length = key_length(k);
    const uint8_t* record = nullptr;
    uint32_t available = 0;
    if (fMemory) {
        record = pPack;
        available = record_available(length);
    } else if (length <= FRAME_BUFFER_BYTES &&
               dos_seek(hPVSfile, static_cast<long>(FposKey[k]), SEEK_SET, nullptr) == 0) {
        record = SBuff[3];  // the work buffer is free between frames
        my_dos_read(hPVSfile, length, SBuff[3], &available);
    }
    if (available < BITMAPINFOHEADER_BYTES) return;
    BITMAPINFOHEADER h = parse_info_header(record);
    const uint32_t palette = PaletteSize(&h);
    clamp_picture(h);
    if (h.biWidth > FRAME_ROW) return;
    const uint32_t start = BITMAPINFOHEADER_BYTES + palette;
    if (start >= available) return;
    expand_bits(h, record + start, std::min(image_bits_length(h), available - start), ActiveBuffer);
}

}  // namespace

int Load(const char* name, uint8_t** image, uint32_t* length) {
    int handle = -1;
    if (dos_open(name, &handle) != 0) handle = -1;
    VINF_CHECK(handle != -1);
    long size = 0;
    if (dos_seek(handle, 0, SEEK_END, &size) != 0 || dos_seek(handle, 0, SEEK_SET, nullptr) != 0) {
        size = 0;
    }
    uint8_t* pbBuffer = static_cast<uint8_t*>(std::malloc(size > 0 ? static_cast<size_t>(size) : 1));
    VINF_CHECK(pbBuffer);
    unsigned got = 0;
    int err = dos_read(handle, pbBuffer, static_cast<unsigned>(size), &got) != 0 ? -1 : 0;
    VINF_CHECK(err != -1);
    err = dos_close(handle) != 0 ? -1 : 0;
    VINF_CHECK(err != -1);
    *image = pbBuffer;
    *length = got;
    return 1;
}

int InitMemDecompressor(const uint8_t* image, uint32_t length) {
    if (!fMemory && hPVSfile != -1) {  // a streamed animation is replaced
        dos_close(hPVSfile);
        hPVSfile = -1;
    }
    fMemory = 1;
    pbImage = image;
    dwImageLength = image ? length : 0;
    pbMem = image;
    VecBuff[0] = VecBuff[1] = nullptr;
    return open_animation();
}

int InitDecompressor(const char* pszFileName) {
    VINF_CHECK(pszFileName);
    int handle = -1;
    if (dos_open(pszFileName, &handle) != 0) return 0;
    if (!fMemory && hPVSfile != -1) dos_close(hPVSfile);
    std::snprintf(szPVSfile, sizeof szPVSfile, "%s", pszFileName);
    hPVSfile = handle;
    fMemory = 0;
    pbImage = nullptr;
    dwImageLength = 0;
    return open_animation();
}

int CleanUpDecompressor() {
    if (!fMemory && hPVSfile != -1) {
        dos_close(hPVSfile);
        hPVSfile = -1;
    }
    free_key_image();  // left by a check failure while opening
    std::free(pbBigBuffer);
    pbBigBuffer = nullptr;
    dwBigBufferSize = 0;
    SBuff[1] = SBuff[2] = SBuff[3] = nullptr;
    VecBuff[0] = VecBuff[1] = nullptr;
    ActiveBuffer = PrevBuffer = nullptr;
    NumFrames = 0;
    pPack = nullptr;
    return 1;
}

int LoadPVSHEAD(int handle) {
    (void)handle;  // the reads go through the open animation's file or image
    std::memset(Sizes, 0, sizeof Sizes);
    std::memset(FposKey, 0, sizeof FposKey);
    std::memset(PosKey, 0, sizeof PosKey);
    uint8_t bytes[HEADER_MAX_BYTES];
    if (read_into(bytes, 2) != 2) {
        VinfErrorText = "file shorter than a header block";
        return 0;
    }
    const uint16_t headerBytes = le16(bytes);
    Sizes[0] = headerBytes;
    if (headerBytes < HEADER_MIN_BYTES || headerBytes > HEADER_MAX_BYTES) {
        VinfErrorText = "header block length outside 12 .. 1028";
        return 0;
    }
    int n = (headerBytes - 10) / 2;
    const uint32_t rest = headerBytes - 2u;
    const uint32_t got = read_into(bytes + 2, rest);
    for (uint32_t i = 0; 2 + 2 * i + 1 < 2 + got; i++) Sizes[1 + i] = le16(bytes + 2 + 2 * i);
    Sizes[1] = 0;  // frame 1 is always the key frame after the header block
    if (got != rest) {
        VinfErrorText = "file shorter than its header block";
        return 0;
    }
    int keys = 1;
    for (int j = 2; j < n; j++) {
        if (Sizes[j] == 0) {
            keys++;
            n -= 2;
        }
    }
    if (keys > MAX_KEYS) {
        VinfErrorText = "more than 19 key frames";
        return 0;
    }
    NumFrames = static_cast<uint16_t>(n);
    NumVecs = static_cast<uint16_t>(n - keys);
    uint32_t position = headerBytes;
    for (int j = 1, k = 1; j <= n - 1; j++) {
        if (Sizes[j] != 0) {
            position += Sizes[j];
        } else {
            FposKey[k] = position;
            PosKey[k] = static_cast<uint16_t>(j);
            position += key_length(k);
            k++;
        }
    }
    VecPos = 1;
    NumKeys = static_cast<uint16_t>(keys);
    return 1;
}

uint16_t FindHowManyBuff(uint16_t first, int index) {
    uint32_t sum = 0;
    for (int f = first; f <= NumFrames; f++) {
        if (sum + Sizes[f] > BATCH_BYTES) break;
        sum += Sizes[f];
        NumFramesBuf[index] = static_cast<uint16_t>(f);
        // A later key frame's record is not part of the batch: the batch ends with it.
        if (Sizes[f] == 0 && later_key(f) != 0) break;
    }
    return static_cast<uint16_t>(sum);
}

uint16_t RecallSize(int f) { return (f >= 0 && f < SIZES_WORDS) ? Sizes[f] : 0; }

int StoreSize(int f, uint16_t value) {
    if (f >= 0 && f < SIZES_WORDS) Sizes[f] = value;
    return f;
}

// Streamed mode reads from the file into `buffer`. Memory-resident mode reads in place
// and copies nothing: a read first steps over the bytes the previous read asked for
// (dwToAdd, its count; opening sets it to 0), then leaves pbMem at the bytes this read
// asks for, remembers their count for the next read, and answers in *got how many of
// them the image holds. So a read's data are at pbMem until the next read, and every
// caller (read_into, skip_bytes, the key image) takes them from there before reading on.
int my_dos_read(int handle, uint32_t count, void* buffer, uint32_t* got) {
    if (!fMemory) {
        unsigned n = 0;
        const int err = dos_read(handle, buffer, count, &n);
        *got = n;
        return err;
    }
    const uint32_t at = static_cast<uint32_t>(pbMem - pbImage);
    const uint32_t moved = std::min(at + dwToAdd, dwImageLength);
    pbMem = pbImage + moved;
    dwToAdd = count;
    *got = std::min(count, dwImageLength - moved);
    return 0;
}

uint16_t PaletteSize(const BITMAPINFOHEADER* info) {
    if (info->biBitCount > 8) return 0;
    const uint32_t colours = (info->biClrUsed & 0xFFFF) != 0 ? (info->biClrUsed & 0xFFFF) : 256;
    return static_cast<uint16_t>(4 * colours);
}

void GetPVSPalette(uint8_t* rgb, int count, int start) {
    for (int i = std::max(start, 0); i < start + count && i < 256; i++) {
        rgb[3 * i] = WinCTAB[i].rgbRed >> 2;
        rgb[3 * i + 1] = WinCTAB[i].rgbGreen >> 2;
        rgb[3 * i + 2] = WinCTAB[i].rgbBlue >> 2;
    }
}

void SetPVSPalette(int count, int start) {
    uint8_t table[768] = {};
    GetPVSPalette(table, count, start);
    SetHardwarePalette(table, count, start);
}

void CopyDIB(const uint8_t* bits, uint8_t* buffer, int width, int rows, uint32_t bitsLen) {
    width = std::clamp(width, 0, FRAME_ROW);
    rows = std::clamp(rows, 0, FRAME_MAX_ROWS);
    const uint32_t stride = row_stride(width);
    for (int r = 0; r < rows; r++) {
        const uint32_t at = r * stride;
        if (at >= bitsLen) break;
        std::memcpy(buffer + r * FRAME_ROW, bits + at, std::min<uint32_t>(width, bitsLen - at));
    }
}

void RLE8ExpandDIB(const BITMAPINFOHEADER* info, const uint8_t* bits, uint8_t* buffer,
                   uint32_t bitsLen) {
    if (info == nullptr || info->biHeight <= 0) return;
    const int rows = info->biHeight;
    int64_t rowStart = 0, pos = 0;
    int passed = 0;
    auto put = [&](uint8_t v) {
        if (pos >= 0 && pos < static_cast<int64_t>(FRAME_BUFFER_BYTES)) buffer[pos] = v;
        pos++;
    };
    uint32_t i = 0;
    while (i + 2 <= bitsLen) {
        const uint8_t n = bits[i], v = bits[i + 1];
        i += 2;
        if (n > 0) {
            for (int c = 0; c < n; c++) put(v);
        } else if (v == 0) {  // end of line
            rowStart += FRAME_ROW;
            pos = rowStart;
            if (++passed >= rows) return;
        } else if (v == 1) {  // end of bitmap
            return;
        } else if (v == 2) {  // delta
            if (i + 2 > bitsLen) return;
            const uint8_t dx = bits[i], dy = bits[i + 1];
            i += 2;
            pos += dx + dy * FRAME_ROW;
            rowStart += dy * FRAME_ROW;
            passed += dy;
        } else {  // literal run, padded to a whole word
            for (uint32_t c = 0; c < v && i < bitsLen; c++) put(bits[i++]);
            if (v & 1) i++;
        }
    }
}

int DecompressFrame() {
    if (pbBigBuffer == nullptr) return 0;
    Cycle = 3 - Cycle;
    PrevBuffer = ActiveBuffer;
    VecPos++;
    ActiveBuffer = SBuff[Cycle];

    // A record too long for any batch cannot be served: the animation ends there.
    for (int switches = 0; VecPos > NumFramesBuf[vbu]; switches++) {
        if (VecPos > NumFrames || switches == 2) return 0;
        vbu = 1 - vbu;
        if (!fMemory) {
            pPack = VecBuff[vbu];
            NumFramesBuf[1 - vbu] = 0;
        }
    }

    const uint16_t length = RecallSize(VecPos);
    const int key = (length == 0) ? later_key(VecPos) : 0;
    if (key != 0) {
        show_later_key(key);
        ErrorCodeX = DEPACK_OK;  // no decode: nothing failed
        if (fMemory) pPack += record_available(key_length(key));
    } else {
        const uint32_t available = record_available(length);
        if (Decode(&InfoHeader, PrevBuffer, ActiveBuffer, pPack, available, SBuff[3])) {
            // After a failed decode the end of the cells is unknown: no special records.
            apply_special_records(pPack, length, available);
        }
        // Streamed batches hold whole records, so a short read never shifts the next one.
        pPack += fMemory ? available : length;
    }

    if (!fMemory && NumFramesBuf[1 - vbu] == 0 && NumFramesBuf[vbu] < NumFrames &&
        StreamFrame <= NumFrames) {
        SecondLen = FindHowManyBuff(StreamFrame, 1 - vbu);
        read_batch(1 - vbu, SecondLen);
    }
    return 1;
}

void GetFrameToBuffer(uint8_t* screenImage) {
    if (ActiveBuffer == nullptr) {
        std::memset(screenImage, 0, SCREEN_IMAGE_BYTES);
        return;
    }
    CopyCompressedBuffer(screenImage, ActiveBuffer);
}

void InternalDeltaCopy() {
    if (ActiveBuffer == nullptr || PrevBuffer == nullptr) return;
    CopyScreen(ActiveBuffer, PrevBuffer, vga_screen());
}

void DeltaCopy(const uint8_t* frame, const uint8_t* previous) {
    CopyScreen(frame, previous, vga_screen());
}
