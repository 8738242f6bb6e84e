// netbios_driver_test.cpp -- the NetBIOS driver through interrupt 5Ch, with peer processes
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "driver_util.h"
#include "platform/ipx_driver.h"
#include "platform/netbios_driver.h"

// Exercises the NetBIOS driver by placing 64-byte network control blocks (NCBs) in one DOS
// segment, issuing them through interrupt 5Ch, and watching each block's completion byte leave the
// pending value; one last test drives the IPX interrupt the same way. The NetBios fixture starts
// the driver on a private network for each test and divides the segment into NCB slots and data
// buffers. Its helpers fill a slot, issue it and, for sends and name commands, wait for
// completion. Other stations are played by raw UDP sockets sending hand-built messages with a
// 40-byte header, by netbios_test_receive handing messages straight to the driver, or by
// netdrv_peer processes whose output lines peer_process reads. Receives are posted no-wait and
// polled later, so the order of posting and sending decides which slot takes what.
extern char** environ;

namespace {

// The port the driver's own station uses: AdapterStatusGivesTheUnitId expects it in the last two
// bytes of the unit ID, and stations played by the tests sit on ports just above it.
constexpr uint16_t FIRST_PORT = 19266;

// A netdrv_peer process whose standard output the test reads line by line.
struct peer_process {
    // -1 means there is no child to kill or reap.
    pid_t pid = -1;
    // Read end of the pipe that carries the child's standard output; -1 if the pipe could not be
    // made.
    int out = -1;
    // Bytes read but not yet returned; a partial line is kept here across calls to line().
    std::string pending;

    // Spawns NETDRV_PEER with its own path as argv[0] ahead of `args`, with its standard output
    // redirected into a pipe. If the pipe or the spawn fails, pid stays -1, so the destructor
    // kills nothing.
    explicit peer_process(std::vector<std::string> args) {
        int fds[2];
        if (pipe(fds) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // In the child the write end becomes standard output and the read end is closed, so only
        // the parent reads.
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        args.insert(args.begin(), NETDRV_PEER);
        std::vector<char*> argv;
        // The argv pointers point into `args`, which lives until the constructor returns and so
        // outlasts the spawn.
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid, NETDRV_PEER, &fa, nullptr, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        // Closing the parent's copy of the write end lets read() return 0 once the child exits,
        // which line() turns into "".
        close(fds[1]);
        out = fds[0];
    }
    // SIGKILL, then waitpid to reap the child; a test that reaped it itself sets pid to -1 to skip
    // both.
    ~peer_process() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (out >= 0) close(out);
    }
    // The next line of output, or "" after `ms` without one.
    std::string line(int ms) {
        // One deadline covers every poll in this call, so a line that arrives in pieces still
        // counts against the same `ms`.
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            // Buffered lines are returned before reading more; the newline itself is dropped.
            size_t nl = pending.find('\n');
            if (nl != std::string::npos) {
                std::string l = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                return l;
            }
            // The time left is recomputed on each pass: with ms=5000 and 1200 already spent, the
            // poll waits up to 3800.
            int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                               end - std::chrono::steady_clock::now()).count());
            if (left <= 0) return "";
            pollfd p{out, POLLIN, 0};
            if (poll(&p, 1, left) <= 0) return "";
            char buf[256];
            ssize_t n = read(out, buf, sizeof buf);
            // 0 means the child closed its end; any partial line stays in `pending` and "" is
            // returned.
            if (n <= 0) return "";
            pending.append(buf, size_t(n));
        }
    }
};

// Each test starts the netbios driver on a private network and gets a 16 KB DOS segment. NCB slot
// i is the 64 bytes at i*64, and buffer b is the 512 bytes at 4096+b*512, so slot 3 is at 192 and
// buffer 3 at 5632. TearDown resets the DPMI test state after each test.
struct NetBios : ::testing::Test {
    std::string net = drv::private_network();
    uint16_t seg = 0;

    void SetUp() override {
        // Bounds how long adding a name may wait on other stations, which keeps add() to about a
        // second; NameHeldByAnotherStationIsRefused checks that bound.
        setenv("DOS_NETBIOS_CLAIM_MS", "800", 1);
        drv::start("netbios", net);
        // 16 KB holds 64 NCB slots in the first 4 KB and 24 buffers of 512 after them.
        seg = drv::alloc_segment(16 * 1024);
        ASSERT_NE(seg, 0);
    }
    void TearDown() override { dpmi_test_reset(); }

    // i must stay below 64, or the slot runs into the buffer area at 4096.
    uint8_t* ncb(unsigned i) { return dpmi_real_ptr(seg, uint16_t(i * 64)); }
    uint8_t* buffer(unsigned i) { return dpmi_real_ptr(seg, uint16_t(4096 + i * 512)); }

