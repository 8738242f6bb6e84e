// ipx.cpp -- the IPX transport: socket, node table, send and listen pools in conventional memory
#include "netlib/ipx.h"

#include <cstring>

#include "netlib/nodes.h"
#include "netlib/vanrel.h"
#include "platform/dpmi.h"

// Real-mode interrupts and request numbers of the IPX driver.
static constexpr BYTE INT_MULTIPLEX = 0x2F;
static constexpr BYTE INT_IPX = 0x7A;
static constexpr LONG IPX_INSTALL_CHECK = 0x7A00;
static constexpr BYTE IPX_INSTALLED = 0xFF;
static constexpr LONG REQ_OPEN_SOCKET = 0x00;
static constexpr LONG REQ_CLOSE_SOCKET = 0x01;
static constexpr LONG REQ_GET_LOCAL_TARGET = 0x02;
static constexpr LONG REQ_SEND_PACKET = 0x03;
static constexpr LONG REQ_LISTEN_FOR_PACKET = 0x04;
static constexpr LONG REQ_GET_INTERNETWORK_ADDRESS = 0x09;
static constexpr LONG REQ_RELINQUISH_CONTROL = 0x0A;
static constexpr LONG SOCKET_LONG_LIVED = 0xFF;  // open until closed explicitly

static _IPX_LOCAL_TARGET sNodes[IPX_NODE_ENTRIES];
static _IPX_ELEMENT pListenElements[IPX_MAX_ELEMENTS];
static _IPX_ELEMENT pSendElements[IPX_MAX_ELEMENTS];
static _VANREL_NODE_ADDR sVanrelAddr;
static _IPX_LOCAL_TARGET sNetworkAddr;
static WORD wMaxNodes;
static WORD wActiveNodes;
static PSTR pListenPacket, pSendPacket;
static PSTR pListenPacketPtr, pSendPacketPtr;
static _RMI_REGS sRMIRegs;
static WORD wSendSequence;
static WORD wConsoleNode;
static WORD wListenSegment, wSendSegment;
static USHORT wIPXSocket;
static USHORT wECBOffset;
// The element whose block kroIPXGetHeader lent last (-1: none). Only that element is
// left free for the caller's kroVANRELGetBlock or kroIPXPostListen to post again.
static int iLentElement = -1;
// The source network and node in the IPX header of the block taken last.
static _IPX_INTERNET_ADDR sLastSource;

