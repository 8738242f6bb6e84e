// netbios.cpp -- the NetBIOS transport: station name, datagram NCB pools in conventional memory
#include "netlib/netbios.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "netlib/nodes.h"
#include "netlib/vanrel.h"
#include "platform/dpmi.h"
#include "platform/timer.h"

static constexpr BYTE INT_NETBIOS = 0x5C;
static constexpr LONG NETBIOS_REQUEST = 0x0100;
// SEND_TAKEN (9000h) and LISTEN_POSTED (A000h) both contain this 8000h bit, so free_element treats
// a posted or sending element as taken. An element with flags 0 is free.
static constexpr USHORT NETBIOS_ELEMENT_TAKEN = 0x8000;
static constexpr USHORT NETBIOS_SEND_TAKEN = 0x9000;
static constexpr USHORT NETBIOS_LISTEN_POSTED = 0xA000;
// The broadcast record is the last entry of sNodes. It is never counted in wActiveNodes, and
// kroNETBIOSSendData accepts its index separately.
static constexpr WORD NETBIOS_BROADCAST_NODE = 17;
static constexpr WORD NETBIOS_NODE_ENTRIES = 18;
// Name commands finish within a few seconds on any working network (a claim against
// a station that holds the name ends after its own timeout); past this the command is
// cancelled and counts as failed rather than leaving the program waiting for ever.
static constexpr uint32_t NAME_COMMAND_LIMIT_MS = 10000;

static _NETBIOS_LOCAL_TARGET sNodes[NETBIOS_NODE_ENTRIES];
static _NETBIOS_ELEMENT pListenElements[NETBIOS_MAX_ELEMENTS];
static _NETBIOS_ELEMENT pSendElements[NETBIOS_MAX_ELEMENTS];
// A copy of the station name: the first node record, added at start-up.
static _VANREL_NODE_ADDR sVanrelAddr;
// The name that sent the block taken last, as the driver gives it with the datagram.
static _NETBIOS_LOCAL_TARGET sLastCaller;
static _NETBIOS_LOCAL_TARGET sNetworkAddr;
static WORD wMaxNodes;
static WORD wActiveNodes;
// The current slot in each block. They are moved before each listen or send is issued.
static PSTR pListenPacket, pSendPacket;
static PSTR pListenPacketPtr, pSendPacketPtr;
// One register image, reused by every request. kroRealModeInterrupt writes the returned registers
// back into it.
static _RMI_REGS sRMIRegs;
// Stamped little-endian into the first four bytes of every outgoing header. Receivers take the
// lowest number first.
static WORD wSendSequence;
static WORD wConsoleNode;
static WORD wListenSegment, wSendSegment;
// The NCB of the last add-name command, copied whether or not it succeeded. Its bName is the call
// name for the adapter-status request, and its name number goes into every send.
static _NETBIOS_NCB sNCBAddName;
static _NETBIOS_ADAPTER_STATUS sAdapterStatus;
// The offset of the current slot within its block, shared by listens and sends. It must be set
// before kroNETBIOSListenForPacket or kroNETBIOSSendPacket is called, since both issue the NCB
// there.
static USHORT wNCBOffset;
// The element whose block kroNETBIOSGetHeader lent last (-1: none). Only that element is
// left free for the caller's kroVANRELGetBlock or kroNETBIOSPostListen to post again.
static int iLentElement = -1;

static BYTE* node_table() { return reinterpret_cast<BYTE*>(sNodes); }

static _NETBIOS_NCB* slot_ncb(PSTR pSlot) { return reinterpret_cast<_NETBIOS_NCB*>(pSlot); }

// The completion byte, read from memory each time: the driver writes it last.
static BYTE completion(const _NETBIOS_NCB* pNCB) { return dpmi_peek(&pNCB->bCompletionCode); }

static void set_real_ptr(_NETBIOS_NCB* pNCB, WORD wSegment, WORD wOffset) {
    pNCB->sPtr.sRealPtr.wSegment = static_cast<USHORT>(wSegment);
    pNCB->sPtr.sRealPtr.wOffset = static_cast<USHORT>(wOffset);
}

// Issues the NCB at wSegment:wOffset on interrupt 5Ch.
static void netbios_request(WORD wSegment, WORD wOffset) {
    // Clears whatever the previous interrupt left in the shared image, so that only EAX, ES and
    // EBX carry values.
    std::memset(&sRMIRegs, 0, sizeof(sRMIRegs));
    sRMIRegs.EAX = NETBIOS_REQUEST;
    sRMIRegs.ES = static_cast<SHORT>(wSegment);
    sRMIRegs.EBX = static_cast<LONG>(wOffset);
    kroRealModeInterrupt(INT_NETBIOS, &sRMIRegs);
}