    // Clears the whole NCB, sets the command at byte 0 and marks byte 49, the completion code, as
    // pending, so a wait on that byte sees a change only when the driver finishes.
    void prepare(unsigned i, uint8_t command) {
        std::memset(ncb(i), 0, 64);
        ncb(i)[0] = command;
        ncb(i)[49] = NB_PENDING;
    }
    // Points NCB i at buffer b as a far pointer, with the offset at bytes 4-5 and the segment at
    // 6-7, and sets the length at byte 8; on receives the driver writes the delivered length back
    // into byte 8.
    void set_buffer(unsigned i, unsigned b, uint16_t length) {
        drv::put16le(ncb(i) + 4, uint16_t(4096 + b * 512));
        drv::put16le(ncb(i) + 6, seg);
        drv::put16le(ncb(i) + 8, length);
    }
    // ES:BX points at NCB i; the return value is AL, the immediate return code. For no-wait
    // commands the final code arrives later in byte 49.
    uint8_t issue(unsigned i) {
        dpmi_rm_regs rm{};
        rm.eax = 0x0100;
        rm.es = seg;
        rm.ebx = i * 64;
        return uint8_t(drv::real_int(DPMI_INT_NETBIOS, rm).eax);
    }
    // Issues and waits for the completion code, for at most `ms`.
    uint8_t run(unsigned i, int ms = 5000) {
        issue(i);
        // If the wait runs out, byte 49 still reads NB_PENDING, and the caller's expectation fails
        // on that value.
        drv::wait_byte(ncb(i) + 49, NB_PENDING, ms);
        return dpmi_peek(ncb(i) + 49);
    }
    // Names are 16 bytes padded with spaces; callers pass at most 16 characters.
    static void put_name(uint8_t* field, const char* name) {
        std::memset(field, ' ', 16);
        std::memcpy(field, name, std::strlen(name));
    }
    // On success the driver writes the assigned name number into byte 3, which tests read back as
    // ncb(i)[3].
    uint8_t add(unsigned i, const char* name, uint8_t command = NB_ADD_NAME | NB_NO_WAIT) {
        prepare(i, command);
        put_name(ncb(i) + 26, name);
        return run(i);
    }
    uint8_t del(unsigned i, const char* name) {
        prepare(i, NB_DELETE_NAME | NB_NO_WAIT);
        put_name(ncb(i) + 26, name);
        return run(i);
    }
    // Posts a no-wait receive for name number `number` into buffer i and returns without waiting;
    // the caller polls byte 49. Number 0xFF takes datagrams to any local name.
    void receive(unsigned i, uint8_t command, uint8_t number, uint16_t length = 512) {
        prepare(i, command | NB_NO_WAIT);
        ncb(i)[3] = number;
        set_buffer(i, i, length);
        issue(i);
    }
    // `to` goes into the call name at byte 10; broadcasts pass null and leave it zeroed. The data
    // is copied into buffer i before issuing, and the completion code is awaited.
    uint8_t send(unsigned i, uint8_t command, uint8_t number, const char* to, const std::string& data) {
        prepare(i, command | NB_NO_WAIT);
        ncb(i)[3] = number;
        if (to) put_name(ncb(i) + 10, to);
        set_buffer(i, i, uint16_t(data.size()));
        std::memcpy(buffer(i), data.data(), data.size());
        return run(i);
    }
    std::string received(unsigned i) {
        // Uses the length the driver reported in byte 8, not the buffer's capacity.
        return std::string(reinterpret_cast<char*>(buffer(i)), drv::get16le(ncb(i) + 8));
    }
};

TEST_F(NetBios, PresenceCheckAndUnknownCommandsAnswerInvalidCommand) {
    // For each command tried, AL, byte 49 and byte 1 must all carry the refusal.
    for (uint8_t command : {uint8_t(0x7F), uint8_t(0x10), uint8_t(0xEE)}) {
        prepare(0, command);
        EXPECT_EQ(issue(0), NB_INVALID_COMMAND_CODE) << int(command);
        EXPECT_EQ(dpmi_peek(ncb(0) + 49), NB_INVALID_COMMAND_CODE);
        EXPECT_EQ(ncb(0)[1], NB_INVALID_COMMAND_CODE);
    }
    prepare(0, NB_ADD_NAME);
    // Only adapter 0 answers; an otherwise valid add naming adapter 1 is refused in AL.
    ncb(0)[48] = 1;  // second adapter
    put_name(ncb(0) + 26, "X");
    EXPECT_EQ(issue(0), NB_INVALID_ADAPTER);
}

TEST_F(NetBios, LocalNameTable) {
    struct step {
        const char* what;
        bool add;
        const char* name;
        uint8_t code;
    };
    // The steps run in order against one table, so each result depends on the ones before: the
    // second ALPHA collides with the first, and the last add succeeds only because of the delete.
    const step steps[] = {
        {"new name", true, "ALPHA", NB_SUCCESS},
        {"same name again", true, "ALPHA", NB_DUPLICATE_LOCAL_NAME},
        {"second name", true, "BETA", NB_SUCCESS},
        {"'*' is no name", true, "*", NB_NAME_NOT_FOUND},
        {"delete", false, "ALPHA", NB_SUCCESS},
        {"delete again", false, "ALPHA", NB_NAME_NOT_FOUND},
        {"add after delete", true, "ALPHA", NB_SUCCESS},
    };
    for (const step& s : steps) EXPECT_EQ(s.add ? add(0, s.name) : del(0, s.name), s.code) << s.what;
    add(0, "GAMMA");
    uint8_t gamma = ncb(0)[3];
    // Without NB_NO_WAIT, the interrupt returns only when the add is done, so byte 49 already
    // holds the final code.
    add(1, "DELTA", NB_ADD_NAME);  // the wait form returns when done
    EXPECT_EQ(dpmi_peek(ncb(1) + 49), NB_SUCCESS);
    EXPECT_GE(gamma, 2);
    EXPECT_NE(ncb(1)[3], gamma) << "each name its own number";
    // Adds N0, N1, ... until an add fails. ALPHA, BETA, GAMMA and DELTA are already held, so the
    // names added plus 4 must equal NB_MAX_NAMES.
    unsigned more = 0;
    char name[8];
    for (;;) {
        std::snprintf(name, sizeof name, "N%u", more);
        if (add(2, name) != NB_SUCCESS) break;
        ++more;
    }
    EXPECT_EQ(dpmi_peek(ncb(2) + 49), NB_NAME_TABLE_FULL);
    EXPECT_EQ(more + 4, NB_MAX_NAMES);
}

