// netbios.h -- the library's NetBIOS transport: station names, datagram NCB slots, sequence order
#pragma once
#include <cstddef>
#include "netlib/netasm.h"

typedef union _tagVANREL_NODE_ADDR _VANREL_NODE_ADDR;

constexpr WORD NETBIOS_MAX_ELEMENTS = 24;
constexpr WORD NETBIOS_DIRECTED_LISTENS = 12;  // elements 0 to 11; 12 to 23 take broadcasts
constexpr WORD NETBIOS_PAYLOAD_SIZE = 512;
constexpr WORD NETBIOS_PAYLOAD_OFFSET = 64;  // in a slot
constexpr WORD NETBIOS_SLOT_SIZE = 576;      // NCB and payload
constexpr WORD NETBIOS_BLOCK_SIZE = NETBIOS_MAX_ELEMENTS * NETBIOS_SLOT_SIZE;  // 13824
constexpr WORD NETBIOS_NAME_SIZE = 16;

// NCB commands; 80h marks the no-wait form.
constexpr BYTE NCB_INVALID = 0x7F;
constexpr BYTE NCB_ADD_NAME = 0xB0;
constexpr BYTE NCB_DELETE_NAME = 0xB1;
constexpr BYTE NCB_ADAPTER_STATUS = 0xB3;
constexpr BYTE NCB_CANCEL = 0x35;
constexpr BYTE NCB_SEND_DATAGRAM = 0xA0;
constexpr BYTE NCB_RECEIVE_DATAGRAM = 0xA1;
constexpr BYTE NCB_SEND_BROADCAST = 0xA2;
constexpr BYTE NCB_RECEIVE_BROADCAST = 0xA3;

constexpr BYTE NCB_PENDING = 0xFF;          // bCompletionCode until the driver is done
constexpr BYTE NCB_INVALID_COMMAND = 0x03;  // a driver's answer to the presence check
constexpr BYTE NCB_ANY_NAME = 0xFF;

// Results of kroNETBIOSInitSystem.
constexpr BOOL NETBIOS_READY = 0;
constexpr BOOL NETBIOS_NO_REAL_MEMORY = 1;
constexpr BOOL NETBIOS_NO_DRIVER = 2;
constexpr BOOL NETBIOS_NO_NAME = 3;

typedef struct _tagNETBIOS_LOCAL_TARGET {
    BYTE bNode[16];
} _NETBIOS_LOCAL_TARGET;

// A buffer address: a 32-bit flat pointer (layout only) or its real-mode form.
typedef struct _tagPROT_PTR {
    BYTE pData[4];
} _PROT_PTR;

typedef struct _tagREAL_PTR {
    USHORT wOffset;
    USHORT wSegment;
} _REAL_PTR;

typedef union _tagPTR {
    _PROT_PTR sPointer;
    _REAL_PTR sRealPtr;
} _PTR;

typedef struct _tag_NETBIOS_NCB {
    BYTE bCommand;
    BYTE bReturnCode;
    BYTE bLocalSession;
    BYTE bNetworkNameNumber;
    _PTR sPtr;
    USHORT wLength;
    BYTE bCallName[16];
    BYTE bName[16];
    BYTE bReceiveTimeOut;
    BYTE bSendTimeOut;
    BYTE pPostFunction[4];
    BYTE bAdapter;
    BYTE bCompletionCode;
    BYTE bReserve[14];
} _NETBIOS_NCB;

typedef struct _tagNETBIOS_NAME_ENTRY {
    BYTE bName[16];
    BYTE bNameNumber;
    BYTE bNameStatus;
} _NETBIOS_NAME_ENTRY;

typedef struct _tagNETBIOS_ADAPTER_STATUS {
    BYTE bCardID[6];
    BYTE bReleaseLevel;
    BYTE bReserved1;
    BYTE bTypeOfAdapter;
    BYTE bOldOrNewParameters;
    USHORT wReportingPeriodMinutes;
    USHORT wFrameRejectReceivedCount;
    USHORT wFrameRejectSentCount;
    USHORT wReceivedDataFrameErrors;
    USHORT wUnsuccessfulTransmissions;
    BYTE dwGoodTransmissions[4];  // 32-bit counters at unaligned offsets
    BYTE dwGoodReceptions[4];
    USHORT wRetransmissions;
    USHORT wExhaustedResourceCount;
    USHORT wT1TimerExpiredCount;
    USHORT wTITimerExpiredCount;
    BYTE bReserved2[4];
    USHORT wAvailableNCBS;
    USHORT wMaxNCBSConfigured;
    USHORT wMaxNCBSPossible;
    USHORT wBufferOrStationBusyCount;
    USHORT wMaxDatagramSize;
    USHORT wPendingSessions;
    USHORT wMaxSessionsConfigured;
    USHORT wMaxSessionsPossible;
    USHORT wMaxFrameSize;
    USHORT wNameCount;
    _NETBIOS_NAME_ENTRY sNameTable[20];
} _NETBIOS_ADAPTER_STATUS;

