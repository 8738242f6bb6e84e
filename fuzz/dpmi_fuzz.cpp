// dpmi_fuzz.cpp -- libFuzzer: interrupt 31h calls of any registers, real-mode call blocks of any bytes
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/dpmi.h"

// Input: records of 76 bytes: EAX, EBX, ECX, EDX, ESI, EDI (little-endian), ES, and a
// 50-byte real-mode call block written at the linear address EDI names when that is
// host memory. The function number is taken from a short list most of the time, so
// that the fuzzer reaches past the dispatch. No network driver is loaded: the real-mode
// interrupts reach only the host's own answers.
namespace {

constexpr size_t kRecord = 76;

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

constexpr uint16_t kFunctions[] = {DPMI_ALLOC_DOS_MEMORY, DPMI_FREE_DOS_MEMORY, DPMI_SIMULATE_RM_INT,
                                   DPMI_ALLOC_LINEAR_MEMORY, DPMI_MAP_PHYSICAL};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = false;
    if (!ready) {
        setenv("DOS_DRIVERS", "none", 1);
        setenv("DOS_CONV_MEM", "64", 1);
        ready = true;
    }
    dpmi_test_reset();
    for (; size >= kRecord; data += kRecord, size -= kRecord) {
        dpmi_regs r{};
        dpmi_sregs s{};
        r.eax = le32(data);
        if ((r.eax >> 16 & 0xFF) < 0xF0) r.eax = (r.eax & 0xFFFF0000u) | kFunctions[(r.eax >> 16 & 0xFF) % 5];
        if ((r.eax & 0xFFFF) == DPMI_SIMULATE_RM_INT && (data[3] & 0x80) == 0) {
            static const uint8_t interrupts[] = {DPMI_INT_MULTIPLEX, DPMI_INT_IPX, DPMI_INT_NETBIOS};
            r.ebx = interrupts[data[3] % 3];
            r.ecx = 0;
        } else {
            r.ebx = le32(data + 4);
            r.ecx = le32(data + 8);
        }
        r.edx = le32(data + 12);
        r.esi = le32(data + 16);
        r.edi = le32(data + 20);
        if ((data[23] & 0x80) == 0) r.edi %= DPMI_REAL_SPACE;  // mostly conventional memory
        s.es = uint16_t(data[24] | data[25] << 8);
        if (s.es == 0) s.es = dpmi_get_ds();
        if (uint8_t* block = dpmi_host(r.edi, sizeof(dpmi_rm_regs))) std::memcpy(block, data + 26, sizeof(dpmi_rm_regs));
        const uint32_t cflags = r.cflags;
        dpmi_int31(&r, &s);
        // Only the carry bit may change.
        if ((r.cflags & ~DPMI_CARRY) != (cflags & ~DPMI_CARRY)) __builtin_trap();
    }
    return 0;
}
