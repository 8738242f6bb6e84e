// peer_datagrams.h -- fuzz input as datagrams a peer sends from its own socket
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/ipx_driver.h"
#include "tests/netlib/driver_util.h"

namespace datagrams {

// One datagram: its control byte (the harness gives it meaning) and its bytes.
struct record {
    uint8_t control;
    std::vector<uint8_t> bytes;
};

// Input as records of [control][length][bytes], length counting threes (up to 765
// bytes, past the largest packet); at most 24 records.
inline std::vector<record> parse(const uint8_t* data, size_t size) {
    std::vector<record> records;
    while (size >= 2 && records.size() < 24) {
        size_t n = data[1] * 3u;
        if (n > size - 2) n = size - 2;
        records.push_back({data[0], std::vector<uint8_t>(data + 2, data + 2 + n)});
        data += 2 + n;
        size -= 2 + n;
    }
    return records;
}

// An IPX packet carrying payload from the peer's node to dest, socket 4545h both ends.
inline std::vector<uint8_t> ipx_packet(const drv::raw_udp& from, const uint8_t dest[6],
                                       const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> p(IPX_HEADER_SIZE, 0);
    p.insert(p.end(), payload.begin(), payload.end());
    drv::put16be(p.data(), 0xFFFF);
    drv::put16be(p.data() + 2, uint16_t(p.size()));
    p[5] = 4;
    std::memcpy(p.data() + 10, dest, 6);
    p[16] = p[17] = 0x45;
    from.node(p.data() + 22);
    p[28] = p[29] = 0x45;
    return p;
}

}  // namespace datagrams
