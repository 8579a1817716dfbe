// A reporter whose host vanishes without a FIN (its link lost, its process gone) stops being
// current once the server's keep-alive probes go unanswered, while a silent reporter whose
// host still answers them keeps its worker (the silence limit, which would end its currency
// after 30 s, is turned off here). On the real binary, in two network namespaces of
// the test's own joined by a veth pair: the reporter's end of the pair is taken down, so
// the probes are lost on the way, as on a real network.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "harness.h"
#include "netns.h"
#include "server_helpers.h"

using namespace support;
using namespace server_test;

TEST(ServerDeadPeers, AVanishedReporterEndsItsWorkerAndASilentLiveOneStaysCurrent) {
    NetnsPair net;
    if (!net.ok()) CANNOT_RUN() << net.error();
    ShmKey key;
    const uint16_t port = 5001;  // the namespaces are the test's own: the port is free there
    auto srv = net.start(NetnsPair::server_side, BRELLIX_PATH,
                         {"Brellix", "-k", key.str(), "-p", std::to_string(port), "-s", "0"});
    ASSERT_TRUE(srv);
    ASSERT_TRUE(wait_ready(*srv));
    Table t(key.key());

    Fd vanishing(net.tcp_connect(NetnsPair::reporter_side, NetnsPair::server_address, port));
    ASSERT_GE(vanishing.fd, 0);
    ASSERT_TRUE(send_bytes(vanishing, "vanishing"));
    ASSERT_TRUE(poll_until([&] { return t.count() == 1; }, 10s));
    ASSERT_TRUE(send_bytes(vanishing, "last words"));
    ASSERT_TRUE(poll_until([&] { return t.active(0) == 1; }, 10s));
    // A reporter on the server's own host that sends one text and then stays silent.
    Fd silent(net.tcp_connect(NetnsPair::server_side, "127.0.0.1", port));
    ASSERT_GE(silent.fd, 0);
    ASSERT_TRUE(send_bytes(silent, "silent"));
    ASSERT_TRUE(poll_until([&] { return t.count() == 2; }, 10s));
    ASSERT_TRUE(send_bytes(silent, "still here"));
    ASSERT_TRUE(poll_until([&] { return t.active(1) == 1; }, 10s));

    // The cable is pulled, then the reporter goes: its FIN never arrives.
    auto lost = std::chrono::steady_clock::now();
    ASSERT_TRUE(net.link_down(NetnsPair::reporter_side));
    close(vanishing.fd);
    vanishing.fd = -1;
    // 30 s of silence, then 6 probes 10 s apart: about 90 s.
    ASSERT_TRUE(poll_until([&] { return t.active(0) == 0; }, 150s))
        << "the vanished reporter is still current";
    auto took = std::chrono::steady_clock::now() - lost;
    EXPECT_TRUE(logged(*srv, ":> Exit -> [198.18.0.2] STAT= \"vanishing\"", 1)) << srv->err();
    EXPECT_EQ(t.values(0), "last words");
    // The silent reporter answered every probe.
    EXPECT_EQ(t.active(1), 1);
    EXPECT_EQ(occurrences(srv->err(), "STAT= \"silent\""), 1u) << srv->err();
    std::cout << "dead peer detected after "
              << std::chrono::duration_cast<std::chrono::seconds>(took).count() << " s\n";
}
