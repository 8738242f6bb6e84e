// vinf.h -- PVS file reader: header block, key frame, colour table, frame store, frame delivery
#pragma once
#include <cstddef>
#include <cstdint>

// The 40-byte info header of a device-independent bitmap, as the key frame record holds
// it (little-endian on file; read field by field).
struct BITMAPINFOHEADER {
    uint32_t biSize;
    int32_t biWidth;
    int32_t biHeight;
    uint16_t biPlanes;
    uint16_t biBitCount;
    uint32_t biCompression;
    uint32_t biSizeImage;
    int32_t biXPelsPerMeter;
    int32_t biYPelsPerMeter;
    uint32_t biClrUsed;
    uint32_t biClrImportant;
};
static_assert(sizeof(BITMAPINFOHEADER) == 40);
constexpr size_t BITMAPINFOHEADER_BYTES = 40;

// One colour table entry of the bitmap.
struct RGBQUAD {
    uint8_t rgbBlue, rgbGreen, rgbRed, rgbReserved;
};
static_assert(sizeof(RGBQUAD) == 4);

// Frame buffers: rows of 320 bytes, row 0 the bottom of the picture.
constexpr int FRAME_ROW = 320;
constexpr int FRAME_MAX_ROWS = 200;
constexpr uint32_t FRAME_BUFFER_BYTES = 65536;
constexpr uint32_t SCREEN_IMAGE_BYTES = 64000;
constexpr uint32_t BATCH_BYTES = 16384;         // one streamed batch buffer
constexpr uint32_t STORE_MEMORY_BYTES = 3 * FRAME_BUFFER_BYTES;
constexpr uint32_t STORE_STREAMED_BYTES = 3 * FRAME_BUFFER_BYTES + 2 * BATCH_BYTES;
constexpr int SIZES_WORDS = 514;                // header block of at most 1028 bytes
constexpr uint16_t HEADER_MIN_BYTES = 12;
constexpr uint16_t HEADER_MAX_BYTES = 2 * SIZES_WORDS;
constexpr int MAX_KEYS = 19;                    // key index entries 1 .. 19
constexpr uint32_t IMAGE_BITS_CAP = 65500;

// Reader state of the one open animation.
extern uint16_t Sizes[SIZES_WORDS];
extern uint16_t NumFrames;
extern uint16_t NumKeys;
extern uint16_t NumVecs;
extern uint16_t VecPos;
extern uint32_t FposKey[MAX_KEYS + 1];
extern uint16_t PosKey[MAX_KEYS + 1];
extern BITMAPINFOHEADER InfoHeader;
extern RGBQUAD WinCTAB[256];
extern uint8_t* pbBigBuffer;
extern uint8_t* SBuff[4];
extern uint8_t* VecBuff[2];
extern uint8_t* ActiveBuffer;
extern uint8_t* PrevBuffer;
extern int32_t Cycle;
extern const uint8_t* pPack;
extern uint16_t NumFramesBuf[2];
extern uint16_t vbu;
extern uint16_t FirstLen;
extern uint16_t SecondLen;
extern const uint8_t* buffptr;
extern int32_t fMemory;

// Why the last initialiser returned 0 (a file it would not open as an animation), or
// null after a successful open.
extern const char* VinfErrorText;

// Reads a whole file into a new block (released with free()). Failures are check
// failures: text mode, assertion report, exit status 255.
int Load(const char* name, uint8_t** image, uint32_t* length);

// Opens an animation over a complete file image of `length` bytes, which must stay
// valid while the animation is open. 1, or 0 when the file is not a usable PVS file
// (VinfErrorText says why); the animation is then empty: no frame follows and the
// active frame buffer is black.
int InitMemDecompressor(const uint8_t* image, uint32_t length);
// Opens the named file as an animation read in batches. 0 without a message when the
// file cannot be opened (the open animation is left untouched); 0 with VinfErrorText
// when it is not a usable PVS file (empty animation as above).
int InitDecompressor(const char* pszFileName);
int CleanUpDecompressor();

int LoadPVSHEAD(int handle);
uint16_t FindHowManyBuff(uint16_t first, int index);
uint16_t RecallSize(int f);
int StoreSize(int f, uint16_t value);
int my_dos_read(int handle, uint32_t count, void* buffer, uint32_t* got);
uint16_t PaletteSize(const BITMAPINFOHEADER* info);
void GetPVSPalette(uint8_t* rgb, int count, int start);
void SetPVSPalette(int count, int start);
// Raw bits, rows `stride` apart (width rounded up to 4); reads at most bitsLen bytes.
void CopyDIB(const uint8_t* bits, uint8_t* buffer, int width, int rows, uint32_t bitsLen);
// RLE8 bits of bitsLen bytes into a frame buffer; writes stay inside the buffer.
void RLE8ExpandDIB(const BITMAPINFOHEADER* info, const uint8_t* bits, uint8_t* buffer,
                   uint32_t bitsLen);

// Frame delivery: 1 when a further frame is in ActiveBuffer, 0 at the end.
int DecompressFrame();
// ActiveBuffer, upright, into a 320 x 200 top-down screen image.
void GetFrameToBuffer(uint8_t* screenImage);
// ActiveBuffer onto the screen, writing only what differs from PrevBuffer.
void InternalDeltaCopy();
void DeltaCopy(const uint8_t* frame, const uint8_t* previous);
