// netasm.h -- the network library's integer types and its bridge to the DPMI host
#pragma once
#include <cstddef>
#include <cstdint>

typedef uint8_t BYTE;
typedef uint16_t USHORT;
typedef int16_t SHORT;
typedef uint32_t WORD;  // 32 bits wide in this library
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef int32_t BOOL;
typedef BYTE* PSTR;  // a flat byte pointer, full host width

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// Protected-mode register block handed to kroINT386x: three views of 28 bytes.
typedef struct _tagDREGS {
    DWORD eax, ebx, ecx, edx, esi, edi, cflags;
} _KRO_DREGS;

typedef struct _tagWREGS {
    USHORT ax, _1, bx, _2, cx, _3, dx, _4, si, _5, di, _6;
} _KRO_WREGS;

typedef struct _tagBREGS {
    BYTE al, ah;
    USHORT _1;
    BYTE bl, bh;
    USHORT _2;
    BYTE cl, ch;
    USHORT _3;
    BYTE dl, dh;
    USHORT _4;
} _KRO_BREGS;

typedef union _tagKRO_REGS {
    _KRO_DREGS x;
    _KRO_WREGS w;
    _KRO_BREGS h;
} _KRO_REGS;

typedef struct _tagSREGS {
    USHORT es, cs, ss, ds, fs, gs;
} _KRO_SREGS;

// The DPMI real-mode call structure that function 0300h loads and writes back
// (50 bytes, no tail padding).
#pragma pack(push, 1)
typedef struct _tagRMI_REGS {
    LONG EDI;
    LONG ESI;
    LONG EBP;
    LONG reserved_by_system;
    LONG EBX;
    LONG EDX;
    LONG ECX;
    LONG EAX;
    SHORT flags;
    SHORT ES;
    SHORT DS;
    SHORT FS;
    SHORT GS;
    SHORT IP;
    SHORT CS;
    SHORT SP;
    SHORT SS;
} _RMI_REGS;
#pragma pack(pop)

static_assert(sizeof(_KRO_DREGS) == 28 && sizeof(_KRO_WREGS) == 24 && sizeof(_KRO_BREGS) == 16);
static_assert(offsetof(_KRO_BREGS, bl) == 4 && offsetof(_KRO_BREGS, dh) == 13);
static_assert(sizeof(_KRO_REGS) == 28);
static_assert(sizeof(_KRO_SREGS) == 12);
static_assert(sizeof(_RMI_REGS) == 50);
static_assert(offsetof(_RMI_REGS, EBX) == 16 && offsetof(_RMI_REGS, EAX) == 28);
static_assert(offsetof(_RMI_REGS, flags) == 32 && offsetof(_RMI_REGS, ES) == 34);
static_assert(offsetof(_RMI_REGS, IP) == 42 && offsetof(_RMI_REGS, SS) == 48);

// Interrupt 31h through the DPMI host. Loads eax..edi from in->x and es, ds from
// sregs; stores eax..edi into out->x and es, ds, fs, gs into sregs (cs, ss and
// out->x.cflags are left as they were). Every other interrupt number is ignored.
// Returns the flags as the host left them (bit 0, KRO_CARRY, set on failure): the
// register block has no room for them, and allocation must learn of a refusal.
DWORD kroINT386x(WORD interrupt, _KRO_REGS* in, _KRO_REGS* out, _KRO_SREGS* sregs);
constexpr DWORD KRO_CARRY = 0x0001;

// Selectors of the flat code and data segments, sign-extended.
LONG kroGetCS();
LONG kroGetDS();

// DPMI 0504h: uncommitted linear memory. 0 on success, else the DPMI error code
// sign-extended (negative).
LONG kroAllocateLinearMem(DWORD size, DWORD* pLinear, DWORD* pHandle);
// DPMI 0508h: maps size / 4096 whole pages of physical memory into a block.
LONG kroMapPhysicalToLinear(DWORD handle, DWORD physical, DWORD size);

// The one interrupt this library ever sends through kroINT386x.
constexpr WORD KRO_DPMI_INT = 0x31;
constexpr USHORT KRO_DPMI_ALLOC_DOS = 0x0100;
constexpr USHORT KRO_DPMI_SIMULATE_INT = 0x0300;
constexpr USHORT KRO_DPMI_ALLOC_LINEAR = 0x0504;
constexpr USHORT KRO_DPMI_MAP_PHYSICAL = 0x0508;

// Raises real-mode interrupt bInterrupt with the register image *pRegs (DPMI 0300h,
// no stack words, host-supplied stack). *pRegs holds the registers as the interrupt
// returned them.
void kroRealModeInterrupt(BYTE bInterrupt, _RMI_REGS* pRegs);
