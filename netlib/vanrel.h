// vanrel.h -- the network library's public face: one set of operations over IPX or NetBIOS
#pragma once
#include <cstddef>
#include "netlib/ipx.h"
#include "netlib/netasm.h"
#include "netlib/netbios.h"

constexpr WORD VANREL_BROADCAST_NODE = 17;
constexpr WORD VANREL_MAX_NODES = 17;
constexpr WORD VANREL_IPX_SOCKET = 0x4545;
constexpr WORD VANREL_MAX_BLOCK = 512;  // header and data together

// Network types reported by kroVANRELGetNetworkType.
constexpr WORD VANREL_IPX = 4;
constexpr WORD VANREL_NETBIOS = 5;

// Results of kroVANRELInitSystem.
constexpr BOOL VANREL_OK = 0;
constexpr BOOL VANREL_NO_NETWORK = 1;
constexpr BOOL VANREL_NO_ADDRESS = 2;
constexpr BOOL VANREL_NO_REAL_MEMORY = 3;

constexpr WORD XFER_TYPE_NODE_ANNOUNCE = 2;

// The 16-byte address of one station; applications copy and compare it as raw bytes.
union _tagVANREL_NODE_ADDR {
    _IPX_LOCAL_TARGET sIPX;
    _NETBIOS_LOCAL_TARGET sNETBIOS;
};

// The library's block header; little-endian on the wire.
typedef struct _tagXFER_BLOCK_HEADER {
    WORD wSequence;
    WORD wType;
    WORD wID;
    WORD wLength;
    WORD wNode;
    WORD wUser1;
} _XFER_BLOCK_HEADER;

static_assert(sizeof(_VANREL_NODE_ADDR) == 16);
static_assert(sizeof(_XFER_BLOCK_HEADER) == 24 && offsetof(_XFER_BLOCK_HEADER, wType) == 4);
static_assert(offsetof(_XFER_BLOCK_HEADER, wLength) == 12 && offsetof(_XFER_BLOCK_HEADER, wUser1) == 20);

BOOL kroVANRELInitSystem(WORD wNodes);
BOOL kroVANRELUnInitSystem();
BOOL kroVANRELSendData(PSTR pHeader, WORD wHSize, PSTR pData, WORD wDSize, WORD wNode);
BOOL kroVANRELGetData(PSTR pHeader, WORD wHSize, PSTR pData, WORD wDSize);
BOOL kroVANRELGetHeader(PSTR pHeader, WORD wHSize, PSTR* pPacket);
void kroVANRELGetBlock(PSTR pPacket, PSTR pData, WORD wDSize);
BOOL kroVANRELPostListen();
WORD kroVANRELGetActiveNodes();
WORD kroVANRELGetConsoleNode();
WORD kroVANRELAddNode(_VANREL_NODE_ADDR* sNode);
void kroVANRELSortNodes();
BOOL kroVANRELGetNetworkAddr(_VANREL_NODE_ADDR* sNode);
WORD kroVANRELGetNetworkType();
// TRUE when the block read last came from the station of that address.
BOOL kroVANRELSentBy(const _VANREL_NODE_ADDR* sNode);
BOOL kroVANRELFindNodes(WORD wNodes);

// Conventional memory for driver buffers: wSize bytes, rounded up by one whole
// paragraph. *pPtr receives the host address, *wSegment the real-mode segment.
BOOL kroVANRELAllocateRealMem(WORD wSize, PSTR* pPtr, WORD* wSegment);
