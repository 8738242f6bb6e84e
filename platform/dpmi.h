// dpmi.h -- DPMI host: interrupt 31h, emulated conventional memory, real-mode interrupts
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

// How the network library uses this host (the same calls a DOS extender offers):
//
//   dpmi_regs r{}; dpmi_sregs s{};
//   r.eax = 0x0100; r.ebx = paragraphs;            // allocate DOS memory
//   dpmi_int31(&r, &s);
//   if (r.cflags & DPMI_CARRY) -> refused, r.eax = DOS error (8), r.ebx = largest block
//   else segment = r.eax & 0xFFFF; host pointer = dpmi_real_ptr(segment, 0)
//
//   dpmi_rm_regs rm{}  (any 50-byte block with the DPMI real-mode call layout)
//   rm.ebx = 4; rm.es = seg; rm.esi = off;          // e.g. IPX listen for packet
//   r.eax = 0x0300; r.ebx = 0x7A; r.ecx = 0;
//   r.edi = dpmi_linear(&rm, sizeof rm); s.es = dpmi_get_ds();
//   dpmi_int31(&r, &s);   // rm now holds the registers as the interrupt returned them
//
// Real-mode addresses map to host memory as base + segment * 16 + offset
// (dpmi_real_ptr). A 32-bit "flat" address, as the original passed in EDI or stored in
// structures, is a linear address of this host: conventional memory sits at linear 0
// to 10FFEFh, and any other host object gets an exact 32-bit linear address from
// dpmi_linear (a window table, never a truncated pointer). dpmi_host maps it back.
//
// The emulated drivers complete requests on their own thread: they write the blocks in
// conventional memory and then clear an ECB's in-use byte / set an NCB's completion
// code with release ordering. Poll those two bytes with dpmi_peek (acquire); touch the
// rest of a block only once its byte says the driver is done with it.
//
// Settings (environment, read at first use and again by dpmi_test_reset):
//   DOS_CONV_MEM   free conventional memory in KB (0 to 638, default 512)
//   DOS_DRIVERS    network drivers loaded: "ipx,netbios" (default), "ipx", "netbios",
//                  "none"
//   and the network settings listed in ipx_driver.h and netbios_driver.h.

// Protected-mode register block of interrupt 31h. cflags bit 0 is the carry flag, which
// dpmi_int31 sets on failure and clears on success; other cflags bits are kept.
struct dpmi_regs {
    uint32_t eax, ebx, ecx, edx, esi, edi;
    uint32_t cflags;
};
struct dpmi_sregs {
    uint16_t es, cs, ss, ds, fs, gs;
};
constexpr uint32_t DPMI_CARRY = 0x0001;

// The DPMI real-mode call structure read and written back by function 0300h (packed:
// 50 bytes, no tail padding).
#pragma pack(push, 1)
struct dpmi_rm_regs {
    uint32_t edi, esi, ebp, reserved, ebx, edx, ecx, eax;
    uint16_t flags, es, ds, fs, gs, ip, cs, sp, ss;
};
#pragma pack(pop)
static_assert(sizeof(dpmi_rm_regs) == 50);
static_assert(offsetof(dpmi_rm_regs, eax) == 28);
static_assert(offsetof(dpmi_rm_regs, flags) == 32);
static_assert(offsetof(dpmi_rm_regs, es) == 34);
static_assert(offsetof(dpmi_rm_regs, ss) == 48);

// DPMI functions served (AX).
constexpr uint16_t DPMI_ALLOC_DOS_MEMORY = 0x0100;    // BX paragraphs -> AX segment, DX selector
constexpr uint16_t DPMI_FREE_DOS_MEMORY = 0x0101;     // DX selector
constexpr uint16_t DPMI_SIMULATE_RM_INT = 0x0300;     // BL int, BH flags 0, CX 0, ES:EDI rm regs
constexpr uint16_t DPMI_ALLOC_LINEAR_MEMORY = 0x0504;  // ECX size -> EBX linear, ESI handle
constexpr uint16_t DPMI_MAP_PHYSICAL = 0x0508;  // ESI handle, EBX offset, ECX pages, EDX physical

// Error codes: DOS errors for function 0100h, DPMI errors (8000h and above) otherwise.
constexpr uint16_t DOSERR_ARENA_TRASHED = 0x0007;
constexpr uint16_t DOSERR_INSUFFICIENT_MEMORY = 0x0008;
constexpr uint16_t DPMIERR_UNSUPPORTED_FUNCTION = 0x8001;
constexpr uint16_t DPMIERR_PHYSICAL_UNAVAILABLE = 0x8013;
constexpr uint16_t DPMIERR_LINEAR_UNAVAILABLE = 0x8012;
constexpr uint16_t DPMIERR_INVALID_VALUE = 0x8021;
constexpr uint16_t DPMIERR_INVALID_SELECTOR = 0x8022;
constexpr uint16_t DPMIERR_INVALID_HANDLE = 0x8023;
constexpr uint16_t DPMIERR_INVALID_LINEAR_ADDRESS = 0x8025;

// Emulated real-mode interrupts that function 0300h dispatches.
constexpr uint8_t DPMI_INT_MULTIPLEX = 0x2F;  // AX=7A00h: IPX installation check
constexpr uint8_t DPMI_INT_IPX = 0x7A;        // IPX requests, BX = function
constexpr uint8_t DPMI_INT_NETBIOS = 0x5C;    // NetBIOS, ES:BX = NCB

// Interrupt 31h. Reads eax..edi from *r and es from *s; writes eax..edi and the carry
// bit of cflags back into *r, and es, ds, fs, gs into *s (cs and ss are untouched).
void dpmi_int31(dpmi_regs* r, dpmi_sregs* s);

// Selectors of the flat code and data segments (base 0, limit 4 GB).
uint16_t dpmi_get_cs();
uint16_t dpmi_get_ds();

// Conventional memory: 1 MB + 64 KB so that every segment:offset lies inside it.
constexpr uint32_t DPMI_REAL_SPACE = 0x110000;
uint8_t* dpmi_real_ptr(uint16_t segment, uint16_t offset);
// Host pointer of `size` bytes at linear address `linear`, or nullptr when that range
// is not wholly inside conventional memory or one registered window.
uint8_t* dpmi_host(uint32_t linear, size_t size);
// Exact 32-bit linear address of a host object: its real linear address when it lies
// in conventional memory, else a window registered once per (pointer, size) and
// reused afterwards. Returns 0 only if the window table (64 entries) is full.
uint32_t dpmi_linear(const void* p, size_t size);

// Bytes the driver threads complete: read with acquire, write with release.
inline uint8_t dpmi_peek(const uint8_t* p) {
    return std::atomic_ref<uint8_t>(*const_cast<uint8_t*>(p)).load(std::memory_order_acquire);
}
inline void dpmi_poke(uint8_t* p, uint8_t v) {
    std::atomic_ref<uint8_t>(*p).store(v, std::memory_order_release);
}

// Tests: stops the network drivers (closing their stations), re-reads every setting
// from the environment, and hands conventional memory out afresh (blocks handed out
// earlier must no longer be used). Windows from dpmi_linear stay registered.
void dpmi_test_reset();
// Paragraphs still free in conventional memory (the largest block 0100h can give).
unsigned dpmi_free_paragraphs();
