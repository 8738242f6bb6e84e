// depack.h -- PVS frame decoder: coded frame header, cell-type code, cells, blobs, error pixels
#pragma once
#include <cstdint>

#include "vidorn/vinf.h"

// ErrorCodeX values.
constexpr uint16_t DEPACK_OK = 0;
constexpr uint16_t DEPACK_BAD_FRAME_TYPE = 3;
constexpr uint16_t DEPACK_INCOMPLETE_CODE = 4;
// The frame's cells would not fit the frame buffer: a cell size above 32, cell rows
// past buffer row 203, or a picture larger than 320 x 200. No cell is written.
constexpr uint16_t DEPACK_OUTSIDE_FRAME = 5;

constexpr int CELL_MOVE_A = 0;
constexpr int CELL_MOVE_B = 1;
constexpr int CELL_MOVE_C = 2;
constexpr int CELL_FILL = 3;
constexpr int CELL_PATTERN = 4;
constexpr int CELL_SAME = 5;
constexpr int CELL_MOVE_X = 6;
constexpr int CELL_MOVE_Y = 7;

constexpr uint8_t TAG_BLOB = 0x43;     // "C"
constexpr uint8_t TAG_ERRPIX = 0x50;   // "P"

// Decoder state. The decoder never reads at or past input_byte_end: bytes there read
// as 0 and input_byte_ptr stops at it.
extern const uint8_t* input_byte_ptr;
extern const uint8_t* input_byte_end;
extern uint16_t input_bit_pos;
extern uint16_t ErrorCodeX;
extern uint8_t sort_key[256];

// Which decoder Decode runs. DECODE_FAST picks the fastest passes the processor runs;
// the others are there for tests and the fuzzer, to hold the paths against each other:
// the same passes with shifts every x86-64 has, and the plain reference decoder.
enum DecodePath : uint8_t { DECODE_FAST, DECODE_PLAIN_SHIFTS, DECODE_REFERENCE };
extern DecodePath decode_path;

// The coded frame header's fields.
struct FrameHeader {
    int frame_type;
    int cell_log2;
    uint16_t shift_word;
    int vec_bits[3];
    int hvec_bits;
    int vvec_bits;
    int num_codes;
    uint16_t code_len[16];
};

uint16_t ReadBits(int n);
void sortn(const uint16_t* keys, int n);
// Decodes the coded frame of packLen bytes at pPackDat into dest. 1, or 0 with ErrorCodeX.
int Decode(const BITMAPINFOHEADER* info, const uint8_t* prev, uint8_t* dest,
           const uint8_t* pPackDat, uint32_t packLen, uint8_t* work);
// The same, decoded plainly one cell after the other (depack_reference.cpp).
int DecodeReference(const BITMAPINFOHEADER* info, const uint8_t* prev, uint8_t* dest,
                    const uint8_t* pPackDat, uint32_t packLen, uint8_t* work);
// Reads the coded frame header at input_byte_ptr into h and builds code_table, the
// cell type of every 8-bit prefix. DEPACK_OK, or the ErrorCodeX of a frame refused
// before anything is written.
uint16_t read_frame_start(const BITMAPINFOHEADER* info, FrameHeader& h, uint8_t code_table[256]);
void ShiftDIB(const BITMAPINFOHEADER* info, const uint8_t* src, uint8_t* dst, int16_t sx,
              int16_t sy);
// record addresses the length field (after the tag); available = bytes readable there.
int PlotErrPixonDIB8(const uint8_t* record, const BITMAPINFOHEADER* info, uint8_t* dest,
                     uint32_t available);
// record addresses the tag; available = bytes readable from the tag on.
int PlotBlobonDIB(const BITMAPINFOHEADER* info, const uint8_t* record, uint8_t* dest,
                  uint32_t available);