TEST_F(NetBios, AdapterStatusGivesTheUnitId) {
    ASSERT_EQ(add(0, "d52a"), NB_SUCCESS);
    prepare(1, NB_ADAPTER_STATUS | NB_NO_WAIT);
    put_name(ncb(1) + 10, "d52a");
    set_buffer(1, 1, NB_STATUS_SIZE);
    EXPECT_EQ(run(1), NB_SUCCESS);
    uint8_t id[6];
    // The unit ID is the network's IPv4 address in its first four bytes and the station's port,
    // big-endian, in its last two; the status reply begins with it.
    netbios_unit_id(id);
    in_addr a{};
    inet_pton(AF_INET, net.c_str(), &a);
    EXPECT_EQ(std::memcmp(id, &a, 4), 0);
    EXPECT_EQ(drv::get16be(id + 4), FIRST_PORT);
    EXPECT_EQ(std::memcmp(buffer(1), id, 6), 0);
    // The name count is at offset 58 of the 60-byte header, and each name entry takes 18 bytes, so
    // one name gives a reported length of 60 + 18 = 78.
    EXPECT_EQ(drv::get16le(buffer(1) + 58), 1) << "one name";
    EXPECT_EQ(std::memcmp(buffer(1) + 60, "d52a", 4), 0);
    EXPECT_EQ(drv::get16le(ncb(1) + 8), 60 + 18);

    // "*" asks the own adapter; a short buffer gets what fits and "incomplete".
    prepare(2, NB_ADAPTER_STATUS | NB_NO_WAIT);
    put_name(ncb(2) + 10, "*");
    std::memset(buffer(2), 0xAB, 64);
    // The reply is longer than 40 bytes, so only its first 40 are written, with the unit ID among
    // them.
    set_buffer(2, 2, 40);
    EXPECT_EQ(run(2), NB_MESSAGE_INCOMPLETE);
    EXPECT_EQ(std::memcmp(buffer(2), id, 6), 0);
    EXPECT_EQ(buffer(2)[40], 0xAB) << "nothing past the buffer";

    // Nobody holds the name: the query times out within its second.
    prepare(3, NB_ADAPTER_STATUS | NB_NO_WAIT);
    put_name(ncb(3) + 10, "NOBODY");
    set_buffer(3, 3, NB_STATUS_SIZE);
    // 3000 ms leaves room past that second, so the code read back is the driver's timeout and not
    // a byte still pending.
    EXPECT_EQ(run(3, 3000), NB_COMMAND_TIMED_OUT);
}

TEST_F(NetBios, DatagramsReachTheHolderOfTheCalledNameAndBroadcastsEveryone) {
    ASSERT_EQ(add(0, "SELF"), NB_SUCCESS);
    uint8_t self = ncb(0)[3];
    ASSERT_EQ(add(1, "OTHER"), NB_SUCCESS);
    uint8_t other = ncb(1)[3];
    // Slot 2 listens for OTHER, slot 3 for any name and slot 4 for broadcasts; slot 2 still
    // pending shows that posting alone completes nothing.
    receive(2, NB_RECEIVE_DATAGRAM, other);
    receive(3, NB_RECEIVE_DATAGRAM, 0xFF);
    receive(4, NB_RECEIVE_BROADCAST, 0);
    EXPECT_EQ(dpmi_peek(ncb(2) + 49), NB_PENDING);

    // Slot 3 is the only posted receive that matches SELF, so it takes this datagram.
    EXPECT_EQ(send(5, NB_SEND_DATAGRAM, self, "SELF", "to self"), NB_SUCCESS);
    ASSERT_TRUE(drv::wait_byte(ncb(3) + 49, NB_PENDING, 2000)) << "any-name receive takes it";
    EXPECT_EQ(received(3), "to self");
    EXPECT_EQ(std::memcmp(ncb(3) + 10, "SELF ", 5), 0) << "caller's name filled in";
    EXPECT_EQ(dpmi_peek(ncb(2) + 49), NB_PENDING) << "receive for OTHER not taken";

    // Of the directed receives, only slot 2 is left, and it matches OTHER.
    EXPECT_EQ(send(6, NB_SEND_DATAGRAM, self, "OTHER", "to other"), NB_SUCCESS);
    ASSERT_TRUE(drv::wait_byte(ncb(2) + 49, NB_PENDING, 2000));
    EXPECT_EQ(received(2), "to other");

    EXPECT_EQ(send(7, NB_SEND_BROADCAST, self, nullptr, "everyone"), NB_SUCCESS);
    ASSERT_TRUE(drv::wait_byte(ncb(4) + 49, NB_PENDING, 2000));
    EXPECT_EQ(received(4), "everyone");

    // A datagram larger than the receive buffer: what fits, and "incomplete".
    receive(8, NB_RECEIVE_BROADCAST, 0, 5);
    // Bytes after the fifth are set to 0xCD: 16 bytes are sent, 5 are kept, and the 0xCD checked
    // below shows nothing was written past the length.
    std::memset(buffer(8) + 5, 0xCD, 20);
    EXPECT_EQ(send(9, NB_SEND_BROADCAST, self, nullptr, "longer than five"), NB_SUCCESS);
    ASSERT_TRUE(drv::wait_byte(ncb(8) + 49, NB_PENDING, 2000));
    EXPECT_EQ(dpmi_peek(ncb(8) + 49), NB_MESSAGE_INCOMPLETE);
    EXPECT_EQ(received(8), "longe");
    EXPECT_EQ(buffer(8)[5], 0xCD);
}

