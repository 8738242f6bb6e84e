// udp_receive_fuzz.cpp -- libFuzzer: datagrams of any size, oversized ones included, into a UDP station
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/udp_station.h"
#include "tests/netlib/driver_util.h"

// Input: byte 0 = how many datagrams one receive may take (1 to 16); then records of
// [length high][length low][fill]: a datagram of that length (up to 16 KB: well past the
// station's buffer) whose bytes follow from the fill byte. Every datagram must come out
// whole, or cut to the buffer and marked oversized, from the peer that sent it.
namespace {

std::vector<uint8_t> datagram(size_t n, uint8_t fill) {
    std::vector<uint8_t> d(n);
    for (size_t i = 0; i < n; ++i) d[i] = uint8_t(fill + i * 7);
    return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string net = drv::private_network();
    static udp_station station;
    if (station.fd < 0) {
        setenv("DOS_NET", net.c_str(), 1);
        if (!udp_station_open(&station, "FUZZ_UDP_PORT", 23100)) std::abort();
    }
    if (size < 1) return 0;
    const unsigned batch = data[0] % 16 + 1;
    drv::raw_udp peer(net);
    std::vector<std::vector<uint8_t>> sent;
    size_t bytes = 0;  // kept well inside the socket's receive buffer, so that nothing is lost
    for (size_t at = 1; at + 3 <= size && sent.size() < 32 && bytes < 96 * 1024; at += 3) {
        sent.push_back(datagram((size_t(data[at]) << 8 | data[at + 1]) % 16384, data[at + 2]));
        if (!peer.send_to(station.port, sent.back())) std::abort();
        bytes += sent.back().size();
    }
    // Exactly `batch` slots, so that writing past them is caught.
    std::unique_ptr<udp_datagram[]> got(new udp_datagram[batch]);
    size_t taken = 0;
    while (taken < sent.size()) {
        int n = udp_station_receive(&station, got.get(), batch, 1000);
        if (n <= 0 || unsigned(n) > batch) __builtin_trap();  // loopback loses nothing here
        for (int i = 0; i < n; ++i, ++taken) {
            const udp_datagram& d = got[i];
            const std::vector<uint8_t>& want = sent[taken];
            const bool oversized = want.size() > UDP_DATAGRAM_CAP;
            if (d.size != (oversized ? UDP_DATAGRAM_CAP + 1 : want.size())) __builtin_trap();
            if (!want.empty() && std::memcmp(d.data, want.data(), oversized ? UDP_DATAGRAM_CAP : want.size()) != 0)
                __builtin_trap();
            if (d.ip != peer.ip || d.port != peer.port) __builtin_trap();
        }
    }
    return 0;
}
