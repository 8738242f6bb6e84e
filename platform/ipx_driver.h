// ipx_driver.h -- IPX driver over UDP: event control blocks, sockets and codes of the real driver
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/dpmi.h"

// Programs reach the driver only through DPMI function 0300h (dpmi.h):
//   interrupt 2Fh, AX=7A00h  -> AL=FFh when loaded, ES:DI entry point (not callable)
//   interrupt 7Ah, BX=function:
//     00h open socket    AL=FFh stays open until closed (00h: until program ends),
//                        DX=socket (network order; 0 = pick one) -> AL code, DX socket
//     01h close socket   DX=socket; cancels the listens posted on it (code FCh)
//     02h get local target  ES:SI 12-byte net/node/socket, ES:DI 6-byte reply
//                        -> AL 00h or FAh (no path), CX ticks to reach it
//     03h send packet    ES:SI ECB        04h listen for packet  ES:SI ECB
//     06h cancel event   ES:SI ECB -> AL 00h, or F9h when not pending
//     08h get interval marker -> AX ticks (18.2 per second)
//     09h get internetwork address  ES:SI 10-byte reply (network, node)
//     0Ah relinquish control
//
// A station is one running program. Each IPX packet travels as one UDP datagram
// holding the 30-byte IPX header (big-endian fields, as the ECB's fragment 0 gives it)
// and the payload. Node address = IPv4 address + UDP port (big-endian), network
// number 0. A send fills in the header's length, source network, node and socket.
// Datagrams that are short (< 30), long (> 576), inconsistent with their own length
// field, not addressed to this node or the broadcast node, or for a socket that is
// not open are dropped. Packets for an open socket without a posted listen wait in a
// receive buffer of 256 packets for the next listen.
//
// The network: stations bind the first free UDP port of DOS_IPX_PORT ..
// DOS_IPX_PORT + DOS_NET_STATIONS - 1 on the DOS_NET address; a broadcast goes to
// every port of that range, so copies on one machine find each other with no
// settings. The station's own broadcasts reach its own posted listens too.
//
// Settings (environment):
//   DOS_NET           the network: a loopback address (default 127.0.0.1; tests use
//                     their own, e.g. 127.0.7.1, to stay apart), a LAN broadcast
//                     address (192.168.1.255) or an interface name (eth0)
//   DOS_IPX_PORT      first UDP port of the IPX stations (default 19010)
//   DOS_NET_STATIONS  ports in each range, the most stations per machine (default 32)
//   DOS_IPX_SERVER    HOST:PORT of an IPX-over-UDP relay server (the one built into
//                     DOS emulators): the station registers with it, takes the node it
//                     assigns, and sends and receives every packet through it
//   DOS_IPX_SOCKETS_BUSY  IPX sockets already opened by another program of this
//                     station, hex, comma-separated (e.g. "4545"): opening one answers
//                     IPX_SOCKET_ALREADY_OPEN

// IPX functions (BX of interrupt 7Ah).
constexpr uint16_t IPX_OPEN_SOCKET = 0x00;
constexpr uint16_t IPX_CLOSE_SOCKET = 0x01;
constexpr uint16_t IPX_GET_LOCAL_TARGET = 0x02;
constexpr uint16_t IPX_SEND_PACKET = 0x03;
constexpr uint16_t IPX_LISTEN_FOR_PACKET = 0x04;
constexpr uint16_t IPX_SCHEDULE_EVENT = 0x05;  // not offered: AL = IPX_NOT_SUPPORTED
constexpr uint16_t IPX_CANCEL_EVENT = 0x06;
constexpr uint16_t IPX_GET_INTERVAL_MARKER = 0x08;
constexpr uint16_t IPX_GET_INTERNETWORK_ADDRESS = 0x09;
constexpr uint16_t IPX_RELINQUISH_CONTROL = 0x0A;

// ECB in-use byte (offset 8): 0 once the driver is done with the ECB.
constexpr uint8_t IPX_INUSE_FREE = 0x00;
constexpr uint8_t IPX_INUSE_SENDING = 0xFF;
constexpr uint8_t IPX_INUSE_LISTENING = 0xFE;

// ECB completion codes (offset 9) and open-socket / local-target results in AL.
constexpr uint8_t IPX_SUCCESS = 0x00;
constexpr uint8_t IPX_NOT_SUPPORTED = 0xF0;
constexpr uint8_t IPX_CANNOT_CANCEL = 0xF9;
constexpr uint8_t IPX_NO_PATH = 0xFA;
constexpr uint8_t IPX_CANCELLED = 0xFC;
constexpr uint8_t IPX_MALFORMED = 0xFD;       // send: bad fragments or size above 576
constexpr uint8_t IPX_PACKET_OVERFLOW = 0xFD;  // listen: packet larger than the fragments
constexpr uint8_t IPX_SOCKET_TABLE_FULL = 0xFE;
constexpr uint8_t IPX_UNDELIVERABLE = 0xFE;
constexpr uint8_t IPX_SOCKET_ALREADY_OPEN = 0xFF;
constexpr uint8_t IPX_SOCKET_NOT_OPEN = 0xFF;  // listen on a socket that is not open

constexpr unsigned IPX_HEADER_SIZE = 30;
constexpr unsigned IPX_MAX_PACKET = 576;  // header included
constexpr unsigned IPX_MAX_SOCKETS = 20;  // open sockets per station
constexpr unsigned IPX_ECB_SIZE = 36;     // fixed part, fragment descriptors follow

// Served through dpmi_int31; declared for the DPMI host.
void ipx_multiplex(dpmi_rm_regs* r);  // interrupt 2Fh
void ipx_interrupt(dpmi_rm_regs* r);  // interrupt 7Ah
bool ipx_loaded();
// Closes every socket (posted listens end with IPX_CANCELLED), stops the driver thread
// and releases the UDP port. The next request starts the station again.
void ipx_shutdown();

// Tests: while held, sends stay in flight (in-use FFh) instead of completing; releasing
// transmits and completes them in order.
void ipx_test_hold_sends(bool hold);
// The station's UDP port (0 before the driver started).
uint16_t ipx_station_port();
// Tests: returns once every datagram that reached the station before the call has been
// handled (false when that takes more than 2 s), so that a test need not guess with a
// sleep how long the driver takes.
bool ipx_test_drain();
// Tests and fuzzing: handles `data` as a datagram from ip:port (host order), exactly as
// one arriving from the network.
void ipx_test_receive(const uint8_t* data, size_t n, uint32_t ip, uint16_t port);