// A directed datagram goes to every station until the holder of the called name has
// answered; then to the holder alone, until another station claims the name or a
// second holder answers.
TEST_F(NetBios, DirectedDatagramsGoToTheLearnedHolderOnly) {
    ASSERT_EQ(add(0, "SELF"), NB_SUCCESS);
    uint8_t self = ncb(0)[3];
    // Bound in the driver's port range, this socket shows whether a datagram went out to every
    // station.
    drv::raw_udp other(net, FIRST_PORT + 3);  // another station of the range
    ASSERT_GE(other.fd, 0);
    // Sends `text` to SELF and returns whether the raw station also got a copy. The local receive
    // must always get it. The network copy is found by skipping other messages until one of type 3
    // carries `text` after the 40-byte header; 300 ms with nothing counts as not sent.
    auto fanned_out = [&](const char* text) {
        receive(1, NB_RECEIVE_DATAGRAM, self);
        EXPECT_EQ(send(2, NB_SEND_DATAGRAM, self, "SELF", text), NB_SUCCESS);
        EXPECT_TRUE(drv::wait_byte(ncb(1) + 49, NB_PENDING, 2000)) << text;
        EXPECT_EQ(received(1), text);
        for (;;) {  // skip claims and holder answers; look for the datagram
            std::vector<uint8_t> got = other.receive(300);
            if (got.empty()) return false;
            if (got.size() > 40 && got[2] == 3) return std::string(got.begin() + 40, got.end()) == text;
        }
    };
    EXPECT_TRUE(fanned_out("first")) << "holder unknown: to everyone";
    // Draining delivers the driver's own holder answer for SELF, after which the driver knows the
    // holder.
    ASSERT_TRUE(netbios_test_drain());  // its answer is on the way
    EXPECT_FALSE(fanned_out("second")) << "holder learned: to it alone";

    // Another station claims the name: the holder may have changed.
    std::vector<uint8_t> m(40, 0);
    m[0] = 'N';
    m[1] = 'B';
    m[2] = 1;  // claim
    std::memcpy(m.data() + 8, "SELF            ", 16);
    other.send_to(FIRST_PORT, m);
    ASSERT_TRUE(netbios_test_drain());
    EXPECT_TRUE(fanned_out("third")) << "claimed elsewhere: to everyone again";

    // A second station answers as holder too: keep sending to everyone.
    m[2] = 7;  // holder
    other.send_to(FIRST_PORT, m);
    ASSERT_TRUE(netbios_test_drain());
    // Both sends reach the raw station: with two holders answered, the driver keeps fanning out.
    EXPECT_TRUE(fanned_out("fourth"));
    EXPECT_TRUE(fanned_out("fifth"));
}

// Datagrams that arrive while no receive for them is posted wait, oldest first, in a
// buffer of 256 for the next receive that matches them; the rest are dropped.
TEST_F(NetBios, DatagramsWaitForTheNextMatchingReceive) {
    ASSERT_EQ(add(0, "SELF"), NB_SUCCESS);
    uint8_t self = ncb(0)[3];
    ASSERT_EQ(add(1, "GONE"), NB_SUCCESS);
    // Both directed datagrams arrive with no receive posted, so they take the first two places.
    EXPECT_EQ(send(2, NB_SEND_DATAGRAM, self, "SELF", "to self"), NB_SUCCESS);
    EXPECT_EQ(send(2, NB_SEND_DATAGRAM, self, "GONE", "to gone"), NB_SUCCESS);
    // 300 broadcasts meet 254 free places: "broadcast 0" to "broadcast 253" are kept and the last
    // 46 dropped.
    for (unsigned k = 0; k < 300; ++k) {
        EXPECT_EQ(send(3, NB_SEND_BROADCAST, self, nullptr, "broadcast " + std::to_string(k)), NB_SUCCESS);
        // Draining every 50 sends lets the driver read the socket before it fills, so any loss is
        // counted against the driver's own buffer.
        if (k % 50 == 49) {
            ASSERT_TRUE(netbios_test_drain());  // no kernel drops
        }
    }
    ASSERT_TRUE(netbios_test_drain());

    // A receive that matches something waiting ends at once.
    receive(4, NB_RECEIVE_DATAGRAM, self);
    EXPECT_EQ(dpmi_peek(ncb(4) + 49), NB_SUCCESS);
    EXPECT_EQ(received(4), "to self");
    EXPECT_EQ(std::memcmp(ncb(4) + 10, "SELF ", 5), 0);
    EXPECT_EQ(del(5, "GONE"), NB_SUCCESS) << "drops what waits for that name";
    // GONE's datagram went with the name and "to self" was taken, so no directed datagram is left
    // for this receive.
    receive(4, NB_RECEIVE_DATAGRAM, 0xFF);
    EXPECT_EQ(dpmi_peek(ncb(4) + 49), NB_PENDING);

    unsigned got = 0;
    // Each broadcast receive completes at once while one is waiting; the first that stays pending
    // marks the end and is left posted.
    for (;;) {
        receive(6, NB_RECEIVE_BROADCAST, 0);
        if (dpmi_peek(ncb(6) + 49) == NB_PENDING) break;
        ASSERT_EQ(received(6), "broadcast " + std::to_string(got)) << "oldest first";
        ++got;
    }
    EXPECT_EQ(got, 256u - 2) << "256 in all, the two datagrams among them";
}

