// netdemo_peer.cpp -- a station for the netdemo tests: sends crafted blocks to its partner and prints what it gets
#include <cstdio>
#include <cstring>

#include "netlib/vanrel.h"
#include "platform/timer.h"

// Finds 2 stations, then sends the partner (node number with bit 0 inverted): a block
// of type 7, a text block whose wLength claims 1000 bytes over 300 bytes without a zero,
// a text with control characters, and a plain text. Then prints the first text block it
// receives within 20 s ("got: TEXT") and ends with status 0, or 1 when none came.
static void send(WORD wType, WORD wLength, const void* pData, WORD wDSize, WORD wNode) {
    _XFER_BLOCK_HEADER sHeader{};
    sHeader.wType = wType;
    sHeader.wLength = wLength;
    BYTE bData[400];
    std::memcpy(bData, pData, wDSize);
    while (!kroVANRELSendData(reinterpret_cast<PSTR>(&sHeader), sizeof sHeader, bData, wDSize, wNode)) {
    }
}

int main() {
    if (kroVANRELInitSystem(8) != VANREL_OK || !kroVANRELFindNodes(2)) return 1;
    std::printf("\npeer is node %u\n", kroVANRELGetConsoleNode());
    std::fflush(stdout);
    dos_delay(1500);  // the other station has stopped searching (and dropping blocks)
    const WORD wPartner = kroVANRELGetConsoleNode() ^ 1;
    send(7, 16, "SHOULD NOT SHOW", 16, wPartner);
    char szLong[300];
    std::memset(szLong, 'L', sizeof szLong);
    send(0, 1000, szLong, sizeof szLong, wPartner);
    send(0, 14, "\x1b[2Jbell\x07\tend", 14, wPartner);
    send(0, 6, "plain", 6, wPartner);
    const uint32_t dwEnd = timer_ms() + 20000;
    while (timer_ms() - dwEnd >= 0x80000000u) {
        _XFER_BLOCK_HEADER sIn{};
        char szText[129] = {};
        if (kroVANRELGetData(reinterpret_cast<PSTR>(&sIn), sizeof sIn, reinterpret_cast<PSTR>(szText), 128) &&
            sIn.wType == 0) {
            std::printf("got: %s (wLength %u, wNode %u)\n", szText, sIn.wLength, sIn.wNode);
            kroVANRELUnInitSystem();
            return 0;
        }
        dos_delay(1);
    }
    kroVANRELUnInitSystem();
    return 1;
}
