// netdrv_peer.cpp -- a second station for the driver tests: holds names, echoes datagrams
//
//   netdrv_peer nb-hold NAME MS     add NAME, print "ready CODE", keep it MS ms, delete it
//   netdrv_peer nb-echo NAME MS     add NAME, answer every datagram to NAME with the same
//                                   data sent back to its caller, for MS ms
//   netdrv_peer ipx-echo MS         open socket 4545h, send every packet back to its
//                                   sender, for MS ms
//   netdrv_peer ipx-hold MS         IPX through the settings' network or relay: open socket
//                                   2 (the relay's own) with a listen posted, print "node
//                                   N", wait MS ms, print "control packets passed up N";
//                                   "no ipx" and status 1 when the driver does not answer
//   netdrv_peer relay-ping IP:PORT MS  a plain relay client: register, ping, print
//                                   "pinger N" and "answer N" for each answer within MS ms;
//                                   then a ping from the broadcast node, printing
//                                   "broadcast N" for each control packet to all from N
//   netdrv_peer exit-late NAME      start both drivers, then end; an exit routine
//                                   registered before them closes the socket, deletes
//                                   and re-adds NAME, issues a wait-form receive and
//                                   prints "late DELETE ADD RECEIVE"
// Settings come from the environment as for any program (DOS_NET, DOS_DRIVERS...).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "driver_util.h"
#include "relay_client.h"
#include "platform/ipx_driver.h"
#include "platform/netbios_driver.h"