// A datagram taken from the middle of the receive buffer frees its place at once: with
// one datagram left unclaimed at the head and the 255 behind it taken, the buffer has
// room for 255 more. Datagrams are handed to the driver directly, so none is lost on
// the way.
TEST_F(NetBios, TakenDatagramsFreeTheirPlaceInTheReceiveBuffer) {
    ASSERT_EQ(add(0, "SELF"), NB_SUCCESS);
    const uint8_t self = ncb(0)[3];
    // The socket only supplies the IP and port stamped as the sender of each handed-in message.
    drv::raw_udp peer(net);
    // Builds a message with its type at byte 2, the called name at 8 and the caller at 24, then
    // hands it to the driver. Type 3 goes to a name; type 4 is taken by broadcast receives.
    auto arrive = [&](uint8_t type, const std::string& text) {
        std::vector<uint8_t> m(40 + text.size(), 0);
        m[0] = 'N';
        m[1] = 'B';
        m[2] = type;
        put_name(m.data() + 8, "SELF");
        put_name(m.data() + 24, "PEER");
        std::memcpy(m.data() + 40, text.data(), text.size());
        netbios_test_receive(m.data(), m.size(), peer.ip, peer.port);
    };
    // True only if a broadcast receive completed at once with `text`, meaning it was waiting in
    // order.
    auto take = [&](const std::string& text) {
        receive(1, NB_RECEIVE_BROADCAST, 0);
        return dpmi_peek(ncb(1) + 49) == NB_SUCCESS && received(1) == text;
    };
    // 1 + 255 arrivals fill all 256 places.
    arrive(3, "unclaimed");  // a datagram to SELF, no receive posted for it
    for (unsigned k = 0; k < 255; ++k) arrive(4, "early " + std::to_string(k));
    for (unsigned k = 0; k < 255; ++k) ASSERT_TRUE(take("early " + std::to_string(k))) << k;
    // Taking the 255 early ones left only "unclaimed", so 255 late ones fill the buffer again and
    // the next arrival has no place.
    for (unsigned k = 0; k < 255; ++k) arrive(4, "late " + std::to_string(k));
    arrive(4, "one too many");
    for (unsigned k = 0; k < 255; ++k) ASSERT_TRUE(take("late " + std::to_string(k))) << "kept " << k;
    receive(1, NB_RECEIVE_BROADCAST, 0);
    EXPECT_EQ(dpmi_peek(ncb(1) + 49), NB_PENDING) << "the 257th datagram was dropped";
    // "unclaimed" stayed at the head all along and is still there for a receive on SELF.
    receive(2, NB_RECEIVE_DATAGRAM, self);
    EXPECT_EQ(dpmi_peek(ncb(2) + 49), NB_SUCCESS);
    EXPECT_EQ(received(2), "unclaimed");
}

TEST_F(NetBios, BadSendsAndReceivesAreRefused) {
    ASSERT_EQ(add(0, "SELF"), NB_SUCCESS);
    uint8_t self = ncb(0)[3];
    // 77 names none of the held names; only SELF is held.
    EXPECT_EQ(send(1, NB_SEND_DATAGRAM, 77, "SELF", "x"), NB_ILLEGAL_NAME_NUMBER);
    // 513 bytes is refused by length alone.
    EXPECT_EQ(send(1, NB_SEND_BROADCAST, self, nullptr, std::string(513, 'x')), NB_ILLEGAL_BUFFER_LENGTH);
    receive(2, NB_RECEIVE_DATAGRAM, 77);
    EXPECT_EQ(dpmi_peek(ncb(2) + 49), NB_ILLEGAL_NAME_NUMBER);
    prepare(3, NB_RECEIVE_BROADCAST | NB_NO_WAIT);
    // The linear start is 0xFFFF*16 + 0xFFF0 = 0x10FFE0, and FFFF:FFFF is 0x10FFEF, so only 16 of
    // the 512 bytes are addressable.
    drv::put16le(ncb(3) + 4, 0xFFF0);
    drv::put16le(ncb(3) + 6, 0xFFFF);
    drv::put16le(ncb(3) + 8, 512);  // runs past the end of the address space
    issue(3);
    EXPECT_EQ(dpmi_peek(ncb(3) + 49), NB_ILLEGAL_BUFFER_LENGTH);
}

TEST_F(NetBios, CancelEndsAPendingReceiveOnce) {
    receive(0, NB_RECEIVE_BROADCAST, 0);
    receive(1, NB_RECEIVE_DATAGRAM, 0xFF);
    prepare(2, NB_CANCEL);
    // The cancel's buffer pointer names the NCB to cancel: seg:0 is slot 0.
    drv::put16le(ncb(2) + 4, 0);
    drv::put16le(ncb(2) + 6, seg);
    EXPECT_EQ(issue(2), NB_SUCCESS);
    EXPECT_EQ(dpmi_peek(ncb(0) + 49), NB_CANCELLED);
    EXPECT_EQ(dpmi_peek(ncb(1) + 49), NB_PENDING) << "only the NCB named";
    // prepare resets the offset to 0, so this cancel again names slot 0, which the first cancel
    // already ended.
    prepare(2, NB_CANCEL);
    drv::put16le(ncb(2) + 6, seg);
    EXPECT_EQ(issue(2), NB_CANCEL_NOT_FOUND) << "already ended";

    // A reset ends everything still pending.
    prepare(3, NB_RESET);
    EXPECT_EQ(issue(3), NB_SUCCESS);
    EXPECT_EQ(dpmi_peek(ncb(1) + 49), NB_CANCELLED);
}

