// vanrel.cpp -- the facade: transport selection, function table, discovery, two-step receive
#include "netlib/vanrel.h"

#include <bit>
#include <cstring>
#include <ctime>

#include "platform/console.h"
#include "platform/dpmi.h"
#include "platform/keyboard.h"
#include "platform/timer.h"

static_assert(std::endian::native == std::endian::little,
              "block headers are little-endian on the wire and copied as they are");

static _VANREL_NODE_ADDR sNetworkAddr;
static WORD wVANRELType;

// The one table of function pointers: bound at initialisation to one transport.
static BOOL (*pfnVANRELUnInitSystem)();
static BOOL (*pfnVANRELPostListen)();
static BOOL (*pfnVANRELGetHeader)(PSTR, WORD, PSTR*);
static void (*pfnVANRELSortNodes)();
static WORD (*pfnVANRELGetActiveNodes)();
static BOOL (*pfnVANRELGetData)(PSTR, WORD, PSTR, WORD);
static BOOL (*pfnVANRELSendData)(PSTR, WORD, PSTR, WORD, WORD);
static WORD (*pfnVANRELAddNode)(_VANREL_NODE_ADDR*);
static WORD (*pfnVANRELGetConsoleNode)();
static BOOL (*pfnVANRELGetNetworkAddr)(_VANREL_NODE_ADDR*);
static BOOL (*pfnVANRELSentBy)(const _VANREL_NODE_ADDR*);

// Room behind the header of the block kroVANRELGetHeader lent last, so that
// kroVANRELGetBlock never reads past the slot's payload.
static WORD wLentDataRoom;

static void bind_ipx() {
    pfnVANRELUnInitSystem = kroIPXUnInitSystem;
    pfnVANRELPostListen = kroIPXPostListen;
    pfnVANRELGetHeader = kroIPXGetHeader;
    pfnVANRELSortNodes = kroIPXSortNodes;
    pfnVANRELGetActiveNodes = kroIPXGetActiveNodes;
    pfnVANRELGetData = kroIPXGetData;
    pfnVANRELSendData = kroIPXSendData;
    pfnVANRELAddNode = kroIPXAddNode;
    pfnVANRELGetConsoleNode = kroIPXGetConsoleNode;
    pfnVANRELGetNetworkAddr = kroIPXGetNetworkAddr;
    pfnVANRELSentBy = kroIPXSentBy;
}

static void bind_netbios() {
    pfnVANRELUnInitSystem = kroNETBIOSUnInitSystem;
    pfnVANRELPostListen = kroNETBIOSPostListen;
    pfnVANRELGetHeader = kroNETBIOSGetHeader;
    pfnVANRELSortNodes = kroNETBIOSSortNodes;
    pfnVANRELGetActiveNodes = kroNETBIOSGetActiveNodes;
    pfnVANRELGetData = kroNETBIOSGetData;
    pfnVANRELSendData = kroNETBIOSSendData;
    pfnVANRELAddNode = kroNETBIOSAddNode;
    pfnVANRELGetConsoleNode = kroNETBIOSGetConsoleNode;
    pfnVANRELGetNetworkAddr = kroNETBIOSGetNetworkAddr;
    pfnVANRELSentBy = kroNETBIOSSentBy;
}

static BOOL init_result(BOOL r) {
    if (r == 1) return VANREL_NO_REAL_MEMORY;
    if (r == 3) return VANREL_NO_ADDRESS;
    return VANREL_NO_NETWORK;
}

static void unbind() {
    wVANRELType = 0;
    pfnVANRELUnInitSystem = nullptr;
    pfnVANRELPostListen = nullptr;
    pfnVANRELGetHeader = nullptr;
    pfnVANRELSortNodes = nullptr;
    pfnVANRELGetActiveNodes = nullptr;
    pfnVANRELGetData = nullptr;
    pfnVANRELSendData = nullptr;
    pfnVANRELAddNode = nullptr;
    pfnVANRELGetConsoleNode = nullptr;
    pfnVANRELGetNetworkAddr = nullptr;
    pfnVANRELSentBy = nullptr;
}

BOOL kroVANRELInitSystem(WORD wNodes) {
    unbind();  // a failed start leaves no transport behind
    BOOL r = kroIPXInitSystem(wNodes, VANREL_IPX_SOCKET);
    if (r == IPX_READY) {
        wVANRELType = VANREL_IPX;
        bind_ipx();
        kroVANRELGetNetworkAddr(&sNetworkAddr);
        return VANREL_OK;
    }
    // An IPX network that is present but cannot be started is reported, not bypassed.
    if (r == IPX_NO_REAL_MEMORY || r == IPX_NO_SOCKET) return init_result(r);

    r = kroNETBIOSInitSystem(wNodes);
    if (r == NETBIOS_READY) {
        wVANRELType = VANREL_NETBIOS;
        bind_netbios();
        kroVANRELGetNetworkAddr(&sNetworkAddr);
        return VANREL_OK;
    }
    return init_result(r);
}

// Before a transport is bound every operation answers as if nothing were there.
BOOL kroVANRELUnInitSystem() { return pfnVANRELUnInitSystem ? pfnVANRELUnInitSystem() : TRUE; }

BOOL kroVANRELSendData(PSTR pHeader, WORD wHSize, PSTR pData, WORD wDSize, WORD wNode) {
    return pfnVANRELSendData ? pfnVANRELSendData(pHeader, wHSize, pData, wDSize, wNode) : FALSE;
}

BOOL kroVANRELGetData(PSTR pHeader, WORD wHSize, PSTR pData, WORD wDSize) {
    return pfnVANRELGetData ? pfnVANRELGetData(pHeader, wHSize, pData, wDSize) : FALSE;
}

