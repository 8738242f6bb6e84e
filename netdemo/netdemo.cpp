// netdemo.cpp -- the network demonstration: finds the stations the profile asks for and trades typed messages
#include <algorithm>
#include <cstring>

#include "netdemo/vdata.h"
#include "netdemo/vinit.h"
#include "netlib/vanrel.h"
#include "platform/console.h"
#include "platform/keyboard.h"
#include "platform/timer.h"

static constexpr WORD TEXT_BLOCK = 0;                      // wType of a text message
static constexpr WORD MESSAGE_SIZE = 128;                  // text and its terminating zero
static constexpr uint32_t SEND_GIVE_UP_MS = 1000;          // a refused send is repeated this long
static constexpr WORD NETWORK_NODES = 8;                   // node table size asked of the library

static int wExitFlag;
static WORD wActiveNodes;
static WORD wConsoleNode;
static _XFER_BLOCK_HEADER sBlock;  // received headers, and the header of sent messages
static PSTR pPacket;
static char szMessage[MESSAGE_SIZE];

// A station's text must not drive this terminal: control characters show as '?'.
static void make_printable(char* szText) {
    for (; *szText; ++szText)
        if (static_cast<unsigned char>(*szText) < ' ' || *szText == 0x7F) *szText = '?';
}

// Shows one waiting text block; blocks of other types are dropped.
static void receive_block() {
    if (!kroVANRELGetHeader(reinterpret_cast<PSTR>(&sBlock), sizeof sBlock, &pPacket)) return;
    if (sBlock.wType != TEXT_BLOCK) {
        kroVANRELPostListen();
        return;
    }
    // A longer block is cut to the buffer; the text always ends within it.
    const WORD wLength = std::min(sBlock.wLength, MESSAGE_SIZE);
    kroVANRELGetBlock(pPacket, reinterpret_cast<PSTR>(szMessage), wLength);
    szMessage[std::min<WORD>(wLength, MESSAGE_SIZE - 1)] = 0;
    make_printable(szMessage);
    con_printf("%s\n", szMessage);
}

// The partner differs from this station in the lowest bit of the node number.
static void send_message() {
    const WORD wPartner = wConsoleNode ^ 1;
    sBlock.wType = TEXT_BLOCK;
    con_puts("Enter Message : \n");
    // Keys past the 127th of a line are not taken; an ended input sends nothing.
    if (kbd_getline(szMessage, sizeof szMessage) < 0) return;
    sBlock.wLength = static_cast<WORD>(std::strlen(szMessage)) + 1;
    sBlock.wID = 0;
    sBlock.wNode = wConsoleNode;
    sBlock.wUser1 = 0;
    // A partner that does not exist is refused for ever: give up after a while.
    const uint32_t dwStart = timer_ms();
    while (!kroVANRELSendData(reinterpret_cast<PSTR>(&sBlock), sizeof sBlock, reinterpret_cast<PSTR>(szMessage),
                              sBlock.wLength, wPartner)) {
        if (timer_ms() - dwStart >= SEND_GIVE_UP_MS) {
            con_printf("ERROR: could not send the message to node %u.\n", wPartner);
            return;
        }
    }
}

static void take_key(int key) {
    if (key >= 'A' && key <= 'Z') key += 'a' - 'A';
    if (key == 'q') wExitFlag = 1;
    else if (key == 's') send_message();
}

void kroNetworkDemo() {
    wExitFlag = 0;
    wActiveNodes = kroVANRELGetActiveNodes();
    wConsoleNode = kroVANRELGetConsoleNode();
    con_puts("\n\n*********  Vanrel! Demonstration *********\n\n");
    con_printf("Number of Active Nodes       : %d\n", static_cast<int>(wActiveNodes));
    con_printf("Node Number of this Computer : %d\n", static_cast<int>(wConsoleNode));
    con_puts("\n(S)end to station, (Q)uit\n");
    // An idle pass gives the processor away inside kbd_hit until a key or a block comes.
    while (!wExitFlag) {
        receive_block();
        if (kbd_hit()) take_key(kbd_getch());
    }
}

int main(int, char**) {
    if (!kroVCHATInit()) {
        con_puts("ERROR: Could not read VANREL.INI\n");
        return 1;
    }
    con_puts("Vanrel! system initialization started.\n");
    if (kroVANRELInitSystem(NETWORK_NODES) != VANREL_OK) {
        con_puts("ERROR: Vanrel! could not locate IPX or NetBIOS!\n");
        return 1;
    }
    con_puts("\nVanrel! system initialized!\n\n");
    if (wNETInfoFlag) {
        const WORD wType = kroVANRELGetNetworkType();
        if (wType == VANREL_IPX) con_puts("Network is using a IPX based protocol.\n");
        else if (wType == VANREL_NETBIOS) con_puts("Network is using a NetBIOS based protocol.\n");
    }
    con_printf("\nAttempting to Locate %d Nodes.\n", static_cast<int>(wNETNodes));
    if (kroVANRELFindNodes(wNETNodes)) con_puts("\n\nLocated all requested nodes!\n");
    else con_puts("\n\nERROR: could not locate the requested nodes.\n");
    kroNetworkDemo();
    kroVANRELUnInitSystem();
    con_flush();
    return 0;
}
