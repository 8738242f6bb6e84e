// dpmi_linux.cpp -- DPMI host emulation: conventional memory, linear windows, 0300h dispatch
#include "platform/dpmi.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/ipx_driver.h"
#include "platform/netbios_driver.h"

namespace {

constexpr uint16_t FLAT_CS = 0x0010;
constexpr uint16_t FLAT_DS = 0x0018;
constexpr uint16_t TOP_SEGMENT = 0xA000;       // video memory starts here
constexpr uint16_t LOWEST_SEGMENT = 0x0080;    // vectors, BIOS data, DOS itself
constexpr unsigned DEFAULT_FREE_KB = 512;
constexpr unsigned WINDOW_COUNT = 64;
constexpr uint32_t WINDOW_SPAN = 0x01000000;    // 16 MB of linear space per window
constexpr uint32_t WINDOW_BASE = 0x10000000;
constexpr unsigned LINEAR_BLOCKS = 16;
constexpr uint32_t LINEAR_BASE = 0x80000000;
constexpr uint32_t PAGE = 4096;

alignas(64) uint8_t conv_mem[DPMI_REAL_SPACE];

struct window_t {
    const uint8_t* host;
    size_t size;
};

// A block from function 0504h: its pages, each pointing into the block's own storage
// or, once 0508h mapped them, into conventional memory.
struct linear_block_t {
    std::unique_ptr<uint8_t[]> storage;
    std::vector<uint8_t*> pages;
};

// Windows are only ever added, under map_lock, and published through window_count, so
// that the lookups made on every real-mode interrupt need no lock.
std::mutex map_lock;
window_t windows[WINDOW_COUNT];
std::atomic<unsigned> window_count;
linear_block_t linear_blocks[LINEAR_BLOCKS];

uint16_t next_free_segment;
uint16_t blocks_handed_out;
bool settings_read;

unsigned read_free_kb() {
    const char* v = std::getenv("DOS_CONV_MEM");
    if (!v || !*v) return DEFAULT_FREE_KB;
    char* end = nullptr;
    long kb = std::strtol(v, &end, 10);
    unsigned top_kb = (TOP_SEGMENT - LOWEST_SEGMENT) / 64;
    if (*end || kb < 0) {
        std::fprintf(stderr, "DOS_CONV_MEM=%s is not a size in KB; using %u\n", v, DEFAULT_FREE_KB);
        return DEFAULT_FREE_KB;
    }
    return kb > long(top_kb) ? top_kb : unsigned(kb);
}

void read_settings() {
    next_free_segment = uint16_t(TOP_SEGMENT - read_free_kb() * 64);
    blocks_handed_out = 0;
    settings_read = true;
}

void ensure_settings() {
    if (!settings_read) read_settings();
}

void set_result(dpmi_regs* r, bool ok) {
    if (ok)
        r->cflags &= ~DPMI_CARRY;
    else
        r->cflags |= DPMI_CARRY;
}

void fail(dpmi_regs* r, uint16_t code) {
    r->eax = (r->eax & 0xFFFF0000u) | code;
    set_result(r, false);
}

// 0100h: BX paragraphs -> AX segment, DX selector; refused: AX error, BX largest block.
void allocate_dos_memory(dpmi_regs* r) {
    std::lock_guard<std::mutex> g(map_lock);
    ensure_settings();
    unsigned want = r->ebx & 0xFFFF;
    unsigned left = TOP_SEGMENT - next_free_segment;
    if (want > left) {
        r->ebx = (r->ebx & 0xFFFF0000u) | left;
        fail(r, DOSERR_INSUFFICIENT_MEMORY);
        return;
    }
    uint16_t segment = next_free_segment;
    next_free_segment = uint16_t(next_free_segment + want);
    ++blocks_handed_out;
    r->eax = (r->eax & 0xFFFF0000u) | segment;
    r->edx = (r->edx & 0xFFFF0000u) | uint16_t(0x0100 + 8 * blocks_handed_out);
    set_result(r, true);
}

uint8_t* linear_block_host(uint32_t linear, size_t size) {
    uint32_t index = (linear - LINEAR_BASE) / WINDOW_SPAN;
    if (linear < LINEAR_BASE || index >= LINEAR_BLOCKS) return nullptr;
    linear_block_t& b = linear_blocks[index];
    uint64_t offset = (linear - LINEAR_BASE) % WINDOW_SPAN;
    if (b.pages.empty() || offset + size > uint64_t(b.pages.size()) * PAGE) return nullptr;
    size_t first = offset / PAGE;
    uint8_t* start = b.pages[first] + offset % PAGE;
    // The range must be contiguous in host memory across the pages it touches.
    size_t last = size ? (offset + size - 1) / PAGE : first;
    for (size_t p = first + 1; p <= last; ++p)
        if (b.pages[p] != b.pages[p - 1] + PAGE) return nullptr;
    return start;
}

bool in_windows(uint32_t linear) {
    return linear >= WINDOW_BASE && linear < WINDOW_BASE + WINDOW_COUNT * WINDOW_SPAN;
}

// Conventional memory or a window: needs no lock.
uint8_t* fixed_host(uint32_t linear, size_t size) {
    if (uint64_t(linear) + size <= DPMI_REAL_SPACE) return conv_mem + linear;
    if (!in_windows(linear)) return nullptr;
    unsigned index = (linear - WINDOW_BASE) / WINDOW_SPAN;
    uint32_t offset = (linear - WINDOW_BASE) % WINDOW_SPAN;
    if (index >= window_count.load(std::memory_order_acquire)) return nullptr;
    if (uint64_t(offset) + size > windows[index].size) return nullptr;
    return const_cast<uint8_t*>(windows[index].host) + offset;
}

bool in_fixed_space(uint32_t linear, size_t size) {
    return uint64_t(linear) + size <= DPMI_REAL_SPACE || in_windows(linear);
}

uint8_t* host_any(uint32_t linear, size_t size) {
    if (in_fixed_space(linear, size)) return fixed_host(linear, size);
    std::lock_guard<std::mutex> g(map_lock);
    return linear_block_host(linear, size);
}

// 0504h: ECX size -> EBX linear address, ESI handle. Pages start uncommitted on a
// real host; here they are zeroed host memory.
void allocate_linear_memory(dpmi_regs* r) {
    std::lock_guard<std::mutex> g(map_lock);
    uint32_t size = r->ecx;
    if (r->ebx != 0) return fail(r, DPMIERR_LINEAR_UNAVAILABLE);  // no fixed addresses
    if (size == 0) return fail(r, DPMIERR_INVALID_VALUE);
    if (size > WINDOW_SPAN) return fail(r, DPMIERR_PHYSICAL_UNAVAILABLE);
    for (unsigned i = 0; i < LINEAR_BLOCKS; ++i) {
        linear_block_t& b = linear_blocks[i];
        if (!b.pages.empty()) continue;
        size_t pages = (size + PAGE - 1) / PAGE;
        b.storage.reset(new uint8_t[pages * PAGE]());
        b.pages.resize(pages);
        for (size_t p = 0; p < pages; ++p) b.pages[p] = b.storage.get() + p * PAGE;
        r->ebx = LINEAR_BASE + i * WINDOW_SPAN;
        r->esi = i + 1;
        set_result(r, true);
        return;
    }
    fail(r, DPMIERR_PHYSICAL_UNAVAILABLE);
}

// 0508h: ESI handle, EBX offset in the block, ECX pages, EDX physical address. The
// physical memory of this machine is the emulated first megabyte.
void map_physical(dpmi_regs* r) {
    std::lock_guard<std::mutex> g(map_lock);
    uint32_t handle = r->esi;
    if (handle == 0 || handle > LINEAR_BLOCKS || linear_blocks[handle - 1].pages.empty())
        return fail(r, DPMIERR_INVALID_HANDLE);
    linear_block_t& b = linear_blocks[handle - 1];
    uint32_t offset = r->ebx, pages = r->ecx, physical = r->edx;
    if (offset % PAGE || physical % PAGE) return fail(r, DPMIERR_INVALID_VALUE);
    if (uint64_t(offset) / PAGE + pages > b.pages.size()) return fail(r, DPMIERR_INVALID_LINEAR_ADDRESS);
    if (uint64_t(physical) + uint64_t(pages) * PAGE > DPMI_REAL_SPACE) return fail(r, DPMIERR_INVALID_VALUE);
    for (uint32_t p = 0; p < pages; ++p) b.pages[offset / PAGE + p] = conv_mem + physical + p * PAGE;
    set_result(r, true);
}

void dispatch_real_mode_interrupt(uint8_t number, dpmi_rm_regs* rm) {
    switch (number) {
    case DPMI_INT_MULTIPLEX:
        if (ipx_loaded()) ipx_multiplex(rm);
        break;
    case DPMI_INT_IPX:
        if (ipx_loaded()) ipx_interrupt(rm);
        break;
    case DPMI_INT_NETBIOS:
        if (netbios_loaded()) netbios_interrupt(rm);
        break;
    default:
        break;  // every other vector points to an IRET
    }
}

// 0300h: BL interrupt, BH flags, CX stack words (none supported), ES:EDI call structure.
void simulate_real_mode_interrupt(dpmi_regs* r, const dpmi_sregs* s) {
    if ((r->ecx & 0xFFFF) != 0) return fail(r, DPMIERR_INVALID_VALUE);
    if (s->es != FLAT_DS) return fail(r, DPMIERR_INVALID_SELECTOR);
    uint8_t* block = host_any(r->edi, sizeof(dpmi_rm_regs));
    if (!block) return fail(r, DPMIERR_INVALID_LINEAR_ADDRESS);
    dpmi_rm_regs rm;
    std::memcpy(&rm, block, sizeof rm);
    dispatch_real_mode_interrupt(uint8_t(r->ebx & 0xFF), &rm);
    std::memcpy(block, &rm, sizeof rm);
    set_result(r, true);
}

// The window already registered for (host, at least size) among the first `count`, or 0.
uint32_t registered_window(const uint8_t* host, size_t size, unsigned count) {
    for (unsigned i = 0; i < count; ++i)
        if (windows[i].host == host && windows[i].size >= size) return WINDOW_BASE + i * WINDOW_SPAN;
    return 0;
}

}  // namespace