// Cancels the command whose NCB lies at wListenSegment:wOffset, through send slot 0.
// A send still in flight there is let finish first: the driver writes its NCB.
static void cancel_listen_slot(WORD wOffset) {
    // pNCB stays null until send element 0 is first used, and then no wait is needed. The wait is
    // bounded by the same limit as name commands.
    _NETBIOS_NCB* pSendNCB = pSendElements[0].pNCB;
    if (pSendNCB) {
        const uint32_t start = timer_ms();
        while (completion(pSendNCB) == NCB_PENDING && timer_ms() - start < NAME_COMMAND_LIMIT_MS) dos_delay(1);
    }
    _NETBIOS_NCB cancel{};
    cancel.bCommand = NCB_CANCEL;
    cancel.bCompletionCode = NCB_PENDING;
    set_real_ptr(&cancel, wListenSegment, wOffset);
    // The cancel NCB overwrites send slot 0 and is issued there. Its buffer pointer names the
    // listen NCB to cancel. Nothing waits for the cancel itself to finish.
    std::memcpy(pSendPacketPtr, &cancel, sizeof(cancel));
    netbios_request(wSendSegment, 0);
}

// Waits, within NAME_COMMAND_LIMIT_MS, for the no-wait command in listen slot 0.
// A command that never finishes is cancelled and reported as not finished.
static bool wait_slot0() {
    // Name commands and the adapter-status request all use listen slot 0, at the block's base.
    const _NETBIOS_NCB* pNCB = slot_ncb(pListenPacketPtr);
    const uint32_t start = timer_ms();
    while (completion(pNCB) == NCB_PENDING) {
        // The unsigned difference stays correct when the millisecond counter wraps.
        if (timer_ms() - start >= NAME_COMMAND_LIMIT_MS) {
            cancel_listen_slot(0);
            return false;
        }
        dos_delay(1);
    }
    return true;
}

// ---- names ----

void kroNETBIOSTempName(WORD wHour, WORD wMinute, WORD wSecond, char szName[7]) {
    // At 13:05:42 this gives "d" "5" "2a", which is "d52a". Taking each value modulo its range
    // keeps the worst case, 23:59:59, at "17" "3b" "3b": six characters.
    std::snprintf(szName, 7, "%x%x%x", static_cast<unsigned>(wHour % 24),
                  static_cast<unsigned>(wMinute % 60), static_cast<unsigned>(wSecond % 60));
}

// szName must be readable up to its first 00h byte or up to 16 bytes. For "d52a": n is 4, bytes 0
// to 14 become spaces, the four characters are copied over the front, and byte 15 becomes 00h.
void kroNETBIOSNameField(const BYTE* szName, BYTE bField[16]) {
    size_t n = 0;
    while (n < NETBIOS_NAME_SIZE && szName[n] != 0) n++;
    if (n == NETBIOS_NAME_SIZE) {
        std::memcpy(bField, szName, NETBIOS_NAME_SIZE);
        return;
    }
    std::memset(bField, ' ', NETBIOS_NAME_SIZE - 1);
    std::memcpy(bField, szName, n);
    bField[NETBIOS_NAME_SIZE - 1] = 0;
}

void kroNETBIOSStationName(const BYTE bCardID[6], BYTE bName[16]) {
    // With no 00h byte left and ten spaces after it, kroNETBIOSNameField counts all 16 bytes and
    // copies the name unchanged.
    for (int i = 0; i < 6; i++) bName[i] = bCardID[i] == 0 ? 0x01 : bCardID[i];
    std::memset(bName + 6, ' ', 10);
}

// ---- driver requests ----

BOOL kroNETBIOSInstalled() {
    // Command 7Fh lacks the 80h no-wait bit, so the completion byte is read straight after the
    // request. It uses the current slot, which kroNETBIOSInitSystem has just set to offset 0.
    _NETBIOS_NCB ncb{};
    ncb.bCommand = NCB_INVALID;
    ncb.bCompletionCode = NCB_PENDING;
    std::memcpy(pListenPacket, &ncb, sizeof(ncb));
    netbios_request(wListenSegment, wNCBOffset);
    return completion(slot_ncb(pListenPacket)) == NCB_INVALID_COMMAND ? TRUE : FALSE;
}