TEST_F(NetBios, DeletingANameEndsTheReceivesForIt) {
    ASSERT_EQ(add(0, "GONE"), NB_SUCCESS);
    uint8_t gone = ncb(0)[3];
    ASSERT_EQ(add(1, "KEPT"), NB_SUCCESS);
    uint8_t kept = ncb(1)[3];
    receive(2, NB_RECEIVE_DATAGRAM, gone);
    receive(3, NB_RECEIVE_DATAGRAM, kept);
    receive(4, NB_RECEIVE_DATAGRAM, 0xFF);
    EXPECT_EQ(del(5, "GONE"), NB_SUCCESS);
    EXPECT_EQ(dpmi_peek(ncb(2) + 49), NB_NAME_DELETED);
    EXPECT_EQ(dpmi_peek(ncb(3) + 49), NB_PENDING);
    EXPECT_EQ(dpmi_peek(ncb(4) + 49), NB_PENDING);
    // With no holder of GONE, a completion in slot 4, which listens for any name, would show this
    // datagram was delivered.
    EXPECT_EQ(send(6, NB_SEND_DATAGRAM, kept, "GONE", "nobody"), NB_SUCCESS);
    EXPECT_EQ(send(7, NB_SEND_DATAGRAM, kept, "KEPT", "kept"), NB_SUCCESS);
    // Waiting for "kept", sent after "nobody", gives the earlier datagram time to arrive before
    // slot 4 is checked.
    ASSERT_TRUE(drv::wait_byte(ncb(3) + 49, NB_PENDING, 2000));
    EXPECT_EQ(received(3), "kept");
    EXPECT_EQ(dpmi_peek(ncb(4) + 49), NB_PENDING) << "the datagram to the deleted name went nowhere";
}

// An NCB issued again describes its new command only: the old receive it held must
// not be filled into it later.
TEST_F(NetBios, ReissuedNcbForgetsItsOldCommand) {
    ASSERT_EQ(add(0, "SELF"), NB_SUCCESS);
    receive(1, NB_RECEIVE_BROADCAST, 0);
    // Reissuing slot 1 with an invalid command replaces the receive it held.
    prepare(1, NB_INVALID_COMMAND);
    EXPECT_EQ(issue(1), NB_INVALID_COMMAND_CODE);
    // No receive is posted now, so "late" waits in the driver's buffer.
    EXPECT_EQ(send(2, NB_SEND_BROADCAST, ncb(0)[3], nullptr, "late"), NB_SUCCESS);
    // Slot 3 takes "late" at once if it was buffered, or "next" if not; either way a broadcast has
    // been delivered before slot 1 is checked.
    receive(3, NB_RECEIVE_BROADCAST, 0);
    EXPECT_EQ(send(4, NB_SEND_BROADCAST, ncb(0)[3], nullptr, "next"), NB_SUCCESS);
    ASSERT_TRUE(drv::wait_byte(ncb(3) + 49, NB_PENDING, 2000));
    EXPECT_EQ(dpmi_peek(ncb(1) + 49), NB_INVALID_COMMAND_CODE);
}

TEST_F(NetBios, HeldSendsStayPendingUntilReleased) {
    ASSERT_EQ(add(0, "SELF"), NB_SUCCESS);
    uint8_t self = ncb(0)[3];
    receive(1, NB_RECEIVE_BROADCAST, 0);
    receive(2, NB_RECEIVE_BROADCAST, 0);
    // While held, sends are accepted and stay pending but nothing is transmitted.
    netbios_test_hold_sends(true);
    for (unsigned i : {3u, 4u}) {
        prepare(i, NB_SEND_BROADCAST | NB_NO_WAIT);
        ncb(i)[3] = self;
        set_buffer(i, i, 6);
        std::memcpy(buffer(i), i == 3 ? "first " : "second", 6);
        EXPECT_EQ(issue(i), NB_SUCCESS) << "accepted";
        EXPECT_EQ(dpmi_peek(ncb(i) + 49), NB_PENDING);
    }
    ASSERT_TRUE(netbios_test_drain());
    EXPECT_EQ(dpmi_peek(ncb(1) + 49), NB_PENDING) << "nothing went out";
    // Releasing completes both held sends before it returns, so their codes are read without
    // waiting.
    netbios_test_hold_sends(false);
    EXPECT_EQ(dpmi_peek(ncb(3) + 49), NB_SUCCESS);
    EXPECT_EQ(dpmi_peek(ncb(4) + 49), NB_SUCCESS);
    ASSERT_TRUE(drv::wait_byte(ncb(2) + 49, NB_PENDING, 2000));
    // The receives were posted in slot order and the sends go out in issue order, so slot 1 gets
    // "first ".
    EXPECT_EQ(received(1), "first ");
    EXPECT_EQ(received(2), "second");
}

