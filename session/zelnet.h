// zelnet.h -- the session module: discovery, the session node list, game packets and their receive queue
#pragma once
#include <cstdint>

#include "netlib/vanrel.h"

constexpr int MAX_NETWORK_PLAYERS = 8;
constexpr int MAX_GLIDS = 8;
constexpr int MAX_PACKET_TYPES = 10;
constexpr int16_t INIT_PACKET_TYPE = 1;
constexpr int NETWORK_PACKET_SIZE = 128;
constexpr int RECEIVE_QUEUE_SIZE = 64;

// Precedes init packets and game packets on the wire; little-endian, no gaps.
typedef struct _sInitHeader {
    int32_t Reserved;  // the library writes its send sequence number here
    int16_t PacketType;
    int16_t MyNode;
} NetworkPacketHeader;

// The data of an init packet.
#pragma pack(push, 1)
typedef struct _sNetInitPack {
    _VANREL_NODE_ADDR MyAddress;
    int16_t NodesIKnow;
} NetworkInitPacket;
#pragma pack(pop)

typedef uint8_t NetworkPacket[NETWORK_PACKET_SIZE];

static_assert(sizeof(NetworkPacketHeader) == 8);
static_assert(sizeof(NetworkInitPacket) == 18);

extern int NodesIFound;
extern int GameNode;
extern NetworkPacket recievers[RECEIVE_QUEUE_SIZE];
extern uint8_t NETqueueindex;

int IsNetGame(int waittime);
int IsNewNode(_VANREL_NODE_ADDR* addr);
void AddNetworkNode(_VANREL_NODE_ADDR* addr);
int UpdateNodeFoundList(_VANREL_NODE_ADDR* addr, int NodesKnown);
void RefreshListeners();
void NetCleanUp();

int NetworkTxPacket(NetworkPacket* NetPacket, int16_t Type);
void NetworkRxPoll();