BOOL kroVANRELGetHeader(PSTR pHeader, WORD wHSize, PSTR* pPacket) {
    if (!pfnVANRELGetHeader || !pfnVANRELGetHeader(pHeader, wHSize, pPacket)) return FALSE;
    wLentDataRoom = wHSize < VANREL_MAX_BLOCK ? VANREL_MAX_BLOCK - wHSize : 0;
    return TRUE;
}

void kroVANRELGetBlock(PSTR pPacket, PSTR pData, WORD wDSize) {
    const WORD wCount = wDSize < wLentDataRoom ? wDSize : wLentDataRoom;
    if (wCount > 0) std::memcpy(pData, pPacket, wCount);
    kroVANRELPostListen();
}

BOOL kroVANRELPostListen() { return pfnVANRELPostListen ? pfnVANRELPostListen() : FALSE; }
WORD kroVANRELGetActiveNodes() { return pfnVANRELGetActiveNodes ? pfnVANRELGetActiveNodes() : 0; }
WORD kroVANRELGetConsoleNode() { return pfnVANRELGetConsoleNode ? pfnVANRELGetConsoleNode() : 0; }

WORD kroVANRELAddNode(_VANREL_NODE_ADDR* sNode) {
    return pfnVANRELAddNode ? pfnVANRELAddNode(sNode) : NODE_TABLE_FULL;
}

void kroVANRELSortNodes() {
    if (pfnVANRELSortNodes) pfnVANRELSortNodes();
}

BOOL kroVANRELGetNetworkAddr(_VANREL_NODE_ADDR* sNode) {
    if (!pfnVANRELGetNetworkAddr) {
        std::memset(sNode, 0, sizeof(*sNode));
        return FALSE;
    }
    return pfnVANRELGetNetworkAddr(sNode);
}

BOOL kroVANRELSentBy(const _VANREL_NODE_ADDR* sNode) { return pfnVANRELSentBy ? pfnVANRELSentBy(sNode) : FALSE; }

WORD kroVANRELGetNetworkType() { return wVANRELType; }

// ---- discovery ----

static _XFER_BLOCK_HEADER sBlockHeaderOut;
static _XFER_BLOCK_HEADER sBlockHeaderIn;
static _VANREL_NODE_ADDR sNodeAddr;

// The seconds field of the time of day (UTC).
static WORD clock_second() {
    const std::time_t sTimeOfDay = std::time(nullptr);
    const std::tm* sTime = std::gmtime(&sTimeOfDay);
    return sTime ? static_cast<WORD>(sTime->tm_sec) : 0;
}

static void announce() {
    con_puts(".");
    con_flush();
    kroVANRELSendData(reinterpret_cast<PSTR>(&sBlockHeaderOut), sizeof(sBlockHeaderOut),
                      reinterpret_cast<PSTR>(&sNetworkAddr), sizeof(sNetworkAddr), VANREL_BROADCAST_NODE);
}

BOOL kroVANRELFindNodes(WORD wNodes) {
    while (kroVANRELPostListen()) {
    }
    WORD wExtraSeconds = 2;
    WORD wNodesFound = 1;  // this station, in the table since initialisation
    WORD wLastSecond = 0xFFFFFFFF;
    std::memset(&sBlockHeaderOut, 0, sizeof(sBlockHeaderOut));
    sBlockHeaderOut.wType = XFER_TYPE_NODE_ANNOUNCE;

    while (!kbd_hit() && wNodesFound < wNodes) {
        const WORD wSecond = clock_second();
        if (wSecond != wLastSecond) {
            wLastSecond = wSecond;
            announce();  // a lost announcement is simply repeated a second later
        }
        while (kroVANRELGetData(reinterpret_cast<PSTR>(&sBlockHeaderIn), sizeof(sBlockHeaderIn),
                                reinterpret_cast<PSTR>(&sNodeAddr), sizeof(sNodeAddr))) {
            // A station announces its own address: one naming another is not believed.
            if (sBlockHeaderIn.wType == XFER_TYPE_NODE_ANNOUNCE && kroVANRELSentBy(&sNodeAddr) &&
                kroVANRELAddNode(&sNodeAddr) == NODE_ADDED)
                wNodesFound++;
        }
        dos_delay(1);  // leave the processor to the driver and to other stations
    }

    // Finding more stations than asked for is a success too: they all announced.
    const BOOL bFound = wNodesFound >= wNodes ? TRUE : FALSE;
    if (bFound) {
        // Two more announcements, so that stations still searching can count this one.
        while (wExtraSeconds > 0) {
            const WORD wSecond = clock_second();
            if (wSecond != wLastSecond) {
                wLastSecond = wSecond;
                announce();
                wExtraSeconds--;
            }
            dos_delay(1);
        }
    }
    kroVANRELSortNodes();
    return bFound;
}

// ---- conventional memory ----

BOOL kroVANRELAllocateRealMem(WORD wSize, PSTR* pPtr, WORD* wSegment) {
    _KRO_REGS regs{};
    _KRO_SREGS sregs{};
    // Always one paragraph more than the whole paragraphs in wSize.
    const WORD wParagraphs = (wSize >> 4) + 1;
    if (wParagraphs > 0xFFFF) return FALSE;  // more than conventional memory can hold
    regs.w.ax = KRO_DPMI_ALLOC_DOS;
    regs.w.bx = static_cast<USHORT>(wParagraphs);
    if (kroINT386x(KRO_DPMI_INT, &regs, &regs, &sregs) & KRO_CARRY) return FALSE;
    *wSegment = regs.w.ax;
    *pPtr = dpmi_real_ptr(static_cast<USHORT>(*wSegment), 0);
    return TRUE;
}