TEST_F(NetBios, ShutdownEndsPendingCommands) {
    receive(0, NB_RECEIVE_BROADCAST, 0);
    // Shutdown ends the pending receive with NB_CANCELLED and leaves no station port, which reads
    // as 0.
    netbios_shutdown();
    EXPECT_EQ(dpmi_peek(ncb(0) + 49), NB_CANCELLED);
    EXPECT_EQ(netbios_station_port(), 0);
}

// Messages that are not the driver's own, or malformed ones, are dropped: the receive
// stays pending until a real broadcast arrives.
TEST_F(NetBios, HostileDatagramsAreDropped) {
    ASSERT_EQ(add(0, "SELF"), NB_SUCCESS);
    receive(1, NB_RECEIVE_BROADCAST, 0);
    receive(2, NB_RECEIVE_DATAGRAM, 0xFF);
    drv::raw_udp peer(net);
    // Empty, one byte and 39 bytes are all shorter than the 40-byte header.
    std::vector<std::vector<uint8_t>> bad = {{}, {'N'}, std::vector<uint8_t>(39, 0)};
    std::vector<uint8_t> m(40, 0);
    m[0] = 'N';
    m[1] = 'B';
    // Bare 40-byte messages of types 0, 7 and 200, with nothing else set.
    for (uint8_t type : {0, 7, 200}) {
        m[2] = type;
        bad.push_back(m);
    }
    m[2] = 4;
    m[3] = 9;  // reserved byte set
    bad.push_back(m);
    m[3] = 0;
    m.resize(40 + 600, 'x');  // longer than any datagram
    bad.push_back(m);
    m.resize(40);
    m[2] = 3;  // datagram to a name nobody here holds
    std::memcpy(m.data() + 8, "NOT HELD        ", 16);
    bad.push_back(m);
    m[2] = 6;  // a status reply nobody asked for
    m.resize(40 + 420);
    bad.push_back(m);
    // A fixed-seed linear congruential sequence gives the same junk on every run. Each size comes
    // from the seed before it is updated, so the first message is 777 % 700 = 77 bytes. Odd k with
    // more than two bytes get the magic bytes, so those pass the first check.
    unsigned seed = 777;
    for (int k = 0; k < 200; ++k) {
        std::vector<uint8_t> junk(size_t(seed % 700));
        for (uint8_t& b : junk) b = uint8_t((seed = seed * 1103515245 + 12345) >> 16);
        if (junk.size() > 2 && k % 2) junk[0] = 'N', junk[1] = 'B';
        bad.push_back(junk);
    }
    for (const auto& d : bad) peer.send_to(FIRST_PORT, d);
    // Draining first means every bad message has been handled before the receives are checked; the
    // real broadcast then shows the receive still works.
    ASSERT_TRUE(netbios_test_drain());
    EXPECT_EQ(dpmi_peek(ncb(1) + 49), NB_PENDING);
    EXPECT_EQ(dpmi_peek(ncb(2) + 49), NB_PENDING);
    EXPECT_EQ(send(3, NB_SEND_BROADCAST, ncb(0)[3], nullptr, "real"), NB_SUCCESS);
    ASSERT_TRUE(drv::wait_byte(ncb(1) + 49, NB_PENDING, 2000));
    EXPECT_EQ(received(1), "real");
}

TEST_F(NetBios, NameHeldByAnotherStationIsRefused) {
    // The peer holds HOLDER and prints "ready 0" once it does.
    peer_process holder({"nb-hold", "HOLDER", "20000"});
    ASSERT_EQ(holder.line(5000), "ready 0");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(add(0, "HOLDER"), NB_NAME_IN_USE_REMOTE);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::milliseconds(3000)) << "bounded by DOS_NETBIOS_CLAIM_MS";
    EXPECT_EQ(add(1, "FREE"), NB_SUCCESS) << "other names are not affected";

    // The other station's adapter status carries its own unit ID.
    prepare(2, NB_ADAPTER_STATUS | NB_NO_WAIT);
    put_name(ncb(2) + 10, "HOLDER");
    set_buffer(2, 2, NB_STATUS_SIZE);
    ASSERT_EQ(run(2), NB_SUCCESS);
    uint8_t mine[6];
    netbios_unit_id(mine);
    EXPECT_NE(std::memcmp(buffer(2), mine, 6), 0);
    // The first four bytes match because both stations share the network address; the ports make
    // the IDs differ.
    EXPECT_EQ(std::memcmp(buffer(2), mine, 4), 0) << "same network address";
    uint16_t port = drv::get16be(buffer(2) + 4);
    EXPECT_TRUE(port == FIRST_PORT || port == FIRST_PORT + 1) << port << ": first ports of the range";
    EXPECT_EQ(std::memcmp(buffer(2) + 60, "HOLDER", 6), 0);
}

TEST_F(NetBios, NameFreedWhileWaitingIsGranted) {
    // Raises the claim window to 3000 ms so the add can still be waiting when the holder lets go,
    // which the peer then reports as "released 0".
    setenv("DOS_NETBIOS_CLAIM_MS", "3000", 1);
    dpmi_test_reset();
    peer_process holder({"nb-hold", "d52a", "400"});
    ASSERT_EQ(holder.line(5000), "ready 0");
    EXPECT_EQ(add(0, "d52a"), NB_SUCCESS);
    EXPECT_EQ(holder.line(5000), "released 0");
}