// The commands passed here carry the 80h no-wait bit, so the result is polled through wait_slot0.
// The result is TRUE only for completion code 0.
static BOOL name_command(BYTE bCommand, PSTR szName) {
    _NETBIOS_NCB ncb{};
    ncb.bCommand = bCommand;
    ncb.bCompletionCode = NCB_PENDING;
    kroNETBIOSNameField(szName, ncb.bName);
    std::memcpy(pListenPacketPtr, &ncb, sizeof(ncb));
    netbios_request(wListenSegment, 0);
    if (!wait_slot0()) return FALSE;
    if (bCommand == NCB_ADD_NAME) std::memcpy(&sNCBAddName, pListenPacketPtr, sizeof(sNCBAddName));
    return completion(slot_ncb(pListenPacketPtr)) == 0 ? TRUE : FALSE;
}

BOOL kroNETBIOSAddName(PSTR szName) { return name_command(NCB_ADD_NAME, szName); }
BOOL kroNETBIOSDeleteName(PSTR szName) { return name_command(NCB_DELETE_NAME, szName); }

// Reads the adapter's unit ID, builds the station name from it and registers it.
BOOL kroNETBIOSGetAdapterStatus() {
    _NETBIOS_NCB ncb{};
    ncb.bCommand = NCB_ADAPTER_STATUS;
    ncb.bCompletionCode = NCB_PENDING;
    // The status record is 420 bytes. It lands at payload offset 64 of slot 0 and fits within its
    // 512 bytes.
    ncb.wLength = sizeof(_NETBIOS_ADAPTER_STATUS);
    set_real_ptr(&ncb, wListenSegment, NETBIOS_PAYLOAD_OFFSET);
    // The call name is the name added last, which during start-up is the temporary name.
    std::memcpy(ncb.bCallName, sNCBAddName.bName, sizeof(ncb.bCallName));
    std::memcpy(pListenPacketPtr, &ncb, sizeof(ncb));
    netbios_request(wListenSegment, 0);
    if (!wait_slot0()) return FALSE;
    std::memcpy(&sAdapterStatus, pListenPacketPtr + NETBIOS_PAYLOAD_OFFSET, sizeof(sAdapterStatus));
    kroNETBIOSStationName(sAdapterStatus.bCardID, sNetworkAddr.bNode);
    return kroNETBIOSAddName(sNetworkAddr.bNode);
}

BOOL kroNETBIOSCancelAll() {
    // Elements never posted have a null pNCB and are skipped. Each cancel goes through send slot 0
    // in turn. The result is always TRUE.
    for (WORD i = 0; i < NETBIOS_MAX_ELEMENTS; i++) {
        const _NETBIOS_ELEMENT& element = pListenElements[i];
        if (element.pNCB && completion(element.pNCB) == NCB_PENDING) cancel_listen_slot(element.wOffset);
    }
    return TRUE;
}

// The caller must first set pListenPacket and wNCBOffset to the slot. *pPacket receives the slot's
// NCB so that its completion can be polled later.
void kroNETBIOSListenForPacket(_NETBIOS_NCB* sNCB, _NETBIOS_NCB** pPacket) {
    _NETBIOS_NCB* pSlotNCB = slot_ncb(pListenPacket);
    *pPacket = pSlotNCB;
    std::memcpy(pSlotNCB, sNCB, sizeof(_NETBIOS_NCB));
    set_real_ptr(pSlotNCB, wListenSegment, wNCBOffset + NETBIOS_PAYLOAD_OFFSET);
    netbios_request(wListenSegment, wNCBOffset);
}

