// netlib_fuzz.cpp -- libFuzzer: datagrams from a peer socket, through the IPX driver, into the network library
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/peer_datagrams.h"
#include "netlib/vanrel.h"
#include "platform/ipx_driver.h"
#include "tests/netlib/driver_util.h"

// Input: records of [control][length][bytes]. Each record is one datagram sent over
// loopback from a peer's own socket to the station: bit 0 of control sends the bytes
// as they are, else they are the payload of an IPX packet from the peer's node (bit 1:
// to the broadcast node). Then the station reads what came in, the i-th read in the way
// bits 2-3 of the i-th record pick: a whole block, a block into short buffers, the
// two-step header and block, or the discovery step (announcements added as nodes).
namespace {

using datagrams::record;
using datagrams::parse;
using datagrams::ipx_packet;

// One read in the way `how` picks; false when nothing has come in.
bool read_block(uint8_t how) {
    _XFER_BLOCK_HEADER header;
    std::vector<uint8_t> data(VANREL_MAX_BLOCK);
    BOOL got = FALSE;
    switch (how & 3) {
    case 0: got = kroVANRELGetData(PSTR(&header), sizeof header, PSTR(data.data()), WORD(data.size())); break;
    case 1: {
        // Buffers exactly as long as asked, so that copying past them is caught.
        std::vector<uint8_t> short_header(how >> 2 & 15), short_data(how >> 4);
        got = kroVANRELGetData(PSTR(short_header.data()), WORD(short_header.size()), PSTR(short_data.data()),
                               WORD(short_data.size()));
        return got;
    }
    case 2: {
        PSTR packet = nullptr;
        got = kroVANRELGetHeader(PSTR(&header), sizeof header, &packet);
        if (got) kroVANRELGetBlock(packet, PSTR(data.data()), WORD(data.size()));
        break;
    }
    default: {
        _VANREL_NODE_ADDR node;
        got = kroVANRELGetData(PSTR(&header), sizeof header, PSTR(&node), sizeof node);
        if (got && header.wType == XFER_TYPE_NODE_ANNOUNCE) {
            // Only loopback addresses: the library sends to the nodes it knows.
            _VANREL_NODE_ADDR own;
            kroVANRELGetNetworkAddr(&own);
            std::memcpy(node.sIPX.sInternetAddr.bNode, own.sIPX.sInternetAddr.bNode, 4);
            kroVANRELAddNode(&node);
            kroVANRELSortNodes();
            if (kroVANRELGetConsoleNode() >= kroVANRELGetActiveNodes()) __builtin_trap();
        }
        break;
    }
    }
    return got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string net = drv::private_network();
    drv::start("ipx", net);
    if (kroVANRELInitSystem(8) != VANREL_OK) __builtin_trap();
    while (kroVANRELPostListen()) {
    }
    _VANREL_NODE_ADDR own;
    kroVANRELGetNetworkAddr(&own);
    const uint8_t* station = own.sIPX.sInternetAddr.bNode;
    const uint16_t station_port = drv::get16be(station + 4);
    static const uint8_t broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

    drv::raw_udp peer(net);
    const std::vector<record> records = parse(data, size);
    for (const record& r : records)
        peer.send_to(station_port, r.control & 1 ? r.bytes : ipx_packet(peer, r.control & 2 ? broadcast : station, r.bytes));
    // Every datagram has reached the driver; then the station reads until nothing is left.
    if (!ipx_test_drain()) __builtin_trap();
    for (size_t i = 0; i < 64; ++i)
        if (!read_block(i < records.size() ? uint8_t(records[i].control >> 2) : 0)) break;
    kroVANRELUnInitSystem();
    return 0;
}
