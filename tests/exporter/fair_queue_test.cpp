// The turn order of the check queue: round-robin over blocks, over clients within a block,
// first come, first served within a client, and the order kept when waiting items leave.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fair_queue.h"
#include "listen.h"

namespace {

ClientKey key(unsigned char family, unsigned char a, unsigned char b) {
    ClientKey k{};
    k.bytes[0] = family;
    k.bytes[1] = a;
    k.bytes[2] = b;
    return k;
}

struct Pushed {
    char block;
    char client;
    std::string item;
};

std::string pop_all(FairQueue<std::string>& q) {
    std::string order;
    while (!q.empty()) order += q.pop() + " ";
    return order;
}

TEST(FairQueue, TurnsGoRoundBlocksThenClientsThenArrival) {
    FairQueue<std::string> q;
    const Pushed pushed[] = {
        {'A', '1', "a1.1"}, {'A', '1', "a1.2"}, {'A', '1', "a1.3"},
        {'A', '2', "a2.1"}, {'B', '1', "b1.1"}, {'B', '1', "b1.2"},
    };
    for (const Pushed& p : pushed) q.push(key(4, p.block, 0), key(4, p.block, p.client), p.item);
    EXPECT_EQ(q.size(), 6u);
    // a1 and then block A go to the back of their turns after each item.
    EXPECT_EQ(q.pop(), "a1.1");
    EXPECT_EQ(q.pop(), "b1.1");
    EXPECT_EQ(q.pop(), "a2.1");
    EXPECT_EQ(q.pop(), "b1.2");
    // A block that comes now waits one turn of A, not A's remaining items.
    q.push(key(6, 'C', 0), key(6, 'C', 0), "c.1");
    EXPECT_EQ(pop_all(q), "a1.2 c.1 a1.3 ");
}

// However many items one client or the clients of one block queue, a newcomer's item leaves
// within one turn of every other block and, in its own block, of every other client.
TEST(FairQueue, ANewcomerWaitsOneTurnOfEachNotTheFlood) {
    struct Case {
        const char* what;
        bool same_block;
        int flooding_clients;
        std::size_t bound;  // pops before the newcomer's, at most
    };
    const Case cases[] = {
        {"one client of another block", false, 1, 1},
        {"16 clients of another block", false, 16, 1},
        {"16 clients of its block", true, 16, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FairQueue<std::string> q;
        for (int i = 0; i < 1000; ++i) {
            auto client = static_cast<unsigned char>(i % c.flooding_clients);
            q.push(key(4, 'F', 0), key(4, 'F', client), "flood");
        }
        ClientKey block = c.same_block ? key(4, 'F', 0) : key(4, 'N', 0);
        for (int i = 0; i < 3; ++i) q.pop();  // the flood is under way
        q.push(block, key(4, block.bytes[1], 200), "newcomer");
        std::size_t before = 0;
        while (q.pop() != "newcomer") ++before;
        EXPECT_LE(before, c.bound);
        EXPECT_EQ(q.size(), 1000u - 3 - before);
    }
}

TEST(FairQueue, ItemsTakenFromTheFrontKeepTheTurnsOfTheRest) {
    FairQueue<std::string> q;
    q.push(key(4, 'A', 0), key(4, 'A', 1), "old a1");
    q.push(key(4, 'A', 0), key(4, 'A', 1), "new a1");
    q.push(key(4, 'A', 0), key(4, 'A', 1), "old a1 behind a new one");
    q.push(key(4, 'A', 0), key(4, 'A', 2), "old a2");
    q.push(key(4, 'B', 0), key(4, 'B', 1), "old b1");
    q.push(key(4, 'C', 0), key(4, 'C', 1), "new c1");
    std::vector<std::string> taken;
    q.take_front_while([](const std::string& s) { return s.rfind("old", 0) == 0; },
                       [&](std::string&& s) { taken.push_back(std::move(s)); });
    EXPECT_EQ(taken, (std::vector<std::string>{"old a1", "old a2", "old b1"}));
    EXPECT_EQ(q.size(), 3u);
    EXPECT_EQ(pop_all(q), "new a1 new c1 old a1 behind a new one ");
}

}  // namespace