// The template's buffer is a host object, kept in the element owning the slot.
void kroNETBIOSSendPacket(_NETBIOS_NCB* sNCB, _NETBIOS_NCB** pPacket, PSTR pHeader, WORD wSize) {
    // The element is found from the slot offset: offset 1152 divided by 576 gives element 2.
    const _NETBIOS_ELEMENT& element = pSendElements[wNCBOffset / NETBIOS_SLOT_SIZE];
    _NETBIOS_NCB* pSlotNCB = slot_ncb(pSendPacket);
    *pPacket = pSlotNCB;
    std::memcpy(pSlotNCB, sNCB, sizeof(_NETBIOS_NCB));
    const USHORT wDataLength = sNCB->wLength;
    PSTR pPayload = pSendPacket + NETBIOS_PAYLOAD_OFFSET;
    if (pHeader) {
        std::memcpy(pPayload, pHeader, wSize);
        if (wDataLength > 0) std::memcpy(pPayload + wSize, element.pBuffer, wDataLength);
        // The header goes in front of the data and the length covers both: an 8-byte header with
        // 100 data bytes sends 108. Sizes are not checked here; kroNETBIOSSendData has already
        // checked them with send_fits.
        pSlotNCB->wLength = static_cast<USHORT>(wDataLength + wSize);
    } else if (wDataLength > 0) {
        std::memcpy(pPayload, element.pBuffer, wDataLength);
    }
    set_real_ptr(pSlotNCB, wSendSegment, wNCBOffset + NETBIOS_PAYLOAD_OFFSET);
    netbios_request(wSendSegment, wNCBOffset);
}

// ---- life cycle ----

BOOL kroNETBIOSInitSystem(WORD wNodes) {
    wActiveNodes = 0;
    if (!kroVANRELAllocateRealMem(NETBIOS_BLOCK_SIZE, &pSendPacketPtr, &wSendSegment) ||
        !kroVANRELAllocateRealMem(NETBIOS_BLOCK_SIZE, &pListenPacketPtr, &wListenSegment)) {
        pSendPacketPtr = pListenPacketPtr = nullptr;
        // The result is a status code, not a truth value: NETBIOS_READY is 0, and every failure is
        // non-zero.
        return NETBIOS_NO_REAL_MEMORY;
    }
    wSendSequence = 0;
    wMaxNodes = wNodes < VANREL_MAX_NODES ? wNodes : VANREL_MAX_NODES;
    pSendPacket = pSendPacketPtr;
    pListenPacket = pListenPacketPtr;
    // kroNETBIOSInstalled issues its check at the current slot, so the current slot must be slot 0
    // first.
    wNCBOffset = 0;
    // Zeroed flags leave every element free, and a null pNCB marks it as never posted.
    for (WORD i = 0; i < NETBIOS_MAX_ELEMENTS; i++) {
        std::memset(&pSendElements[i], 0, sizeof(pSendElements[i]));
        std::memset(&pListenElements[i], 0, sizeof(pListenElements[i]));
    }

    if (!kroNETBIOSInstalled()) {
        pSendPacketPtr = pListenPacketPtr = nullptr;  // the blocks stay allocated, unused
        return NETBIOS_NO_DRIVER;
    }

    const std::time_t now = std::time(nullptr);
    const std::tm* utc = std::gmtime(&now);
    char szTempName[7];
    // If gmtime gives nothing, all three fields are 0 and the name is "000".
    kroNETBIOSTempName(utc ? utc->tm_hour : 0, utc ? utc->tm_min : 0, utc ? utc->tm_sec : 0, szTempName);
    PSTR pTempName = reinterpret_cast<PSTR>(szTempName);
    // The order matters. The temporary name is added first, because the adapter-status request
    // calls it. Only then is the station name added, and after that the temporary name is deleted.
    if (!kroNETBIOSAddName(pTempName)) {
        pSendPacketPtr = pListenPacketPtr = nullptr;
        return NETBIOS_NO_NAME;
    }
    // Without its station name a station can be neither called nor told apart.
    const BOOL bStationName = kroNETBIOSGetAdapterStatus();
    if (!kroNETBIOSDeleteName(pTempName) || !bStationName) {
        if (bStationName) kroNETBIOSDeleteName(sNetworkAddr.bNode);  // no half-started station
        pSendPacketPtr = pListenPacketPtr = nullptr;
        return NETBIOS_NO_NAME;
    }

    std::memcpy(&sVanrelAddr, &sNetworkAddr, sizeof(sVanrelAddr));
    // With an empty table, nodes_add always stores this record, so the station starts as node 0.
    kroNETBIOSAddNode(&sVanrelAddr);  // the first record always goes in: node 0
    wConsoleNode = 0;

    for (WORD i = 0; i < NETBIOS_MAX_ELEMENTS; i++) {
        pSendElements[i].wOffset = static_cast<USHORT>(i * NETBIOS_SLOT_SIZE);
        pListenElements[i].wOffset = static_cast<USHORT>(i * NETBIOS_SLOT_SIZE);
        // These commands survive every repost, because post_listen_element keeps only the command
        // byte of each template.
        pListenElements[i].sNCB.bCommand =
            i < NETBIOS_DIRECTED_LISTENS ? NCB_RECEIVE_DATAGRAM : NCB_RECEIVE_BROADCAST;
    }
    iLentElement = -1;
    std::memset(&sNodes[NETBIOS_BROADCAST_NODE], 0, sizeof(sNodes[NETBIOS_BROADCAST_NODE]));
    // The broadcast record becomes six FFh bytes followed by ten 00h bytes.
    std::memset(sNodes[NETBIOS_BROADCAST_NODE].bNode, 0xFF, 6);
    return NETBIOS_READY;
}

