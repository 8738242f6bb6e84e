// netbios_receive_fuzz.cpp -- libFuzzer: datagrams into a NetBIOS station with receives posted
#include <cstdlib>
#include <cstring>

#include "tests/netlib/driver_util.h"
#include "platform/dpmi.h"
#include "platform/netbios_driver.h"

namespace {

uint16_t seg;
uint8_t number;

uint8_t* ncb(unsigned i) { return dpmi_real_ptr(seg, uint16_t(i * 64)); }

void issue(unsigned i) {
    dpmi_rm_regs rm{};
    rm.eax = 0x0100;
    rm.es = seg;
    rm.ebx = i * 64;
    drv::real_int(DPMI_INT_NETBIOS, rm);
}

// Receive i: datagram or broadcast, buffers of i * 50 bytes (0 to 450), behind the NCBs.
void post(unsigned i) {
    uint8_t* n = ncb(i);
    std::memset(n, 0, 64);
    n[0] = uint8_t((i % 2 ? NB_RECEIVE_BROADCAST : NB_RECEIVE_DATAGRAM) | NB_NO_WAIT);
    n[3] = i % 4 == 0 ? 0xFF : number;
    uint16_t off = uint16_t(1024 + i * 512), len = uint16_t(i * 50);
    n[4] = uint8_t(off);
    n[5] = uint8_t(off >> 8);
    n[6] = uint8_t(seg);
    n[7] = uint8_t(seg >> 8);
    n[8] = uint8_t(len);
    n[9] = uint8_t(len >> 8);
    issue(i);
}

void start() {
    drv::start("netbios", "127.0.232.1");
    seg = drv::alloc_segment(16384);
    uint8_t* add = ncb(15);
    std::memset(add, 0, 64);
    add[0] = NB_ADD_NAME;  // the wait form: returns once the name is claimed
    std::memcpy(add + 26, "FUZZ            ", 16);
    issue(15);
    number = add[3];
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
    // Odd nonces get the magic and this station's name, to reach delivery.
    if (size >= 40 && (buf[7] & 1)) {
        buf[0] = 'N';
        buf[1] = 'B';
        buf[3] = 0;
        std::memcpy(buf + 8, "FUZZ            ", 16);
    }
    netbios_test_receive(buf, size, 0x7F00E801, 19300);
    for (unsigned i = 0; i < 10; ++i)
        if (dpmi_peek(ncb(i) + 49) != NB_PENDING) post(i);
    return 0;
}