static_assert(sizeof(_NETBIOS_LOCAL_TARGET) == 16);
static_assert(sizeof(_PTR) == 4);
static_assert(sizeof(_NETBIOS_NCB) == 64);
static_assert(offsetof(_NETBIOS_NCB, bNetworkNameNumber) == 3 && offsetof(_NETBIOS_NCB, sPtr) == 4);
static_assert(offsetof(_NETBIOS_NCB, wLength) == 8 && offsetof(_NETBIOS_NCB, bCallName) == 10);
static_assert(offsetof(_NETBIOS_NCB, bName) == 26 && offsetof(_NETBIOS_NCB, bReceiveTimeOut) == 42);
static_assert(offsetof(_NETBIOS_NCB, pPostFunction) == 44 && offsetof(_NETBIOS_NCB, bAdapter) == 48);
static_assert(offsetof(_NETBIOS_NCB, bCompletionCode) == 49 && offsetof(_NETBIOS_NCB, bReserve) == 50);
static_assert(offsetof(_NETBIOS_ADAPTER_STATUS, dwGoodTransmissions) == 20);
static_assert(offsetof(_NETBIOS_ADAPTER_STATUS, wNameCount) == 58);
static_assert(offsetof(_NETBIOS_ADAPTER_STATUS, sNameTable) == 60);
static_assert(sizeof(_NETBIOS_ADAPTER_STATUS) == 420);
static_assert(NETBIOS_PAYLOAD_OFFSET + NETBIOS_PAYLOAD_SIZE == NETBIOS_SLOT_SIZE);

// Protected-mode bookkeeping of one slot.
typedef struct _tagNETBIOS_ELEMENT {
    USHORT wFlags;
    USHORT wOffset;
    _NETBIOS_NCB sNCB;
    _NETBIOS_NCB* pNCB;  // the slot's NCB; null until the element is first used
    PSTR pHeader;        // not used by the transport
    USHORT wHSize;       // not used by the transport
    PSTR pBuffer;        // host address of the template's buffer
} _NETBIOS_ELEMENT;

BOOL kroNETBIOSInitSystem(WORD wNodes);
BOOL kroNETBIOSUnInitSystem();
WORD kroNETBIOSGetActiveNodes();
WORD kroNETBIOSGetConsoleNode();
void kroNETBIOSSortNodes();
BOOL kroNETBIOSGetNetworkAddr(_VANREL_NODE_ADDR* sNode);
WORD kroNETBIOSAddNode(_VANREL_NODE_ADDR* sNewNetwork);
BOOL kroNETBIOSGetData(PSTR pHeader, WORD wHSize, PSTR pData, WORD wDSize);
BOOL kroNETBIOSGetHeader(PSTR pHeader, WORD wHSize, PSTR* pPacket);
// TRUE when the block taken last came from the station of that address.
BOOL kroNETBIOSSentBy(const _VANREL_NODE_ADDR* sNode);
BOOL kroNETBIOSSendData(PSTR pHeader, WORD wHSize, PSTR pData, WORD wDSize, WORD wNode);
BOOL kroNETBIOSPostListen();

// Driver requests.
BOOL kroNETBIOSInstalled();
BOOL kroNETBIOSAddName(PSTR szName);
BOOL kroNETBIOSDeleteName(PSTR szName);
BOOL kroNETBIOSGetAdapterStatus();
BOOL kroNETBIOSCancelAll();
void kroNETBIOSSendPacket(_NETBIOS_NCB* sNCB, _NETBIOS_NCB** pPacket, PSTR pHeader, WORD wSize);
void kroNETBIOSListenForPacket(_NETBIOS_NCB* sNCB, _NETBIOS_NCB** pPacket);

// Name helpers, pure functions of their inputs.
// The temporary name: hour, minute and second in lowercase hex without leading zeros.
// szName receives at most six characters and a terminator.
void kroNETBIOSTempName(WORD wHour, WORD wMinute, WORD wSecond, char szName[7]);
// A name as it goes into an NCB: up to 15 characters padded with spaces and a 00h
// byte as the 16th, or 16 characters as they are.
void kroNETBIOSNameField(const BYTE* szName, BYTE bField[16]);
// The station name: the unit ID with 00h bytes turned into 01h, then ten spaces.
void kroNETBIOSStationName(const BYTE bCardID[6], BYTE bName[16]);
