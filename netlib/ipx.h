// ipx.h -- the library's IPX transport: node table, pools of 24 ECB slots, sequence order
#pragma once
#include <cstddef>
#include "netlib/netasm.h"

typedef union _tagVANREL_NODE_ADDR _VANREL_NODE_ADDR;

constexpr WORD IPX_MAX_ELEMENTS = 24;
constexpr WORD IPX_NODE_ENTRIES = 18;   // 17 nodes and the broadcast entry
constexpr WORD IPX_BROADCAST_NODE = 17;
constexpr WORD IPX_PAYLOAD_SIZE = 512;
constexpr WORD IPX_SLOT_SIZE = 590;     // ECB, IPX header, payload
constexpr WORD IPX_BLOCK_SIZE = IPX_MAX_ELEMENTS * IPX_SLOT_SIZE;  // 14160

constexpr USHORT IPX_ELEMENT_TAKEN = 0x8000;  // the only flag bit ever examined
constexpr USHORT IPX_SEND_TAKEN = 0x9000;
constexpr USHORT IPX_LISTEN_POSTED = 0xA000;

constexpr BYTE IPX_PACKET_TYPE = 4;
constexpr WORD IPX_HEADER_OFFSET = 48;   // in a slot
constexpr WORD IPX_PAYLOAD_OFFSET = 78;  // in a slot

// Results of kroIPXInitSystem.
constexpr BOOL IPX_READY = 0;
constexpr BOOL IPX_NO_REAL_MEMORY = 1;
constexpr BOOL IPX_NO_DRIVER = 2;
constexpr BOOL IPX_NO_SOCKET = 3;

// Results of kroIPXAddNode (and of the NetBIOS transport's counterpart).
constexpr WORD NODE_ADDED = 0;
constexpr WORD NODE_KNOWN = 1;
constexpr WORD NODE_TABLE_FULL = 2;

typedef struct _tagIPX_INTERNET_ADDR {
    BYTE bNetwork[4];
    BYTE bNode[6];
} _IPX_INTERNET_ADDR;

typedef struct _tagIPX_LOCAL_TARGET {
    _IPX_INTERNET_ADDR sInternetAddr;
    BYTE bImmediate[6];
} _IPX_LOCAL_TARGET;

// The IPX packet header as it goes on the wire; USHORT fields in network order.
typedef struct _tagIPX_HEADER {
    USHORT wChecksum;
    USHORT wLength;
    BYTE bTransportControl;
    BYTE bPacketType;
    BYTE bDestNetworkNumber[4];
    BYTE bDestNetworkNode[6];
    USHORT wDestNetworkSocket;
    BYTE bSourceNetworkNumber[4];
    BYTE bSourceNetworkNode[6];
    USHORT wSourceNetworkSocket;
} _IPX_HEADER;

// One fragment descriptor. Conventional memory holds the real-mode view; the
// 32-bit flat view is kept for layout only (the templates keep full-width host
// pointers in the element instead, see _IPX_ELEMENT).
typedef struct _tagPACKET {
    BYTE pData[4];
    USHORT wLength;
} __attribute__((packed)) _PACKET;

typedef struct _tagREAL_PACKET {
    USHORT wOffset;
    USHORT wSegment;
    USHORT wLength;
} _REAL_PACKET;

typedef union _tagECB_PACKET {
    _PACKET sPacket;
    _REAL_PACKET sRealPacket;
} _ECB_PACKET;

typedef struct _tagIPX_ECB {
    BYTE pLinkAddress[4];
    BYTE pESRRoutine[4];
    BYTE bInUse;
    BYTE bCompletionCode;
    USHORT wSocket;
    USHORT wConnectionID;
    USHORT wWorkSpace;
    BYTE bDriverWorkSpace[12];
    BYTE bImmediateAddress[6];
    USHORT wPacketCount;
    _ECB_PACKET sPacket[2];
} _IPX_ECB;