BOOL kroNETBIOSUnInitSystem() {
    // A station that never started, or failed to start, has nothing to cancel and answers TRUE.
    if (!pListenPacketPtr) return TRUE;
    kroNETBIOSCancelAll();
    pListenPacket = pListenPacketPtr;
    wNCBOffset = 0;
    // A failed delete answers NETBIOS_NO_NAME (3), not FALSE.
    if (!kroNETBIOSDeleteName(sNetworkAddr.bNode)) return NETBIOS_NO_NAME;
    return TRUE;
}

// ---- nodes ----

WORD kroNETBIOSGetActiveNodes() { return wActiveNodes; }
WORD kroNETBIOSGetConsoleNode() { return wConsoleNode; }

// Node 0 is not necessarily this station after the sort, so the console index is searched for
// again by the station name.
void kroNETBIOSSortNodes() { wConsoleNode = nodes_sort(node_table(), wActiveNodes, sNetworkAddr.bNode); }

BOOL kroNETBIOSGetNetworkAddr(_VANREL_NODE_ADDR* sNode) {
    std::memcpy(sNode, &sNetworkAddr, sizeof(*sNode));
    return TRUE;
}

WORD kroNETBIOSAddNode(_VANREL_NODE_ADDR* sNewNetwork) {
    // nodes_add answers 0 when the record is added, 1 when it is already known and 2 when the
    // table is full.
    return nodes_add(node_table(), &wActiveNodes, wMaxNodes, reinterpret_cast<const BYTE*>(sNewNetwork));
}

// ---- listening and receiving ----

static void post_listen_element(WORD i) {
    _NETBIOS_ELEMENT& element = pListenElements[i];
    // Reposting the lent element ends the loan, so lend_element will not later mark it as waiting
    // again.
    if (iLentElement == static_cast<int>(i)) iLentElement = -1;
    element.wFlags = NETBIOS_LISTEN_POSTED;
    pListenPacket = pListenPacketPtr + element.wOffset;
    wNCBOffset = element.wOffset;
    const BYTE bCommand = element.sNCB.bCommand;
    std::memset(&element.sNCB, 0, sizeof(element.sNCB));
    element.sNCB.bCommand = bCommand;
    // Any of the station's names is accepted, and up to a full 512-byte payload is received.
    element.sNCB.bNetworkNameNumber = NCB_ANY_NAME;
    element.sNCB.wLength = NETBIOS_PAYLOAD_SIZE;
    element.sNCB.bCompletionCode = NCB_PENDING;
    element.pBuffer = nullptr;
    kroNETBIOSListenForPacket(&element.sNCB, &element.pNCB);
}

BOOL kroNETBIOSPostListen() {
    if (!pListenPacketPtr) return FALSE;
    // A lent element has flags 0 and counts as free here, so it is the one chosen when it is the
    // lowest such index.
    const int i = free_element(pListenElements, NETBIOS_MAX_ELEMENTS, NETBIOS_ELEMENT_TAKEN);
    if (i < 0) return FALSE;
    post_listen_element(static_cast<WORD>(i));
    return TRUE;
}

// The finished listen whose block carries the lowest sequence number; on equal
// numbers the lower element. -1 when none is finished.
static int choose_block() {
    return lowest_sequence_element(NETBIOS_MAX_ELEMENTS, [](WORD i) -> const BYTE* {
        const _NETBIOS_ELEMENT& element = pListenElements[i];
        // A finished listen keeps a non-pending completion code until it is reposted. An element
        // put back to waiting by lend_element is therefore seen and delivered again.
        if (!element.pNCB || completion(element.pNCB) == NCB_PENDING) return nullptr;
        return reinterpret_cast<const BYTE*>(element.pNCB) + NETBIOS_PAYLOAD_OFFSET;
    });
}

