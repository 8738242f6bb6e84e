// netlib_bridge_test.cpp -- the library's bridge: DOS memory in paragraphs, interrupt 31h, linear memory
#include <gtest/gtest.h>

#include "driver_util.h"
#include "netlib/netasm.h"
#include "netlib/vanrel.h"

namespace {

// Each case traces the request as size/16 whole paragraphs plus one: 14160 gives 885+1 = 886,
// 13824 gives 864+1 = 865, 16 gives 1+1 = 2, 15 and 0 give 0+1 = 1, and 17 gives 1+1 = 2. The drop
// in free paragraphs must equal that count.
TEST(RealMemory, AsksForOneParagraphMoreThanTheWholeParagraphsOfTheSize) {
    struct Case {
        WORD size;
        unsigned paragraphs;
    };
    const Case cases[] = {{14160, 886}, {13824, 865}, {16, 2}, {15, 1}, {0, 1}, {17, 2}};
    // No transport is started, so only the DOS memory service is exercised.
    drv::start("none", drv::private_network());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const unsigned before = dpmi_free_paragraphs();
        PSTR p = nullptr;
        WORD segment = 0;
        ASSERT_TRUE(kroVANRELAllocateRealMem(c.size, &p, &segment));
        EXPECT_EQ(before - dpmi_free_paragraphs(), c.paragraphs);
        // The host address is the emulated memory's base plus segment x 16.
        EXPECT_EQ(p, dpmi_real_ptr(0, 0) + segment * 16);
        // The pointer must be the same whether the segment is turned into an address by hand or by
        // dpmi_real_ptr.
        EXPECT_EQ(p, dpmi_real_ptr(static_cast<uint16_t>(segment), 0));
        EXPECT_NE(segment, 0u);
    }
}

// The sentinels 0x1234 and 0xABCD would show any write to the outputs by a refused request.
TEST(RealMemory, RefusalLeavesTheOutputsAsTheyWere) {
    drv::start("none", drv::private_network(), "20");  // 20 KB: 1280 paragraphs
    PSTR p = reinterpret_cast<PSTR>(0x1234);
    WORD segment = 0xABCD;
    ASSERT_TRUE(kroVANRELAllocateRealMem(14160, &p, &segment));  // 886 paragraphs
    PSTR kept = reinterpret_cast<PSTR>(0x1234);
    WORD kept_segment = 0xABCD;
    // The first 886 paragraphs leave at most 394 of the 1280, so a second request for 886 must
    // fail.
    EXPECT_FALSE(kroVANRELAllocateRealMem(14160, &kept, &kept_segment));
    EXPECT_EQ(kept, reinterpret_cast<PSTR>(0x1234));
    EXPECT_EQ(kept_segment, 0xABCDu);
    // A size beyond what 16 bits of paragraphs can hold is refused, not wrapped.
    EXPECT_FALSE(kroVANRELAllocateRealMem(0x100000, &kept, &kept_segment));
    // 0x100000 / 16 = 0x10000 paragraphs, one more than 16 bits hold.
    EXPECT_EQ(kept_segment, 0xABCDu);
}

