// netasm.cpp -- the bridge to the DPMI host: interrupt 31h, selectors, linear memory
#include "netlib/netasm.h"

#include <cstring>

#include "platform/dpmi.h"

// The DPMI host reads and writes the real-mode call structure in its own layout, so the library's
// structure must be exactly as large as the platform's.
static_assert(sizeof(_RMI_REGS) == sizeof(dpmi_rm_regs));

// Every caller here passes one block as both in and out: all six inputs are read into r before the
// call, so the results can safely overwrite them.
DWORD kroINT386x(WORD interrupt, _KRO_REGS* in, _KRO_REGS* out, _KRO_SREGS* sregs) {
    if (interrupt != KRO_DPMI_INT) return 0;
    dpmi_regs r{};
    r.eax = in->x.eax;
    r.ebx = in->x.ebx;
    r.ecx = in->x.ecx;
    r.edx = in->x.edx;
    r.esi = in->x.esi;
    r.edi = in->x.edi;
    dpmi_sregs s{};
    s.es = sregs->es;
    s.ds = sregs->ds;
    dpmi_int31(&r, &s);
    sregs->es = s.es;
    sregs->ds = s.ds;
    // Only es and ds are loaded, but fs and gs are copied back as the host left them.
    sregs->fs = s.fs;
    sregs->gs = s.gs;
    out->x.eax = r.eax;
    out->x.ebx = r.ebx;
    out->x.ecx = r.ecx;
    out->x.edx = r.edx;
    out->x.esi = r.esi;
    out->x.edi = r.edi;
    // out->x.cflags is never written, so callers must test KRO_CARRY in this return value.
    return r.cflags;
}

// The 16-bit selector goes through SHORT, so a selector of 8000h or above comes back negative.
LONG kroGetCS() { return static_cast<SHORT>(dpmi_get_cs()); }
LONG kroGetDS() { return static_cast<SHORT>(dpmi_get_ds()); }

// A code of 8012h in ax goes through SHORT and gives -32750.
static LONG dpmi_error(const _KRO_REGS& regs) { return static_cast<SHORT>(regs.w.ax); }

LONG kroAllocateLinearMem(DWORD size, DWORD* pLinear, DWORD* pHandle) {
    _KRO_REGS regs{};
    _KRO_SREGS sregs{};
    // Only ax is set through the word view; the upper half of eax stays zero from the initializer.
    regs.w.ax = KRO_DPMI_ALLOC_LINEAR;
    regs.x.ebx = 0;     // any linear address
    regs.x.ecx = size;
    regs.x.edx = 0;     // pages created uncommitted
    if (kroINT386x(KRO_DPMI_INT, &regs, &regs, &sregs) & KRO_CARRY) return dpmi_error(regs);
    *pLinear = regs.x.ebx;
    *pHandle = regs.x.esi;
    return 0;
}

LONG kroMapPhysicalToLinear(DWORD handle, DWORD physical, DWORD size) {
    _KRO_REGS regs{};
    _KRO_SREGS sregs{};
    regs.x.eax = KRO_DPMI_MAP_PHYSICAL;
    regs.x.esi = handle;
    regs.x.ebx = 0;           // from the start of the block
    // The page count drops any remainder: 2800h bytes maps 2 pages.
    regs.x.ecx = size >> 12;  // whole 4 KB pages
    regs.x.edx = physical;
    if (kroINT386x(KRO_DPMI_INT, &regs, &regs, &sregs) & KRO_CARRY) return dpmi_error(regs);
    return 0;
}

void kroRealModeInterrupt(BYTE bInterrupt, _RMI_REGS* pRegs) {
    _KRO_REGS regs{};
    _KRO_SREGS sregs{};
    regs.w.ax = KRO_DPMI_SIMULATE_INT;
    regs.w.bx = bInterrupt;  // bh, the flags byte, stays 0
    regs.w.cx = 0;           // no words from the protected-mode stack
    regs.x.edi = dpmi_linear(pRegs, sizeof(*pRegs));
    sregs.es = static_cast<USHORT>(kroGetDS());
    // The carry flag this returns is not checked, so callers learn the outcome only from *pRegs.
    kroINT386x(KRO_DPMI_INT, &regs, &regs, &sregs);
}