static void note_caller(int i) {
    // The driver fills bCallName of a received datagram with the sender's name.
    std::memcpy(sLastCaller.bNode, pListenElements[i].pNCB->bCallName, sizeof(sLastCaller.bNode));
}

BOOL kroNETBIOSSentBy(const _VANREL_NODE_ADDR* sNode) {
    return std::memcmp(sNode->sNETBIOS.bNode, sLastCaller.bNode, sizeof(sLastCaller.bNode)) == 0 ? TRUE : FALSE;
}

BOOL kroNETBIOSGetData(PSTR pHeader, WORD wHSize, PSTR pData, WORD wDSize) {
    const int i = choose_block();
    if (i < 0) return FALSE;
    note_caller(i);
    const PSTR pPayload = reinterpret_cast<PSTR>(pListenElements[i].pNCB) + NETBIOS_PAYLOAD_OFFSET;
    payload_copy_out(pPayload, NETBIOS_PAYLOAD_SIZE, pHeader, wHSize, pData, wDSize);
    // The lend and repost happen together, so after this call no element is lent. An element lent
    // earlier and not taken meanwhile goes back to waiting for delivery.
    lend_element(pListenElements, &iLentElement, i, NETBIOS_LISTEN_POSTED);
    post_listen_element(static_cast<WORD>(i));
    return TRUE;
}

BOOL kroNETBIOSGetHeader(PSTR pHeader, WORD wHSize, PSTR* pPacket) {
    const int i = choose_block();
    if (i < 0) return FALSE;
    note_caller(i);
    const PSTR pPayload = reinterpret_cast<PSTR>(pListenElements[i].pNCB) + NETBIOS_PAYLOAD_OFFSET;
    *pPacket = payload_copy_out(pPayload, NETBIOS_PAYLOAD_SIZE, pHeader, wHSize, nullptr, 0);
    // Not posted again: the data stays where it is.
    lend_element(pListenElements, &iLentElement, i, NETBIOS_LISTEN_POSTED);
    return TRUE;
}

// ---- sending ----

BOOL kroNETBIOSSendData(PSTR pHeader, WORD wHSize, PSTR pData, WORD wDSize, WORD wNode) {
    if (!pSendPacketPtr || !send_fits(pHeader, wHSize, pData, wDSize, NETBIOS_PAYLOAD_SIZE)) return FALSE;
    // Valid targets are an index below the number of active nodes, or 17 for broadcast.
    if (!(wNode < wActiveNodes || wNode == NETBIOS_BROADCAST_NODE)) return FALSE;
    const auto finished = [](const _NETBIOS_ELEMENT& e) { return completion(e.pNCB) != NCB_PENDING; };
    // Send flags are never cleared, so after 24 sends every element stays taken. From then on the
    // first element whose send has finished is reused. Its pNCB is set, because SEND_TAKEN is only
    // ever set just before kroNETBIOSSendPacket.
    const int i = send_element(pSendElements, NETBIOS_MAX_ELEMENTS, NETBIOS_ELEMENT_TAKEN, finished);
    if (i < 0) return FALSE;

    _NETBIOS_ELEMENT& element = pSendElements[i];
    element.wFlags = NETBIOS_SEND_TAKEN;
    pSendPacket = pSendPacketPtr + element.wOffset;
    wNCBOffset = element.wOffset;

    _NETBIOS_NCB& ncb = element.sNCB;
    std::memset(&ncb, 0, sizeof(ncb));
    ncb.bCommand = wNode == NETBIOS_BROADCAST_NODE ? NCB_SEND_BROADCAST : NCB_SEND_DATAGRAM;
    // During start-up, the last add-name command is the station name's, so every datagram goes out
    // under that name's number.
    ncb.bNetworkNameNumber = sNCBAddName.bNetworkNameNumber;
    // The length counts only the data here; kroNETBIOSSendPacket adds the header size.
    ncb.wLength = static_cast<USHORT>(wDSize);
    element.pBuffer = pData;
    ncb.bCompletionCode = NCB_PENDING;
    if (wNode != NETBIOS_BROADCAST_NODE) std::memcpy(ncb.bCallName, sNodes[wNode].bNode, NETBIOS_NAME_SIZE);

    // This writes into the caller's own header, which send_fits guarantees is at least 4 bytes.
    // Sequence 258 becomes the bytes 02 01 00 00.
    put_le32(pHeader, wSendSequence);
    wSendSequence++;
    kroNETBIOSSendPacket(&ncb, &element.pNCB, pHeader, wHSize);
    return TRUE;
}