static_assert(sizeof(_IPX_INTERNET_ADDR) == 10);
static_assert(sizeof(_IPX_LOCAL_TARGET) == 16 && offsetof(_IPX_LOCAL_TARGET, bImmediate) == 10);
static_assert(sizeof(_IPX_HEADER) == 30);
static_assert(offsetof(_IPX_HEADER, bPacketType) == 5 && offsetof(_IPX_HEADER, bDestNetworkNumber) == 6);
static_assert(offsetof(_IPX_HEADER, bDestNetworkNode) == 10 && offsetof(_IPX_HEADER, wDestNetworkSocket) == 16);
static_assert(offsetof(_IPX_HEADER, bSourceNetworkNumber) == 18 && offsetof(_IPX_HEADER, bSourceNetworkNode) == 22);
static_assert(offsetof(_IPX_HEADER, wSourceNetworkSocket) == 28);
static_assert(sizeof(_ECB_PACKET) == 6 && alignof(_ECB_PACKET) == 2);
static_assert(sizeof(_IPX_ECB) == 48);
static_assert(offsetof(_IPX_ECB, bInUse) == 8 && offsetof(_IPX_ECB, bCompletionCode) == 9);
static_assert(offsetof(_IPX_ECB, wSocket) == 10 && offsetof(_IPX_ECB, bDriverWorkSpace) == 16);
static_assert(offsetof(_IPX_ECB, bImmediateAddress) == 28 && offsetof(_IPX_ECB, wPacketCount) == 34);
static_assert(offsetof(_IPX_ECB, sPacket) == 36);
static_assert(IPX_HEADER_OFFSET + sizeof(_IPX_HEADER) == IPX_PAYLOAD_OFFSET);
static_assert(IPX_PAYLOAD_OFFSET + IPX_PAYLOAD_SIZE == IPX_SLOT_SIZE);

// Protected-mode bookkeeping of one slot.
typedef struct _tagIPX_ELEMENT {
    USHORT wFlags;
    USHORT wOffset;
    _IPX_HEADER sHeader;
    _IPX_ECB sECB;
    _IPX_ECB* pECB;             // the slot's ECB; null until the element is first used
    _IPX_HEADER* pIPXHeader;    // pECB + 48
    PSTR pHeader;               // not used by the transport
    USHORT wHSize;              // not used by the transport
    PSTR pFragment[2];          // host addresses of the template's two fragments
} _IPX_ELEMENT;

BOOL kroIPXInitSystem(WORD wNodes, WORD wSocket);
BOOL kroIPXUnInitSystem();
WORD kroIPXGetActiveNodes();
WORD kroIPXGetConsoleNode();
void kroIPXSortNodes();
BOOL kroIPXGetNetworkAddr(_VANREL_NODE_ADDR* sNode);
WORD kroIPXAddNode(_VANREL_NODE_ADDR* sNewNetwork);
BOOL kroIPXGetData(PSTR pHeader, WORD wHSize, PSTR pData, WORD wDSize);
BOOL kroIPXGetHeader(PSTR pHeader, WORD wHSize, PSTR* pPacket);
// TRUE when the block taken last came from the station of that address.
BOOL kroIPXSentBy(const _VANREL_NODE_ADDR* sNode);
BOOL kroIPXSendData(PSTR pHeader, WORD wHSize, PSTR pData, WORD wDSize, WORD wNode);
BOOL kroIPXPostListen();

// Driver requests.
BOOL kroIPXInstalled();
WORD kroIPXOpenSocket(WORD wSocket);
BOOL kroIPXCloseSocket(WORD wSocket);
void kroIPXRelinquishControl();
void kroIPXListenForPacket(_IPX_ECB* sECB, _IPX_ECB** pPacket);
void kroIPXSendPacket(_IPX_ECB* sECB, _IPX_ECB** pPacket, PSTR pHeader, WORD wSize);
void kroIPXGetInternetworkAddr(_IPX_INTERNET_ADDR* sInterworkAddr);
void kroIPXGetLocalTarget(_IPX_LOCAL_TARGET* sNetworkAddr);

// The socket in network order: the two low bytes exchanged.
constexpr USHORT kroIPXSwapSocket(WORD wSocket) {
    return static_cast<USHORT>(((wSocket & 0xFF) << 8) | ((wSocket >> 8) & 0xFF));
}