static const BYTE kBroadcastNode[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

static BYTE* node_table() { return reinterpret_cast<BYTE*>(sNodes); }

static void clear_regs() { std::memset(&sRMIRegs, 0, sizeof(sRMIRegs)); }

static void ipx_request(LONG function) {
    sRMIRegs.EBX = function;
    kroRealModeInterrupt(INT_IPX, &sRMIRegs);
}

static BYTE result_al() { return static_cast<BYTE>(sRMIRegs.EAX & 0xFF); }

// The in-use byte of a slot's ECB, read from memory each time: the driver clears it.
static bool ecb_finished(const _IPX_ECB* pECB) { return dpmi_peek(&pECB->bInUse) == 0; }

static void set_real_fragment(_IPX_ECB* pECB, int i, WORD wSegment, WORD wOffset) {
    pECB->sPacket[i].sRealPacket.wSegment = static_cast<USHORT>(wSegment);
    pECB->sPacket[i].sRealPacket.wOffset = static_cast<USHORT>(wOffset);
}

// ---- driver requests ----

BOOL kroIPXInstalled() {
    clear_regs();
    sRMIRegs.EAX = IPX_INSTALL_CHECK;
    kroRealModeInterrupt(INT_MULTIPLEX, &sRMIRegs);
    return result_al() == IPX_INSTALLED ? TRUE : FALSE;
}

WORD kroIPXOpenSocket(WORD wSocket) {
    clear_regs();
    sRMIRegs.EAX = SOCKET_LONG_LIVED;
    sRMIRegs.EDX = static_cast<LONG>(wSocket & 0xFFFF);
    ipx_request(REQ_OPEN_SOCKET);
    return result_al();
}

BOOL kroIPXCloseSocket(WORD wSocket) {
    clear_regs();
    sRMIRegs.EDX = static_cast<LONG>(wSocket & 0xFFFF);
    ipx_request(REQ_CLOSE_SOCKET);
    return TRUE;
}

void kroIPXRelinquishControl() {
    clear_regs();
    ipx_request(REQ_RELINQUISH_CONTROL);
}

void kroIPXGetInternetworkAddr(_IPX_INTERNET_ADDR* sInterworkAddr) {
    clear_regs();
    sRMIRegs.ES = static_cast<SHORT>(wListenSegment);
    sRMIRegs.ESI = 0;
    ipx_request(REQ_GET_INTERNETWORK_ADDRESS);
    std::memcpy(sInterworkAddr, pListenPacketPtr, sizeof(*sInterworkAddr));
}

// The request reads network, node and socket at offset 0 of the listen block and
// writes the immediate address at offset 10, which is bImmediate of the record.
void kroIPXGetLocalTarget(_IPX_LOCAL_TARGET* sTarget) {
    std::memcpy(pListenPacketPtr, sTarget, sizeof(*sTarget));
    clear_regs();
    sRMIRegs.ES = static_cast<SHORT>(wListenSegment);
    sRMIRegs.ESI = 0;
    sRMIRegs.EDI = 0x0A;
    ipx_request(REQ_GET_LOCAL_TARGET);
    std::memcpy(sTarget, pListenPacketPtr, sizeof(*sTarget));
}

// Points the ECB in the slot at wECBOffset to its header and payload in DOS memory,
// and hands it to the driver.
static void submit_slot(_IPX_ECB* pSlotECB, WORD wSegment, LONG lRequest) {
    set_real_fragment(pSlotECB, 0, wSegment, wECBOffset + IPX_HEADER_OFFSET);
    set_real_fragment(pSlotECB, 1, wSegment, wECBOffset + IPX_PAYLOAD_OFFSET);
    clear_regs();
    sRMIRegs.ES = static_cast<SHORT>(wSegment);
    sRMIRegs.ESI = wECBOffset;
    ipx_request(lRequest);
}

void kroIPXListenForPacket(_IPX_ECB* sECB, _IPX_ECB** pPacket) {
    auto* pSlotECB = reinterpret_cast<_IPX_ECB*>(pListenPacket);
    *pPacket = pSlotECB;
    std::memcpy(pSlotECB, sECB, sizeof(_IPX_ECB));
    std::memset(pListenPacket + IPX_HEADER_OFFSET, 0, sizeof(_IPX_HEADER));
    submit_slot(pSlotECB, wListenSegment, REQ_LISTEN_FOR_PACKET);
}

// The template's fragments are host objects; their addresses are kept in the
// element that owns the slot at wECBOffset.
void kroIPXSendPacket(_IPX_ECB* sECB, _IPX_ECB** pPacket, PSTR pHeader, WORD wSize) {
    const _IPX_ELEMENT& element = pSendElements[wECBOffset / IPX_SLOT_SIZE];
    auto* pSlotECB = reinterpret_cast<_IPX_ECB*>(pSendPacket);
    *pPacket = pSlotECB;
    std::memcpy(pSlotECB, sECB, sizeof(_IPX_ECB));
    std::memcpy(pSendPacket + IPX_HEADER_OFFSET, element.pFragment[0],
                sECB->sPacket[0].sPacket.wLength);
    const USHORT wDataLength = sECB->sPacket[1].sPacket.wLength;
    if (pHeader) {
        std::memcpy(pSendPacket + IPX_PAYLOAD_OFFSET, pHeader, wSize);
        if (wDataLength > 0)
            std::memcpy(pSendPacket + IPX_PAYLOAD_OFFSET + wSize, element.pFragment[1], wDataLength);
        pSlotECB->sPacket[1].sRealPacket.wLength = static_cast<USHORT>(wDataLength + wSize);
    } else if (wDataLength > 0) {
        std::memcpy(pSendPacket + IPX_PAYLOAD_OFFSET, element.pFragment[1], wDataLength);
    }
    submit_slot(pSlotECB, wSendSegment, REQ_SEND_PACKET);
}

// ---- life cycle ----

BOOL kroIPXInitSystem(WORD wNodes, WORD wSocket) {
    if (!kroIPXInstalled()) return IPX_NO_DRIVER;
    wActiveNodes = 0;
    wIPXSocket = kroIPXSwapSocket(wSocket);
    if (kroIPXOpenSocket(wIPXSocket) != 0) return IPX_NO_SOCKET;
    if (!kroVANRELAllocateRealMem(IPX_BLOCK_SIZE, &pSendPacketPtr, &wSendSegment) ||
        !kroVANRELAllocateRealMem(IPX_BLOCK_SIZE, &pListenPacketPtr, &wListenSegment)) {
        // A socket left open would make every later start on this station fail.
        kroIPXCloseSocket(wIPXSocket);
        pSendPacketPtr = pListenPacketPtr = nullptr;
        return IPX_NO_REAL_MEMORY;
    }
    pSendPacket = pSendPacketPtr;
    pListenPacket = pListenPacketPtr;

    std::memset(&sNetworkAddr, 0, sizeof(sNetworkAddr));
    kroIPXGetInternetworkAddr(&sNetworkAddr.sInternetAddr);
    kroIPXGetLocalTarget(&sNetworkAddr);
    std::memcpy(&sVanrelAddr, &sNetworkAddr, sizeof(sVanrelAddr));
    kroIPXAddNode(&sVanrelAddr);  // the first record always goes in: node 0
    wConsoleNode = 0;

    wSendSequence = 0;
    // Entry 17 is the broadcast entry, so at most 17 nodes can be known.
    wMaxNodes = wNodes < VANREL_MAX_NODES ? wNodes : VANREL_MAX_NODES;

    for (WORD i = 0; i < IPX_MAX_ELEMENTS; i++) {
        for (_IPX_ELEMENT* pool : {pSendElements, pListenElements}) {
            std::memset(&pool[i], 0, sizeof(pool[i]));
            pool[i].wOffset = static_cast<USHORT>(i * IPX_SLOT_SIZE);
        }
    }
    iLentElement = -1;
    std::memset(&sNodes[IPX_BROADCAST_NODE], 0, sizeof(sNodes[IPX_BROADCAST_NODE]));
    std::memcpy(sNodes[IPX_BROADCAST_NODE].bImmediate, kBroadcastNode, 6);
    std::memcpy(sNodes[IPX_BROADCAST_NODE].sInternetAddr.bNode, kBroadcastNode, 6);
    return IPX_READY;
}

BOOL kroIPXUnInitSystem() {
    kroIPXCloseSocket(wIPXSocket);  // ends the listens still outstanding on it
    return TRUE;
}

// ---- nodes ----

WORD kroIPXGetActiveNodes() { return wActiveNodes; }
WORD kroIPXGetConsoleNode() { return wConsoleNode; }

void kroIPXSortNodes() {
    wConsoleNode = nodes_sort(node_table(), wActiveNodes, reinterpret_cast<const BYTE*>(&sNetworkAddr));
}

BOOL kroIPXGetNetworkAddr(_VANREL_NODE_ADDR* sNode) {
    std::memcpy(sNode, &sNetworkAddr, sizeof(*sNode));
    return TRUE;
}

WORD kroIPXAddNode(_VANREL_NODE_ADDR* sNewNetwork) {
    return nodes_add(node_table(), &wActiveNodes, wMaxNodes, reinterpret_cast<const BYTE*>(sNewNetwork));
}

// ---- listening and receiving ----

static void post_listen_element(WORD i) {
    _IPX_ELEMENT& element = pListenElements[i];
    if (iLentElement == static_cast<int>(i)) iLentElement = -1;
    element.wFlags = IPX_LISTEN_POSTED;
    pListenPacket = pListenPacketPtr + element.wOffset;
    wECBOffset = element.wOffset;

    std::memset(&element.sECB, 0, sizeof(element.sECB));
    element.sECB.wSocket = wIPXSocket;
    element.sECB.wPacketCount = 2;
    element.sECB.sPacket[0].sPacket.wLength = sizeof(_IPX_HEADER);
    element.sECB.sPacket[1].sPacket.wLength = IPX_PAYLOAD_SIZE;
    element.pFragment[0] = reinterpret_cast<PSTR>(&element.sHeader);
    element.pFragment[1] = nullptr;
    std::memcpy(element.sECB.bImmediateAddress, kBroadcastNode, 6);

    kroIPXListenForPacket(&element.sECB, &element.pECB);
    element.pIPXHeader = reinterpret_cast<_IPX_HEADER*>(reinterpret_cast<PSTR>(element.pECB) + IPX_HEADER_OFFSET);
}

BOOL kroIPXPostListen() {
    if (!pListenPacketPtr) return FALSE;
    const int i = free_element(pListenElements, IPX_MAX_ELEMENTS, IPX_ELEMENT_TAKEN);
    if (i < 0) return FALSE;
    post_listen_element(static_cast<WORD>(i));
    return TRUE;
}

// The finished listen whose block carries the lowest sequence number; on equal
// numbers the lower element. -1 when none is finished.
static int choose_block() {
    return lowest_sequence_element(IPX_MAX_ELEMENTS, [](WORD i) -> const BYTE* {
        const _IPX_ELEMENT& element = pListenElements[i];
        if (!element.pECB || !ecb_finished(element.pECB)) return nullptr;
        return reinterpret_cast<const BYTE*>(element.pECB) + IPX_PAYLOAD_OFFSET;
    });
}

// Keeps the sender of the block in element i: the source of its IPX header, which the
// driver has checked against the datagram's own sender.
static void note_source(int i) {
    const auto* pHeader = reinterpret_cast<const _IPX_HEADER*>(reinterpret_cast<const BYTE*>(pListenElements[i].pECB) +
                                                               IPX_HEADER_OFFSET);
    std::memcpy(sLastSource.bNetwork, pHeader->bSourceNetworkNumber, sizeof(sLastSource.bNetwork));
    std::memcpy(sLastSource.bNode, pHeader->bSourceNetworkNode, sizeof(sLastSource.bNode));
}

BOOL kroIPXSentBy(const _VANREL_NODE_ADDR* sNode) {
    return std::memcmp(&sNode->sIPX.sInternetAddr, &sLastSource, sizeof(sLastSource)) == 0 ? TRUE : FALSE;
}

BOOL kroIPXGetData(PSTR pHeader, WORD wHSize, PSTR pData, WORD wDSize) {
    const int i = choose_block();
    if (i < 0) return FALSE;
    note_source(i);
    const PSTR pPayload = reinterpret_cast<PSTR>(pListenElements[i].pECB) + IPX_PAYLOAD_OFFSET;
    payload_copy_out(pPayload, IPX_PAYLOAD_SIZE, pHeader, wHSize, pData, wDSize);
    lend_element(pListenElements, &iLentElement, i, IPX_LISTEN_POSTED);
    post_listen_element(static_cast<WORD>(i));
    return TRUE;
}

BOOL kroIPXGetHeader(PSTR pHeader, WORD wHSize, PSTR* pPacket) {
    const int i = choose_block();
    if (i < 0) return FALSE;
    note_source(i);
    const PSTR pPayload = reinterpret_cast<PSTR>(pListenElements[i].pECB) + IPX_PAYLOAD_OFFSET;
    *pPacket = payload_copy_out(pPayload, IPX_PAYLOAD_SIZE, pHeader, wHSize, nullptr, 0);
    // Not posted again: the data stays where it is.
    lend_element(pListenElements, &iLentElement, i, IPX_LISTEN_POSTED);
    return TRUE;
}

// ---- sending ----

BOOL kroIPXSendData(PSTR pHeader, WORD wHSize, PSTR pData, WORD wDSize, WORD wNode) {
    if (!pSendPacketPtr || !send_fits(pHeader, wHSize, pData, wDSize, IPX_PAYLOAD_SIZE)) return FALSE;
    if (!(wNode < wActiveNodes || wNode == IPX_BROADCAST_NODE)) return FALSE;
    const auto finished = [](const _IPX_ELEMENT& e) { return ecb_finished(e.pECB); };
    const int i = send_element(pSendElements, IPX_MAX_ELEMENTS, IPX_ELEMENT_TAKEN, finished);
    if (i < 0) return FALSE;

    _IPX_ELEMENT& element = pSendElements[i];
    element.wFlags = IPX_SEND_TAKEN;
    pSendPacket = pSendPacketPtr + element.wOffset;
    wECBOffset = element.wOffset;

    const BYTE* bDestNode = sNodes[wNode].sInternetAddr.bNode;
    _IPX_HEADER& header = element.sHeader;
    std::memset(&header, 0, sizeof(header));
    header.wChecksum = 0xFFFF;
    header.bPacketType = IPX_PACKET_TYPE;
    std::memcpy(header.bDestNetworkNumber, sNetworkAddr.sInternetAddr.bNetwork, 4);
    std::memcpy(header.bDestNetworkNode, bDestNode, 6);
    header.wDestNetworkSocket = wIPXSocket;
    std::memcpy(header.bSourceNetworkNumber, sNetworkAddr.sInternetAddr.bNetwork, 4);
    std::memcpy(header.bSourceNetworkNode, sNetworkAddr.sInternetAddr.bNode, 6);
    header.wSourceNetworkSocket = wIPXSocket;

    std::memset(&element.sECB, 0, sizeof(element.sECB));
    element.sECB.wSocket = wIPXSocket;
    element.sECB.wPacketCount = 2;
    element.sECB.sPacket[0].sPacket.wLength = sizeof(_IPX_HEADER);
    element.sECB.sPacket[1].sPacket.wLength = static_cast<USHORT>(wDSize);
    element.pFragment[0] = reinterpret_cast<PSTR>(&header);
    element.pFragment[1] = pData;
    std::memcpy(element.sECB.bImmediateAddress, bDestNode, 6);

    put_le32(pHeader, wSendSequence);
    wSendSequence++;

    kroIPXSendPacket(&element.sECB, &element.pECB, pHeader, wHSize);
    element.pIPXHeader = reinterpret_cast<_IPX_HEADER*>(reinterpret_cast<PSTR>(element.pECB) + IPX_HEADER_OFFSET);
    return TRUE;
}
