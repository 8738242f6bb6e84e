// ipx_receive_fuzz.cpp -- libFuzzer: datagrams into an IPX station with posted listens
#include <cstdlib>
#include <cstring>

#include "tests/netlib/driver_util.h"
#include "platform/dpmi.h"
#include "platform/ipx_driver.h"

namespace {

uint16_t seg;
uint8_t node[6];

uint8_t* ecb(unsigned i) { return dpmi_real_ptr(seg, uint16_t(i * 128)); }

void ipx(uint16_t function, uint16_t offset, uint16_t dx = 0) {
    dpmi_rm_regs rm{};
    rm.ebx = function;
    rm.es = seg;
    rm.esi = offset;
    rm.eax = 0xFF;
    rm.edx = dx;
    drv::real_int(DPMI_INT_IPX, rm);
}

// Listen i: two fragments of 30 and i * 7 bytes (0 to 63), so that packets overflow.
void post(unsigned i) {
    uint8_t* e = ecb(i);
    std::memset(e, 0, 48);
    e[10] = 0x45;
    e[11] = 0x45;
    e[34] = 2;
    uint16_t off = uint16_t(i * 128 + 48), len = uint16_t(i * 7);
    uint8_t frags[12] = {uint8_t(off), uint8_t(off >> 8), uint8_t(seg), uint8_t(seg >> 8), 30, 0,
                         uint8_t(off + 30), uint8_t((off + 30) >> 8), uint8_t(seg), uint8_t(seg >> 8),
                         uint8_t(len), uint8_t(len >> 8)};
    std::memcpy(e + 36, frags, sizeof frags);
    ipx(IPX_LISTEN_FOR_PACKET, uint16_t(i * 128));
}

void start() {
    drv::start("ipx", "127.0.231.1");
    seg = drv::alloc_segment(2048);
    ipx(IPX_OPEN_SOCKET, 0, 0x4545);
    ipx(IPX_GET_INTERNETWORK_ADDRESS, 2000);
    std::memcpy(node, dpmi_real_ptr(seg, 2004), 6);
    for (unsigned i = 0; i < 10; ++i) post(i);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool started = false;
    if (!started) start();
    started = true;
    uint8_t buf[1024];
    if (size > sizeof buf) size = sizeof buf;
    std::memcpy(buf, data, size);
    // Even transport-control bytes get a consistent length and this node as
    // destination, so the fuzzer reaches delivery as well as the checks before it.
    if (size >= 30 && !(buf[4] & 1)) {
        buf[2] = uint8_t(size >> 8);
        buf[3] = uint8_t(size);
        std::memcpy(buf + 10, node, 6);
    }
    uint32_t ip = 0;
    uint16_t port = 0;
    if (size >= 28) {
        ip = uint32_t(buf[22]) << 24 | uint32_t(buf[23]) << 16 | uint32_t(buf[24]) << 8 | buf[25];
        port = uint16_t(buf[26] << 8 | buf[27]);
    }
    ipx_test_receive(buf, size, ip, port);
    for (unsigned i = 0; i < 10; ++i)
        if (dpmi_peek(ecb(i) + 8) == IPX_INUSE_FREE) post(i);
    return 0;
}