// The sentinel in cflags and the cs and ss values check that carry is reported only through the
// return value, and that none of these fields is written back.
TEST(Int386x, ReturnsRegistersAndLeavesCflagsCsAndSsAlone) {
    drv::start("none", drv::private_network());
    _KRO_REGS regs{};
    _KRO_SREGS sregs{};
    regs.x.cflags = 0x5A5A5A5A;
    sregs.cs = 0x1111;
    sregs.ss = 0x2222;
    regs.w.ax = KRO_DPMI_ALLOC_DOS;
    regs.w.bx = 2;
    const DWORD flags = kroINT386x(KRO_DPMI_INT, &regs, &regs, &sregs);
    EXPECT_EQ(flags & KRO_CARRY, 0u);
    EXPECT_NE(regs.w.ax, 0u);  // the segment
    EXPECT_EQ(regs.x.cflags, 0x5A5A5A5Au);
    EXPECT_EQ(sregs.cs, 0x1111);
    EXPECT_EQ(sregs.ss, 0x2222);

    // A refused request shows in the returned flags; the block still keeps its cflags.
    regs.w.ax = KRO_DPMI_ALLOC_DOS;
    // 0xFFFF paragraphs is more than the conventional memory started here offers, so carry must be
    // set.
    regs.w.bx = 0xFFFF;
    EXPECT_NE(kroINT386x(KRO_DPMI_INT, &regs, &regs, &sregs) & KRO_CARRY, 0u);
    EXPECT_EQ(regs.w.ax, 8u);  // DOS: insufficient memory
    EXPECT_EQ(regs.x.cflags, 0x5A5A5A5Au);

    // Only interrupt 31h is served: any other number changes nothing.
    regs.w.ax = KRO_DPMI_ALLOC_DOS;
    regs.w.bx = 2;
    // Free paragraphs are sampled so that an allocation served through 21h would show as a drop.
    const unsigned before = dpmi_free_paragraphs();
    kroINT386x(0x21, &regs, &regs, &sregs);
    EXPECT_EQ(regs.w.ax, KRO_DPMI_ALLOC_DOS);
    EXPECT_EQ(dpmi_free_paragraphs(), before);
}

TEST(Int386x, SelectorsAreSignExtendedSixteenBitValues) {
    // A selector with its top bit set comes back negative: 0x8000 passes through SHORT and widens
    // to -32768.
    EXPECT_EQ(kroGetDS(), static_cast<LONG>(static_cast<SHORT>(dpmi_get_ds())));
    EXPECT_EQ(kroGetCS(), static_cast<LONG>(static_cast<SHORT>(dpmi_get_cs())));
}

TEST(LinearMemory, MapsWholePagesOnlyAndReportsErrorsAsNegativeCodes) {
    drv::start("none", drv::private_network());
    struct Case {
        DWORD size;
        int pages_mapped;
    };
    // Only whole 4 KB pages are mapped: 4095 maps none, 4096 maps one, 8192 maps two, and 12287
    // also maps two because 12287/4096 leaves a part page.
    const Case cases[] = {{4095, 0}, {4096, 1}, {8192, 2}, {12287, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        DWORD linear = 0, handle = 0;
        // A fresh three-page linear block for each case means that pages mapped by an earlier case
        // cannot count.
        ASSERT_EQ(kroAllocateLinearMem(3 * 4096, &linear, &handle), 0);
        const DWORD physical = 0x10000;
        ASSERT_EQ(kroMapPhysicalToLinear(handle, physical, c.size), 0);
        for (int page = 0; page < 3; page++) {
            // Physical 0x10000 is real-mode segment 0x1000, and each 4096-byte page moves 0x100
            // paragraphs, so page n must land on segment 0x1000 + n*0x100.
            const bool mapped = dpmi_host(linear + page * 4096, 1) == dpmi_real_ptr(0x1000 + page * 0x100, 0);
            EXPECT_EQ(mapped, page < c.pages_mapped) << "page " << page;
        }
    }
    // The sentinels show that a refused zero-size allocation writes neither output, while the
    // error word comes back sign-extended as a negative LONG.
    DWORD linear = 0xDEAD, handle = 0xBEEF;
    EXPECT_EQ(kroAllocateLinearMem(0, &linear, &handle), static_cast<LONG>(static_cast<SHORT>(0x8021)));
    EXPECT_EQ(linear, 0xDEADu);
    EXPECT_EQ(handle, 0xBEEFu);
    // Handle 999 was never allocated, so the mapping is refused with its own code, also
    // sign-extended.
    EXPECT_EQ(kroMapPhysicalToLinear(999, 0, 4096), static_cast<LONG>(static_cast<SHORT>(0x8023)));
}

}  // namespace
