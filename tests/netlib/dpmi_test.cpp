// dpmi_test.cpp -- the DPMI host: DOS memory, real-mode call structure, linear windows
#include <gtest/gtest.h>

#include "driver_util.h"
#include "platform/ipx_driver.h"
#include "platform/netbios_driver.h"

namespace {

// Takes the registers by value and returns them as the host leaves them, so a row's input stays
// intact; when no segment registers are given, a zeroed local block stands in, since the host is
// handed one on every call.
dpmi_regs call31(dpmi_regs r, dpmi_sregs* s = nullptr) {
    dpmi_sregs local{};
    dpmi_int31(&r, s ? s : &local);
    return r;
}

TEST(DpmiMemory, AllocationsAreContiguousParagraphsBelowVideoMemory) {
    drv::start("none", drv::private_network(), "64");
    struct row { uint16_t paragraphs; };
    // The zero-paragraph row still succeeds and returns the segment just after the one-paragraph
    // block, without using any memory.
    const row rows[] = {{886}, {865}, {2}, {1}, {0}};
    // 64 KB of conventional memory is 64 * 1024 / 16 = 4096 paragraphs ending at segment A000h, so
    // the first block is expected at 9000h and each later one directly after the last.
    unsigned expect_segment = 0xA000 - 64 * 64;
    for (const row& c : rows) {
        // Carry is set on entry, so the assertion passes only if the host clears it on success;
        // EBX carries the paragraph count and the segment comes back in AX.
        dpmi_regs r = call31({DPMI_ALLOC_DOS_MEMORY, c.paragraphs, 0, 0, 0, 0, DPMI_CARRY});
        ASSERT_FALSE(r.cflags & DPMI_CARRY) << c.paragraphs;
        EXPECT_EQ(r.eax & 0xFFFF, expect_segment) << c.paragraphs;
        expect_segment += c.paragraphs;
        uint8_t* p = dpmi_real_ptr(uint16_t(r.eax), 0);
        // A real-mode pointer is the host base of the real-mode space plus segment times 16, and a
        // block in conventional memory has that same value as its linear address.
        EXPECT_EQ(p, dpmi_real_ptr(0, 0) + (r.eax & 0xFFFF) * 16);
        EXPECT_EQ(dpmi_linear(p, c.paragraphs * 16), (r.eax & 0xFFFF) * 16);
    }
    // The blocks total 886 + 865 + 2 + 1 = 1754 paragraphs, so 4096 - 1754 = 2342 remain free.
    EXPECT_EQ(dpmi_free_paragraphs(), 0xA000 - expect_segment);
}

TEST(DpmiMemory, ExhaustionSetsCarryWithDosErrorAndLargestBlock) {
    drv::start("none", drv::private_network(), "4");  // 256 paragraphs
    dpmi_regs r = call31({DPMI_ALLOC_DOS_MEMORY, 200, 0, 0, 0, 0, 0});
    ASSERT_FALSE(r.cflags & DPMI_CARRY);
    // The high word of EAX must not change the function, which is taken from AX, and flag bit 200h
    // must survive while carry is set; after 200 of the 256 paragraphs only 56 remain, so asking
    // for 57 fails.
    r = call31({0xABCD0000u | DPMI_ALLOC_DOS_MEMORY, 57, 0, 0, 0, 0, 0x200});
    EXPECT_TRUE(r.cflags & DPMI_CARRY);
    EXPECT_EQ(r.eax & 0xFFFF, DOSERR_INSUFFICIENT_MEMORY);
    // BX reports the largest block still free, 56 paragraphs, which the next call then takes in
    // full.
    EXPECT_EQ(r.ebx & 0xFFFF, 56u);
    EXPECT_EQ(r.cflags & 0x200, 0x200u) << "other flag bits are kept";
    r = call31({DPMI_ALLOC_DOS_MEMORY, 56, 0, 0, 0, 0, 0});
    EXPECT_FALSE(r.cflags & DPMI_CARRY) << "the rest is still there";
    EXPECT_EQ(dpmi_free_paragraphs(), 0u);

    // With no conventional memory configured, any request fails and the largest free block is
    // zero.
    drv::start("none", drv::private_network(), "0");
    r = call31({DPMI_ALLOC_DOS_MEMORY, 1, 0, 0, 0, 0, 0});
    EXPECT_TRUE(r.cflags & DPMI_CARRY);
    EXPECT_EQ(r.ebx & 0xFFFF, 0u);
}

TEST(DpmiMemory, LinearWindowsAreExactAndStable) {
    drv::start("none", drv::private_network());
    static uint8_t outside[300];
    std::vector<uint8_t> heap(100);
    // A static array and a heap buffer both lie outside the real-mode space, so each gets a window
    // of its own, placed at or above DPMI_REAL_SPACE.
    uint32_t a = dpmi_linear(outside, sizeof outside);
    uint32_t b = dpmi_linear(heap.data(), heap.size());
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    EXPECT_GE(a, DPMI_REAL_SPACE);
    EXPECT_NE(a, b);
    // Asking again for the same object and length gives back the same linear address instead of a
    // second window.
    EXPECT_EQ(dpmi_linear(outside, sizeof outside), a) << "same object, same address";
    EXPECT_EQ(dpmi_host(a, sizeof outside), outside);
    EXPECT_EQ(dpmi_host(a + 10, 5), outside + 10);
    EXPECT_EQ(dpmi_host(b, heap.size()), heap.data());
    // A range must lie wholly inside one window: one byte past the 300-byte array, or two bytes
    // from offset 99 of the 100-byte buffer, gives null.
    EXPECT_EQ(dpmi_host(a, sizeof outside + 1), nullptr) << "past the window";
    EXPECT_EQ(dpmi_host(b + 99, 2), nullptr);
    // 10FFE0h is FFFF:FFF0; 20h bytes from there must fit and 21h must not, so the real-mode space
    // ends at 110000h.
    EXPECT_EQ(dpmi_host(0x10FFE0, 0x20), dpmi_real_ptr(0xFFFF, 0xFFF0));
    EXPECT_EQ(dpmi_host(0x10FFE0, 0x21), nullptr) << "past the real-mode address space";
}

TEST(DpmiRealModeCall, RejectsBadSelectorAddressAndStackCopy) {
    drv::start("none", drv::private_network());
    static dpmi_rm_regs rm;
    struct row {
        uint16_t es;
        uint32_t edi;
        uint32_t ecx;
        uint16_t error;
    };
    // The rows try, in turn, a null ES selector, a linear address with nothing mapped, a call
    // structure starting 10 bytes below the end of the real-mode space, and a nonzero count of
    // stack words to copy; each must fail with its own error code.
    const row rows[] = {
        {0x0000, dpmi_linear(&rm, sizeof rm), 0, DPMIERR_INVALID_SELECTOR},
        {dpmi_get_ds(), 0x7FFFFFF0u, 0, DPMIERR_INVALID_LINEAR_ADDRESS},
        {dpmi_get_ds(), DPMI_REAL_SPACE - 10, 0, DPMIERR_INVALID_LINEAR_ADDRESS},
        {dpmi_get_ds(), dpmi_linear(&rm, sizeof rm), 2, DPMIERR_INVALID_VALUE},
    };
    for (const row& c : rows) {
        dpmi_sregs s{};
        s.es = c.es;
        // CS and SS get marker values so that the checks below show the host left them alone on
        // failure.
        s.cs = 0x1234;
        s.ss = 0x5678;
        // AX holds the function, BL the interrupt number, CX the stack-word count and ES:EDI the
        // call structure.
        dpmi_regs r = call31({DPMI_SIMULATE_RM_INT, 0x7A, c.ecx, 0, 0, c.edi, 0}, &s);
        EXPECT_TRUE(r.cflags & DPMI_CARRY) << c.error;
        EXPECT_EQ(r.eax & 0xFFFF, c.error);
        EXPECT_EQ(s.cs, 0x1234) << "cs and ss are not written";
        EXPECT_EQ(s.ss, 0x5678);
    }
    // Function 0400h is not provided by this host, which must still answer with carry and an error
    // code rather than ignore the call.
    dpmi_regs r = call31({0x0400, 0, 0, 0, 0, 0, 0});
    EXPECT_TRUE(r.cflags & DPMI_CARRY);
    EXPECT_EQ(r.eax & 0xFFFF, DPMIERR_UNSUPPORTED_FUNCTION);
}

TEST(DpmiRealModeCall, CallStructureInConventionalMemoryIsReadAndWrittenBack) {
    drv::start("ipx", drv::private_network());
    uint16_t seg = drv::alloc_segment(64);
    ASSERT_NE(seg, 0);
    dpmi_rm_regs rm{};
    rm.eax = 0x7A00;
    // EBP gets a marker value the interrupt handler has no reason to set, to show that untouched
    // registers are copied back unchanged.
    rm.ebp = 0xCAFEBABE;
    std::memcpy(dpmi_real_ptr(seg, 4), &rm, sizeof rm);
    dpmi_regs r{};
    dpmi_sregs s{};
    r.eax = DPMI_SIMULATE_RM_INT;
    r.ebx = DPMI_INT_MULTIPLEX;
    // ES is the flat data selector and EDI the structure's real-mode linear address seg * 16 + 4,
    // so the host finds it inside conventional memory without a window.
    r.edi = drv::linear(seg, 4);
    s.es = dpmi_get_ds();
    dpmi_int31(&r, &s);
    ASSERT_FALSE(r.cflags & DPMI_CARRY);
    // The host writes the results back into the same conventional-memory structure, so they are
    // read from there and not from rm.
    std::memcpy(&rm, dpmi_real_ptr(seg, 4), sizeof rm);
    EXPECT_EQ(rm.eax & 0xFF, 0xFFu) << "IPX answers the installation check";
    EXPECT_EQ(rm.ebp, 0xCAFEBABEu) << "registers the driver does not set come back as they went";
}

// AL from the multiplex call that asks for IPX: FFh when the driver is there.
unsigned ipx_installed_answer() {
    // AX = 7A00h on the multiplex interrupt; drv::real_int passes the call structure through a
    // window over its static block.
    dpmi_rm_regs rm{};
    rm.eax = 0x7A00;
    return drv::real_int(DPMI_INT_MULTIPLEX, rm).eax & 0xFF;
}

// The completion code of an invalid NetBIOS command: NB_PENDING still when no driver
// touched the NCB.
uint8_t invalid_ncb_completion() {
    // Each call takes a fresh 5-paragraph DOS block; the 64-byte NCB is cleared, gets the invalid
    // command in byte 0, and its completion byte 49 is preset to NB_PENDING so an untouched NCB
    // can be told apart; ES:BX points at it, BX being zero.
    uint16_t seg = drv::alloc_segment(64);
    uint8_t* ncb = dpmi_real_ptr(seg, 0);
    std::memset(ncb, 0, 64);
    ncb[0] = NB_INVALID_COMMAND;
    ncb[49] = NB_PENDING;
    dpmi_rm_regs rm{};
    rm.es = seg;
    rm.eax = 0x0100;
    drv::real_int(DPMI_INT_NETBIOS, rm);
    // The completion byte is read through dpmi_peek, as the tests read every byte a driver fills
    // in.
    return dpmi_peek(ncb + 49);
}

// Which drivers answer under each DOS_DRIVERS value.
TEST(DpmiDrivers, SettingSelectsTheDriversThatAnswer) {
    struct row {
        const char* drivers;
        bool ipx, netbios;
    };
    // An empty setting loads both drivers, and names match without regard to case and may be
    // separated by a space instead of a comma.
    const row rows[] = {{"ipx,netbios", true, true}, {"ipx", true, false}, {"netbios", false, true},
                        {"none", false, false},      {"", true, true},     {"NetBIOS ipx", true, true}};
    for (const row& c : rows) {
        drv::start(c.drivers, drv::private_network());
        EXPECT_EQ(ipx_installed_answer() == 0xFF, c.ipx) << c.drivers;
        const uint8_t completion = invalid_ncb_completion();
        // A present NetBIOS driver rejects the invalid command with NB_INVALID_COMMAND_CODE; an
        // absent one leaves the preset pending code.
        EXPECT_EQ(completion == NB_INVALID_COMMAND_CODE, c.netbios) << c.drivers;
        if (!c.netbios) {
            EXPECT_EQ(completion, NB_PENDING) << "no driver, NCB untouched";
        }
    }
    // drv::start sets this variable in the process environment, where it would otherwise remain
    // for later tests.
    unsetenv("DOS_DRIVERS");
}

// A network setting naming nothing usable: both drivers stay silent, as if not loaded,
// so that a program reports "no network" instead of failing half-way.
TEST(DpmiDrivers, UnusableNetworkMeansNoDriverAnswers) {
    drv::start("ipx,netbios", "no-such-interface-xyz");
    // With no usable network, the IPX installation check leaves AL at 0, the NCB keeps its pending
    // code, and neither driver holds a UDP port.
    EXPECT_EQ(ipx_installed_answer(), 0u);
    EXPECT_EQ(invalid_ncb_completion(), NB_PENDING);
    EXPECT_EQ(ipx_station_port(), 0);
    EXPECT_EQ(netbios_station_port(), 0);
    // DOS_NET is removed and the host reset, so the unusable setting does not reach the next
    // test's host.
    unsetenv("DOS_NET");
    dpmi_test_reset();
}

TEST(DpmiLinearMemory, AllocateAndMapPhysicalPages) {
    drv::start("none", drv::private_network());
    // 3 * 4096 + 1 bytes is rounded up to whole pages, so the block has four pages, as the
    // dpmi_host call over 4 * 4096 bytes then shows.
    dpmi_regs r = call31({DPMI_ALLOC_LINEAR_MEMORY, 0, 3 * 4096 + 1, 0, 0, 0, 0});
    ASSERT_FALSE(r.cflags & DPMI_CARRY);
    // The linear address comes back in EBX and the handle in ESI, which the mapping calls below
    // pass back in ESI.
    uint32_t lin = r.ebx, handle = r.esi;
    uint8_t* block = dpmi_host(lin, 4 * 4096);
    ASSERT_NE(block, nullptr);
    block[5] = 42;

    // Map physical B8000h..B9FFFh over the second and third page.
    r = call31({DPMI_MAP_PHYSICAL, 4096, 2, 0xB8000, handle, 0, 0});
    ASSERT_FALSE(r.cflags & DPMI_CARRY);
    // Writing physical B8007h through the real-mode pointer B800:0007 shows up at offset 7 of the
    // block's second page, since that page now maps B8000h.
    dpmi_real_ptr(0xB800, 0)[7] = 99;
    EXPECT_EQ(dpmi_host(lin + 4096 + 7, 1)[0], 99);
    EXPECT_EQ(dpmi_host(lin + 5, 1)[0], 42) << "the first page keeps its own memory";
    // The first page is the block's own memory and the second is mapped elsewhere, so a range
    // crossing offset 4096 cannot be given as one host pointer.
    EXPECT_EQ(dpmi_host(lin + 4000, 200), nullptr) << "range across non-contiguous pages";
    EXPECT_NE(dpmi_host(lin + 4096, 8192), nullptr) << "mapped pages are contiguous";

    // Zero pages, as a size below one page gives, maps nothing and succeeds.
    r = call31({DPMI_MAP_PHYSICAL, 0, 4095 >> 12, 0xA0000, handle, 0, 0});
    EXPECT_FALSE(r.cflags & DPMI_CARRY);

    struct row {
        uint32_t handle, offset, pages, physical;
        uint16_t error;
    };
    // Bad rows: handle 0 and an unknown handle; a page offset of 100 and a physical address of
    // A0010h, neither a multiple of 4096; five pages from offset 0 of a four-page block; and a
    // physical address of 200000h.
    const row bad[] = {{0, 0, 1, 0xA0000, DPMIERR_INVALID_HANDLE},
                       {handle + 7, 0, 1, 0xA0000, DPMIERR_INVALID_HANDLE},
                       {handle, 100, 1, 0xA0000, DPMIERR_INVALID_VALUE},
                       {handle, 0, 1, 0xA0010, DPMIERR_INVALID_VALUE},
                       {handle, 0, 5, 0xA0000, DPMIERR_INVALID_LINEAR_ADDRESS},
                       {handle, 0, 1, 0x200000, DPMIERR_INVALID_VALUE}};
    for (const row& c : bad) {
        r = call31({DPMI_MAP_PHYSICAL, c.offset, c.pages, c.physical, c.handle, 0, 0});
        EXPECT_TRUE(r.cflags & DPMI_CARRY);
        EXPECT_EQ(r.eax & 0xFFFF, c.error) << c.handle << " " << c.offset << " " << c.pages;
    }
    // A size of zero bytes is refused instead of giving an empty block.
    r = call31({DPMI_ALLOC_LINEAR_MEMORY, 0, 0, 0, 0, 0, 0});
    EXPECT_TRUE(r.cflags & DPMI_CARRY);
    EXPECT_EQ(r.eax & 0xFFFF, DPMIERR_INVALID_VALUE);
}

}  // namespace