void dpmi_int31(dpmi_regs* r, dpmi_sregs* s) {
    switch (r->eax & 0xFFFF) {
    case DPMI_ALLOC_DOS_MEMORY:
        allocate_dos_memory(r);
        break;
    case DPMI_FREE_DOS_MEMORY:
        set_result(r, true);  // blocks live until the program ends
        break;
    case DPMI_SIMULATE_RM_INT:
        simulate_real_mode_interrupt(r, s);
        break;
    case DPMI_ALLOC_LINEAR_MEMORY:
        allocate_linear_memory(r);
        break;
    case DPMI_MAP_PHYSICAL:
        map_physical(r);
        break;
    default:
        fail(r, DPMIERR_UNSUPPORTED_FUNCTION);
        break;
    }
    // Segment registers come back as they went in; fs and gs hold the null selector.
    s->fs = 0;
    s->gs = 0;
}

uint16_t dpmi_get_cs() { return FLAT_CS; }
uint16_t dpmi_get_ds() { return FLAT_DS; }

uint8_t* dpmi_real_ptr(uint16_t segment, uint16_t offset) {
    return conv_mem + uint32_t(segment) * 16 + offset;
}

uint8_t* dpmi_host(uint32_t linear, size_t size) { return host_any(linear, size); }

uint32_t dpmi_linear(const void* p, size_t size) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    if (b >= conv_mem && b + size <= conv_mem + DPMI_REAL_SPACE) return uint32_t(b - conv_mem);
    if (size > WINDOW_SPAN) return 0;
    if (uint32_t linear = registered_window(b, size, window_count.load(std::memory_order_acquire))) return linear;
    std::lock_guard<std::mutex> g(map_lock);
    const unsigned count = window_count.load(std::memory_order_relaxed);
    if (uint32_t linear = registered_window(b, size, count)) return linear;
    if (count == WINDOW_COUNT) return 0;
    windows[count] = {b, size};
    window_count.store(count + 1, std::memory_order_release);
    return WINDOW_BASE + count * WINDOW_SPAN;
}

void dpmi_test_reset() {
    ipx_shutdown();
    netbios_shutdown();
    std::lock_guard<std::mutex> g(map_lock);
    read_settings();
    std::memset(conv_mem, 0, sizeof conv_mem);
}

unsigned dpmi_free_paragraphs() {
    std::lock_guard<std::mutex> g(map_lock);
    ensure_settings();
    return TOP_SEGMENT - next_free_segment;
}
