// netlib_nodes_test.cpp -- the node table over both transports: own record, adding, capacity, numbering
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "driver_util.h"
#include "netlib/nodes.h"
#include "netlib/vanrel.h"

namespace {

struct Transport {
    const char* drivers;
    WORD type;
};
const Transport TRANSPORTS[] = {{"ipx", VANREL_IPX}, {"netbios", VANREL_NETBIOS}};

std::string transport_name(const Transport& t) { return t.drivers; }

// Starts the library on its own network over one transport.
void start(const Transport& t, WORD nodes) {
    drv::start(t.drivers, drv::private_network());
    ASSERT_EQ(kroVANRELInitSystem(nodes), VANREL_OK);
    ASSERT_EQ(kroVANRELGetNetworkType(), t.type);
}

_VANREL_NODE_ADDR own_record() {
    _VANREL_NODE_ADDR self;
    EXPECT_TRUE(kroVANRELGetNetworkAddr(&self));
    return self;
}

// Another station's record, greater than this station's by `step` in its first byte
// (IPX: the network number, 0 here; NetBIOS: the first address byte of the name).
_VANREL_NODE_ADDR greater_record(BYTE step) {
    _VANREL_NODE_ADDR a = own_record();
    reinterpret_cast<BYTE*>(&a)[0] = static_cast<BYTE>(reinterpret_cast<BYTE*>(&a)[0] + step);
    return a;
}

class Nodes : public ::testing::TestWithParam<Transport> {
  protected:
    void TearDown() override { kroVANRELUnInitSystem(); }
};

TEST_P(Nodes, StartsAsTheOnlyNodeWithItsOwnRecord) {
    ASSERT_NO_FATAL_FAILURE(start(GetParam(), 4));
    EXPECT_EQ(kroVANRELGetActiveNodes(), 1u);
    EXPECT_EQ(kroVANRELGetConsoleNode(), 0u);
    _VANREL_NODE_ADDR self = own_record();
    EXPECT_EQ(kroVANRELAddNode(&self), NODE_KNOWN);
}

TEST_P(Nodes, AddNodeAnswersAddedKnownAndFullEvenForAKnownAddress) {
    ASSERT_NO_FATAL_FAILURE(start(GetParam(), 4));
    _VANREL_NODE_ADDR self = own_record();
    _VANREL_NODE_ADDR a = greater_record(1), b = greater_record(2), c = greater_record(3);
    struct Step {
        _VANREL_NODE_ADDR* node;
        WORD answer;
        WORD active;
    };
    const Step steps[] = {
        {&a, NODE_ADDED, 2},     {&a, NODE_KNOWN, 2},      {&self, NODE_KNOWN, 2},
        {&b, NODE_ADDED, 3},     {&c, NODE_ADDED, 4},      // the table of 4 is full
        {&c, NODE_TABLE_FULL, 4}, {&self, NODE_TABLE_FULL, 4},
    };
    int i = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(i++);
        EXPECT_EQ(kroVANRELAddNode(s.node), s.answer);
        EXPECT_EQ(kroVANRELGetActiveNodes(), s.active);
    }
}

TEST_P(Nodes, CapacityIsBoundedBySeventeenNodes) {
    struct Case {
        WORD asked;
        WORD held;
    };
    const Case cases[] = {{0, 1}, {1, 1}, {17, 17}, {18, 17}, {1000, 17}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.asked);
        ASSERT_NO_FATAL_FAILURE(start(GetParam(), c.asked));
        for (BYTE i = 1; i < 40; i++) {
            _VANREL_NODE_ADDR a = greater_record(i);
            kroVANRELAddNode(&a);
        }
        EXPECT_EQ(kroVANRELGetActiveNodes(), c.held);
        // The broadcast entry survives a full table: node 17 still reaches everyone.
        BYTE header[8] = {};
        EXPECT_TRUE(kroVANRELSendData(header, sizeof header, nullptr, 0, VANREL_BROADCAST_NODE));
        kroVANRELUnInitSystem();
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, Nodes, ::testing::ValuesIn(TRANSPORTS),
                         [](const auto& p) { return transport_name(p.param); });

// Sorting numbers the greatest record 0, whatever the order the others arrived in:
// both others are greater than this station's record, so it becomes node 2.
class NodeOrder : public ::testing::TestWithParam<std::tuple<Transport, bool>> {
  protected:
    void TearDown() override { kroVANRELUnInitSystem(); }
};

TEST_P(NodeOrder, SortNumbersTheGreatestRecordZero) {
    const auto& [transport, greatest_first] = GetParam();
    ASSERT_NO_FATAL_FAILURE(start(transport, 4));
    _VANREL_NODE_ADDR b = greater_record(1), c = greater_record(2);
    const std::vector<_VANREL_NODE_ADDR*> order = greatest_first ? std::vector{&c, &b} : std::vector{&b, &c};
    for (auto* n : order) ASSERT_EQ(kroVANRELAddNode(n), NODE_ADDED);
    kroVANRELSortNodes();
    EXPECT_EQ(kroVANRELGetActiveNodes(), 3u);
    EXPECT_EQ(kroVANRELGetConsoleNode(), 2u);
}

INSTANTIATE_TEST_SUITE_P(TransportsAndOrders, NodeOrder,
                         ::testing::Combine(::testing::ValuesIn(TRANSPORTS), ::testing::Bool()),
                         [](const auto& p) {
                             return transport_name(std::get<0>(p.param)) +
                                    (std::get<1>(p.param) ? "_greatest_first" : "_greatest_last");
                         });

TEST(NodeTable, SortsDescendingAsUnsignedBytesAndFindsItself) {
    // Records differing in their last byte only, and in a byte above 7Fh.
    BYTE table[4 * NODE_RECORD_SIZE] = {};
    const BYTE keys[4] = {0x10, 0x80, 0x01, 0xFF};
    for (int i = 0; i < 4; i++) table[i * NODE_RECORD_SIZE + 15] = keys[i];
    BYTE self[NODE_RECORD_SIZE] = {};
    self[15] = 0x10;
    EXPECT_EQ(nodes_sort(table, 4, self), 2u);
    const BYTE sorted[4] = {0xFF, 0x80, 0x10, 0x01};
    for (int i = 0; i < 4; i++) EXPECT_EQ(table[i * NODE_RECORD_SIZE + 15], sorted[i]) << i;
}

}  // namespace