TEST_F(NetBios, DatagramsBetweenProcesses) {
    peer_process echo({"nb-echo", "ECHO", "20000"});
    ASSERT_EQ(echo.line(5000), "ready 0");
    ASSERT_EQ(add(0, "ASKER"), NB_SUCCESS);
    uint8_t asker = ncb(0)[3];
    for (int k = 0; k < 5; ++k) {
        // Each round posts the receive before sending, so the echoed datagram finds it; ECHO in
        // the caller field shows the reply came from the peer.
        receive(1, NB_RECEIVE_DATAGRAM, asker);
        std::string msg = "ping " + std::to_string(k);
        ASSERT_EQ(send(2, NB_SEND_DATAGRAM, asker, "ECHO", msg), NB_SUCCESS);
        ASSERT_TRUE(drv::wait_byte(ncb(1) + 49, NB_PENDING, 3000)) << k;
        EXPECT_EQ(received(1), msg);
        EXPECT_EQ(std::memcmp(ncb(1) + 10, "ECHO ", 5), 0);
    }
}

// Exit routines that run after the drivers stopped their threads still reach them:
// names are deleted; a new claim and a wait-form receive are refused at once instead
// of waiting for ever.
TEST_F(NetBios, ExitRoutinesAfterTheDriversStillGetAnswers) {
    // setenv before spawning puts DOS_DRIVERS into the environ the spawn passes to the peer.
    setenv("DOS_DRIVERS", "ipx,netbios", 1);  // for the peer: both drivers
    peer_process late({"exit-late", "LATE"});
    EXPECT_EQ(late.line(5000), "added 0");
    // The peer prints two codes, one for its late claim and one for its wait-form receive, and
    // both must be NB_INTERFACE_BUSY.
    EXPECT_EQ(late.line(5000), "late 0 " + std::to_string(NB_INTERFACE_BUSY) + " " +
                                   std::to_string(NB_INTERFACE_BUSY));
    int status = -1;
    ASSERT_EQ(waitpid(late.pid, &status, 0), late.pid);
    // Already reaped, so the destructor must not kill or wait again.
    late.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(IpxProcesses, PacketsBetweenTwoStations) {
    std::string net = drv::private_network();
    drv::start("ipx", net);
    peer_process echo({"ipx-echo", "20000"});
    ASSERT_EQ(echo.line(5000), "ready 0");
    uint16_t seg = drv::alloc_segment(2048);
    ASSERT_NE(seg, 0);
    dpmi_rm_regs rm{};
    // The call with socket 0x4545 in DX must succeed before ECBs on that socket are used; the same
    // number goes in both ECBs and in the packet header.
    rm.eax = 0xFF;
    rm.edx = 0x4545;
    ASSERT_EQ(drv::real_int(DPMI_INT_IPX, rm).eax & 0xFF, IPX_SUCCESS);
    uint8_t* tx = dpmi_real_ptr(seg, 0);
    uint8_t* rx = dpmi_real_ptr(seg, 1024);
    in_addr a{};
    inet_pton(AF_INET, net.c_str(), &a);
    // The node address is the network's IPv4 address followed by the peer's port, big-endian.
    uint8_t to[6];
    std::memcpy(to, &a, 4);
    drv::put16be(to + 4, 19011);  // the peer started second
    for (int k = 0; k < 5; ++k) {
        // The listen ECB sits at offset 1024, with its socket at byte 10 and one fragment (byte
        // 34) at seg:1072 with room for 576 bytes. The 30-byte IPX header lands there before the
        // data.
        std::memset(rx, 0, 48);
        drv::put16le(rx + 10, 0x4545);
        drv::put16le(rx + 34, 1);
        drv::put16le(rx + 36, 1024 + 48);
        drv::put16le(rx + 38, seg);
        drv::put16le(rx + 40, 576);
        rm = {};
        rm.ebx = IPX_LISTEN_FOR_PACKET;
        rm.es = seg;
        rm.esi = 1024;
        drv::real_int(DPMI_INT_IPX, rm);

        std::string msg = "packet " + std::to_string(k);
        // The send ECB sits at offset 0, with the immediate address at byte 28 and one fragment at
        // seg:48 holding 30 header bytes plus the message. In that header the destination node is
        // at byte 10 and the socket at byte 16.
        std::memset(tx, 0, 48 + 30);
        drv::put16le(tx + 10, 0x4545);
        std::memcpy(tx + 28, to, 6);
        drv::put16le(tx + 34, 1);
        drv::put16le(tx + 36, 48);
        drv::put16le(tx + 38, seg);
        drv::put16le(tx + 40, uint16_t(30 + msg.size()));
        std::memcpy(tx + 48 + 10, to, 6);
        drv::put16le(tx + 48 + 16, 0x4545);
        std::memcpy(tx + 48 + 30, msg.data(), msg.size());
        rm = {};
        rm.ebx = IPX_SEND_PACKET;
        rm.es = seg;
        drv::real_int(DPMI_INT_IPX, rm);
        // The completion code at byte 9 of the send ECB is read right after the call.
        ASSERT_EQ(tx[9], IPX_SUCCESS);
        // Byte 8 of the listen ECB stays IPX_INUSE_LISTENING until a packet arrives.
        ASSERT_TRUE(drv::wait_byte(rx + 8, IPX_INUSE_LISTENING, 3000)) << k;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(rx + 48 + 30), msg.size()), msg);
        EXPECT_EQ(std::memcmp(rx + 28, to, 6), 0) << "came from the peer";
    }
    // A plain TEST has no fixture TearDown, so the state is reset here.
    dpmi_test_reset();
}

}  // namespace
