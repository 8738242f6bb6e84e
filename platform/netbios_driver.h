// netbios_driver.h -- NetBIOS driver over UDP: network control blocks, names and datagrams
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/dpmi.h"

// Programs reach the driver only through DPMI function 0300h (dpmi.h): interrupt 5Ch
// with ES:BX = real-mode address of a 64-byte NCB. AL returns the immediate code.
// A no-wait command (80h set) answers at once with bCompletionCode (offset 49) = FFh
// and finishes later on the driver thread: the driver writes the NCB fields, then the
// return code (offset 1) and last the completion code, with release ordering. A wait
// command returns only when done, its final code in AL.
//
// Commands: 7Fh invalid (answers 03h), 30h add name, 31h delete name, 33h adapter
// status, 35h cancel, 32h reset, 20h send datagram, 21h receive datagram, 22h send
// broadcast datagram, 23h receive broadcast datagram (each also with 80h: no-wait).
//
//  - Add name claims the name on the network: the station broadcasts a claim every
//    80 ms; it succeeds after three rounds with no objection and fails with
//    NB_NAME_IN_USE_REMOTE when another station still holds the name after
//    DOS_NETBIOS_CLAIM_MS. Stations object only for names they have registered, so
//    a name freed while another station waits for it is granted to the waiter.
//  - Adapter status for a name of this station or "*": the 6-byte unit ID is the
//    station's IPv4 address + UDP port, unique on the network. For another
//    station's name the status is asked over the network (NB_COMMAND_TIMED_OUT when
//    nobody answers within a second).
//  - Datagrams (at most 512 bytes) reach every station holding the called name,
//    including this one (sent to all stations until the holder has answered, then
//    to the holder alone); broadcast datagrams reach every station, this one
//    included.
//    A receive with name number FFh takes a datagram for any name of the station.
//    Datagrams arriving while no receive for them is posted wait (256 at most) for
//    the next matching receive.
//  - Cancel (buffer address = the NCB to cancel) ends a pending receive or adapter
//    status with NB_CANCELLED (an add name in progress: NB_NOT_CANCELLABLE).
//  - Delete name ends the receives waiting on that name's number (NB_NAME_DELETED).
// Name commands therefore never wait without end: a claim ends within
// DOS_NETBIOS_CLAIM_MS, a remote status within a second.
//
// The network: as for IPX (ipx_driver.h), on its own port range. Settings (environment):
//   DOS_NET, DOS_NET_STATIONS   shared with IPX
//   DOS_NETBIOS_PORT      first UDP port of the NetBIOS stations (default 19266)
//   DOS_NETBIOS_CLAIM_MS  longest wait for a name another station holds (default 3000)

// Command codes (offset 0); NB_NO_WAIT added gives the no-wait form.
constexpr uint8_t NB_NO_WAIT = 0x80;
constexpr uint8_t NB_SEND_DATAGRAM = 0x20;
constexpr uint8_t NB_RECEIVE_DATAGRAM = 0x21;
constexpr uint8_t NB_SEND_BROADCAST = 0x22;
constexpr uint8_t NB_RECEIVE_BROADCAST = 0x23;
constexpr uint8_t NB_ADD_NAME = 0x30;
constexpr uint8_t NB_DELETE_NAME = 0x31;
constexpr uint8_t NB_RESET = 0x32;
constexpr uint8_t NB_ADAPTER_STATUS = 0x33;
constexpr uint8_t NB_CANCEL = 0x35;
constexpr uint8_t NB_INVALID_COMMAND = 0x7F;

// Return and completion codes.
constexpr uint8_t NB_SUCCESS = 0x00;
constexpr uint8_t NB_ILLEGAL_BUFFER_LENGTH = 0x01;
constexpr uint8_t NB_INVALID_COMMAND_CODE = 0x03;
constexpr uint8_t NB_COMMAND_TIMED_OUT = 0x05;
constexpr uint8_t NB_MESSAGE_INCOMPLETE = 0x06;
constexpr uint8_t NB_CANCELLED = 0x0B;
constexpr uint8_t NB_DUPLICATE_LOCAL_NAME = 0x0D;
constexpr uint8_t NB_NAME_TABLE_FULL = 0x0E;
constexpr uint8_t NB_ILLEGAL_NAME_NUMBER = 0x13;
constexpr uint8_t NB_NAME_NOT_FOUND = 0x15;
constexpr uint8_t NB_NAME_IN_USE_REMOTE = 0x16;
constexpr uint8_t NB_NAME_DELETED = 0x17;
constexpr uint8_t NB_INTERFACE_BUSY = 0x21;
constexpr uint8_t NB_INVALID_ADAPTER = 0x23;
constexpr uint8_t NB_CANCEL_NOT_FOUND = 0x24;  // command completed while cancel occurring
constexpr uint8_t NB_NOT_CANCELLABLE = 0x26;
constexpr uint8_t NB_PENDING = 0xFF;

constexpr unsigned NB_NCB_SIZE = 64;
constexpr unsigned NB_NAME_SIZE = 16;
constexpr unsigned NB_MAX_DATAGRAM = 512;
constexpr unsigned NB_MAX_NAMES = 16;  // names of this station besides its permanent one
constexpr unsigned NB_STATUS_SIZE = 60 + 18 * 20;  // fixed part and 20 name entries

// Served through dpmi_int31; declared for the DPMI host.
void netbios_interrupt(dpmi_rm_regs* r);  // interrupt 5Ch
bool netbios_loaded();
// Ends pending commands (NB_CANCELLED), drops the names, stops the driver thread and
// releases the UDP port. The next request starts the station again.
void netbios_shutdown();

// Tests: the station's UDP port (0 before the driver started) and its unit ID.
uint16_t netbios_station_port();
void netbios_unit_id(uint8_t id[6]);
// Tests: while held, send datagrams stay pending (completion FFh); releasing sends them
// in order and completes them.
void netbios_test_hold_sends(bool hold);
// Tests: returns once every datagram that reached the station before the call has been
// handled, replies to it that came back to this station included in a second call
// (false when that takes more than 2 s).
bool netbios_test_drain();
// Tests and fuzzing: handles `data` as a datagram from ip:port (host order), exactly as
// one arriving from the network.
void netbios_test_receive(const uint8_t* data, size_t n, uint32_t ip, uint16_t port);
