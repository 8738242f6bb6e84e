// sessionpeer.cpp -- a station for the session tests that speaks the session protocol through the real library
//
//   sessionpeer listen SECONDS
//       Hears every broadcast for SECONDS without taking part (it never announces itself)
//       and prints one line per packet: "init node N knows K address HEX" or
//       "game type T node N bytes B0 B1", then "heard I init and G other packets".
//   sessionpeer send TYPE NODE B0 B1 COUNT EVERY_MS
//       Broadcasts COUNT game packets (header type TYPE and node NODE, packet bytes 0 and
//       1 set to B0 and B1) every EVERY_MS milliseconds.
//   sessionpeer init KNOWS COUNT EVERY_MS
//       Broadcasts COUNT init packets of a made-up station that claims to know KNOWS nodes.
// Exit status 0, or 2 on bad arguments or when the network cannot be started.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "netlib/vanrel.h"
#include "platform/timer.h"
#include "session/zelnet.h"

static long number(const char* text) {
    char* end = nullptr;
    const long v = std::strtol(text, &end, 0);
    if (*text == 0 || *end != 0) {
        std::fprintf(stderr, "sessionpeer: not a number: %s\n", text);
        std::exit(2);
    }
    return v;
}

static PSTR bytes_of(void* p) { return static_cast<PSTR>(p); }

static void start_network() {
    if (kroVANRELInitSystem(VANREL_MAX_NODES) != VANREL_OK) {
        std::fprintf(stderr, "sessionpeer: no network\n");
        std::exit(2);
    }
    while (kroVANRELPostListen()) {
    }
}

static int listen(long seconds) {
    start_network();
    long inits = 0, others = 0;
    const uint32_t start = timer_ms();
    while (timer_ms() - start < static_cast<uint32_t>(seconds) * 1000) {
        NetworkPacketHeader header;
        NetworkPacket packet;
        while (kroVANRELGetData(bytes_of(&header), sizeof header, bytes_of(packet), sizeof packet)) {
            if (header.PacketType == INIT_PACKET_TYPE) {
                NetworkInitPacket init;
                std::memcpy(&init, packet, sizeof init);
                std::printf("init node %d knows %d address ", header.MyNode, init.NodesIKnow);
                for (BYTE b : reinterpret_cast<const BYTE(&)[16]>(init.MyAddress)) std::printf("%02x", b);
                std::printf("\n");
                inits++;
            } else {
                std::printf("game type %d node %d bytes %u %u\n", header.PacketType, header.MyNode, packet[0], packet[1]);
                others++;
            }
            kroVANRELPostListen();
        }
        std::fflush(stdout);
        dos_delay(5);
    }
    std::printf("heard %ld init and %ld other packets\n", inits, others);
    kroVANRELUnInitSystem();
    return 0;
}

static int send(int16_t type, int16_t node, uint8_t b0, uint8_t b1, long count, long every_ms) {
    start_network();
    for (long i = 0; i < count; i++) {
        NetworkPacketHeader header{};
        header.PacketType = type;
        header.MyNode = node;
        NetworkPacket packet{};
        packet[0] = b0;
        packet[1] = b1;
        kroVANRELSendData(bytes_of(&header), sizeof header, bytes_of(packet), sizeof packet, VANREL_BROADCAST_NODE);
        dos_delay(static_cast<unsigned>(every_ms));
    }
    kroVANRELUnInitSystem();
    return 0;
}

static int send_init(int16_t knows, long count, long every_ms) {
    start_network();
    NetworkInitPacket init{};
    std::memset(&init.MyAddress, 0x5A, sizeof init.MyAddress);  // a station that does not exist
    init.NodesIKnow = knows;
    for (long i = 0; i < count; i++) {
        NetworkPacketHeader header{};
        header.PacketType = INIT_PACKET_TYPE;
        kroVANRELSendData(bytes_of(&header), sizeof header, bytes_of(&init), sizeof init, VANREL_BROADCAST_NODE);
        dos_delay(static_cast<unsigned>(every_ms));
    }
    kroVANRELUnInitSystem();
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "listen") == 0) return listen(number(argv[2]));
    if (argc == 8 && std::strcmp(argv[1], "send") == 0)
        return send(static_cast<int16_t>(number(argv[2])), static_cast<int16_t>(number(argv[3])),
                    static_cast<uint8_t>(number(argv[4])), static_cast<uint8_t>(number(argv[5])), number(argv[6]),
                    number(argv[7]));
    if (argc == 5 && std::strcmp(argv[1], "init") == 0)
        return send_init(static_cast<int16_t>(number(argv[2])), number(argv[3]), number(argv[4]));
    std::fprintf(stderr, "usage: sessionpeer listen SECONDS | send TYPE NODE B0 B1 COUNT EVERY_MS | init KNOWS COUNT EVERY_MS\n");
    return 2;
}