namespace {

uint16_t seg;

uint8_t* at(unsigned off) { return dpmi_real_ptr(seg, uint16_t(off)); }

void ncb_name(uint8_t* field, const char* name) {
    std::memset(field, ' ', 16);
    std::memcpy(field, name, std::strlen(name) < 16 ? std::strlen(name) : 16);
}

uint8_t netbios(unsigned off) {
    dpmi_rm_regs rm{};
    rm.es = seg;
    rm.ebx = off;
    rm.eax = 0x0100;
    drv::real_int(DPMI_INT_NETBIOS, rm);
    drv::wait_byte(at(off) + 49, NB_PENDING, 10000);
    return dpmi_peek(at(off) + 49);
}

uint8_t name_command(uint8_t command, const char* name) {
    std::memset(at(0), 0, 64);
    at(0)[0] = command;
    ncb_name(at(0) + 26, name);
    return netbios(0);
}

bool before(std::chrono::steady_clock::time_point end) { return std::chrono::steady_clock::now() < end; }

int nb_echo(const char* name, int ms) {
    uint8_t code = name_command(NB_ADD_NAME | NB_NO_WAIT, name);
    uint8_t number = at(0)[3];
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    const unsigned rx = 64, tx = 1024;
    auto post = [&] {
        std::memset(at(rx), 0, 64);
        at(rx)[0] = NB_RECEIVE_DATAGRAM | NB_NO_WAIT;
        at(rx)[3] = number;
        drv::put16le(at(rx) + 4, 128);
        drv::put16le(at(rx) + 6, seg);
        drv::put16le(at(rx) + 8, 512);
        dpmi_rm_regs rm{};
        rm.es = seg;
        rm.ebx = rx;
        drv::real_int(DPMI_INT_NETBIOS, rm);
    };
    post();  // before "ready": the test sends as soon as it reads it
    std::printf("ready %u\n", code);
    std::fflush(stdout);
    while (before(end)) {
        if (dpmi_peek(at(rx) + 49) == NB_PENDING) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        // Copy the datagram out and listen again before answering, so that the
        // caller's next datagram finds a receive posted.
        std::memset(at(tx), 0, 64);
        at(tx)[0] = NB_SEND_DATAGRAM | NB_NO_WAIT;
        at(tx)[3] = number;
        drv::put16le(at(tx) + 4, 2048);
        drv::put16le(at(tx) + 6, seg);
        drv::put16le(at(tx) + 8, drv::get16le(at(rx) + 8));
        std::memcpy(at(tx) + 10, at(rx) + 10, 16);  // back to the caller's name
        std::memcpy(at(2048), at(128), drv::get16le(at(rx) + 8));
        post();
        netbios(tx);
    }
    return 0;
}

int ipx_echo(int ms) {
    dpmi_rm_regs rm{};
    rm.eax = 0xFF;
    rm.edx = 0x4545;
    rm = drv::real_int(DPMI_INT_IPX, rm);
    auto listen = [] {
        uint8_t* e = at(0);
        std::memset(e, 0, 48);
        drv::put16le(e + 10, 0x4545);
        drv::put16le(e + 34, 1);
        drv::put16le(e + 36, 48);
        drv::put16le(e + 38, seg);
        drv::put16le(e + 40, 576);
        dpmi_rm_regs r{};
        r.ebx = IPX_LISTEN_FOR_PACKET;
        r.es = seg;
        drv::real_int(DPMI_INT_IPX, r);
    };
    listen();  // before "ready": the test sends as soon as it reads it
    std::printf("ready %u\n", unsigned(rm.eax & 0xFF));
    std::fflush(stdout);
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (before(end)) {
        if (dpmi_peek(at(0) + 8) != IPX_INUSE_FREE) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        // Send the packet back: destination = its source, same payload.
        uint8_t* h = at(48);
        unsigned length = drv::get16be(h + 2);
        uint8_t* e = at(1024);
        std::memset(e, 0, 48);
        drv::put16le(e + 10, 0x4545);
        std::memcpy(e + 28, h + 22, 6);
        drv::put16le(e + 34, 1);
        drv::put16le(e + 36, 1024 + 48);
        drv::put16le(e + 38, seg);
        drv::put16le(e + 40, uint16_t(length));
        std::memcpy(at(1024 + 48), h, length);
        std::memcpy(at(1024 + 48 + 10), h + 22, 6);
        listen();  // before answering, so that the next packet finds it posted
        dpmi_rm_regs r{};
        r.ebx = IPX_SEND_PACKET;
        r.es = seg;
        r.esi = 1024;
        drv::real_int(DPMI_INT_IPX, r);
    }
    return 0;
}

int ipx_hold(int ms) {
    dpmi_rm_regs rm{};
    rm.eax = 0x7A00;
    if ((drv::real_int(DPMI_INT_MULTIPLEX, rm).eax & 0xFF) != 0xFF) {
        std::printf("no ipx\n");
        return 1;
    }
    rm = {};
    rm.eax = 0xFF;
    rm.edx = 0x0200;  // socket 2, network order
    drv::real_int(DPMI_INT_IPX, rm);
    uint8_t* e = at(0);
    std::memset(e, 0, 48);
    drv::put16le(e + 10, 0x0200);
    drv::put16le(e + 34, 1);
    drv::put16le(e + 36, 48);
    drv::put16le(e + 38, seg);
    drv::put16le(e + 40, 576);
    rm = {};
    rm.ebx = IPX_LISTEN_FOR_PACKET;
    rm.es = seg;
    drv::real_int(DPMI_INT_IPX, rm);
    rm = {};
    rm.ebx = IPX_GET_INTERNETWORK_ADDRESS;
    rm.es = seg;
    rm.esi = 1024;
    drv::real_int(DPMI_INT_IPX, rm);
    std::printf("node %s\n", relay::node_text(at(1024 + 4)).c_str());
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    std::printf("control packets passed up %d\n", dpmi_peek(e + 8) == IPX_INUSE_FREE ? 1 : 0);
    return 0;
}

int relay_ping(const char* server, int ms) {
    relay::client c;
    if (!c.join(server, 5000)) return 1;
    std::printf("pinger %s\n", relay::node_text(c.node).c_str());
    const uint8_t all[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    uint8_t p[relay::HEADER];
    relay::header(p, relay::HEADER, all, c.node, relay::CONTROL_SOCKET);
    c.send(p, sizeof p);
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    bool hostile_sent = false;
    while (before(end)) {
        if (!hostile_sent && !before(end - std::chrono::milliseconds(ms / 2))) {
            relay::header(p, relay::HEADER, all, all, relay::CONTROL_SOCKET);
            c.send(p, sizeof p);
            hostile_sent = true;
        }
        uint8_t answer[2048];
        int n = c.receive(answer, sizeof answer, 50);
        if (n != int(relay::HEADER) || answer[17] != 2 || answer[29] != 2) continue;
        // An answer: to the pinger's control socket, from another one.
        if (std::memcmp(answer + 10, c.node, 6) == 0)
            std::printf("answer %s\n", relay::node_text(answer + 22).c_str());
        else if (std::memcmp(answer + 10, all, 4) == 0)
            std::printf("broadcast %s\n", relay::node_text(answer + 22).c_str());
    }
    return 0;
}

// Runs after the drivers' own exit routine (registered earlier, so it runs later).
void late_exit_routine() {
    dpmi_rm_regs rm{};
    rm.ebx = IPX_CLOSE_SOCKET;
    rm.edx = 0x4545;
    drv::real_int(DPMI_INT_IPX, rm);
    const char* name = std::getenv("NETDRV_LATE_NAME");
    uint8_t deleted = name_command(NB_DELETE_NAME | NB_NO_WAIT, name);
    uint8_t added = name_command(NB_ADD_NAME, name);
    // A wait-form receive: only the stopped thread could end it.
    std::memset(at(0), 0, 64);
    at(0)[0] = NB_RECEIVE_BROADCAST;
    drv::put16le(at(0) + 4, 512);
    drv::put16le(at(0) + 6, seg);
    drv::put16le(at(0) + 8, 64);
    uint8_t received = netbios(0);
    std::printf("late %u %u %u\n", deleted, added, received);
    std::fflush(stdout);
}

int exit_late(const char* name) {
    setenv("NETDRV_LATE_NAME", name, 1);
    std::atexit(late_exit_routine);
    dpmi_rm_regs rm{};
    rm.eax = 0xFF;
    rm.edx = 0x4545;
    drv::real_int(DPMI_INT_IPX, rm);
    std::printf("added %u\n", name_command(NB_ADD_NAME | NB_NO_WAIT, name));
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    seg = drv::alloc_segment(4096);
    if (!seg) return 2;
    std::string mode = argv[1];
    if (mode == "ipx-echo") return ipx_echo(std::atoi(argv[2]));
    if (mode == "ipx-hold") return ipx_hold(std::atoi(argv[2]));
    if (mode == "exit-late") return exit_late(argv[2]);
    if (argc < 4) return 2;
    if (mode == "relay-ping") return relay_ping(argv[2], std::atoi(argv[3]));
    if (mode == "nb-echo") return nb_echo(argv[2], std::atoi(argv[3]));
    if (mode == "nb-hold") {
        uint8_t code = name_command(NB_ADD_NAME | NB_NO_WAIT, argv[2]);
        std::printf("ready %u\n", code);
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[3])));
        std::printf("released %u\n", name_command(NB_DELETE_NAME | NB_NO_WAIT, argv[2]));
        std::fflush(stdout);
        return 0;
    }
    return 2;
}
