// Unit tests of what the main process holds for its peers (peers.h): the pending set and the
// live workers, against a model that keeps them in plain containers and chooses the victim by
// scanning, under random operations; and floods of nameless connections from more peers than
// the set has slots.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "address.h"
#include "peers.h"

namespace {

// ---- addresses ----------------------------------------------------------------------------

in6_addr ipv6(uint64_t high, uint64_t low) {
    in6_addr a{};
    for (int i = 0; i < 8; ++i) {
        a.s6_addr[i] = static_cast<unsigned char>(high >> (56 - 8 * i));
        a.s6_addr[8 + i] = static_cast<unsigned char>(low >> (56 - 8 * i));
    }
    return a;
}

// a.b.c.d as the server keeps it, ::ffff:a.b.c.d.
in6_addr ipv4(uint32_t address) {
    return ipv6(0, 0xFFFF00000000ull | address);
}

in6_addr parse(const char* text) {
    in6_addr a{};
    in_addr v4{};
    if (inet_pton(AF_INET, text, &v4) == 1) return ipv4(ntohl(v4.s_addr));
    EXPECT_EQ(inet_pton(AF_INET6, text, &a), 1) << text;
    return a;
}

// The /64 of 2001:db8::/32 whose 32 bits after the first 32 are bits.
in6_addr doc_prefix(uint32_t bits, uint64_t host = 1) {
    return ipv6(0x20010DB800000000ull | bits, host);
}

using Key = std::pair<uint64_t, uint64_t>;

Key key_of(const in6_addr& a) {
    PeerKey k = peer_key(a);
    return {k.high, k.low};
}

// The wider prefix of key at level 0 (/56, IPv4 /24) or 1 (/48, IPv4 /24).
Key wider(const Key& k, int level) {
    if (k.second != 0) return {0, k.second & ~uint64_t{0xFF}};
    return {k.first & (level == 0 ? ~uint64_t{0xFF} : ~uint64_t{0xFFFF}), 0};
}

PeerLimits limits(int pending, int workers = 64, int per_address = 32) {
    return PeerLimits{pending, workers, per_address};
}

// ---- the model ----------------------------------------------------------------------------

// The pending set and the workers in plain containers; the victim found by scanning them.
// Time counts the changes (tick after each), so that every connection and every peer's going
// over has a time of its own.
struct Model {
    struct Conn {
        int fd;
        in6_addr peer;
        int64_t deadline;
        long since;
    };
    struct Worker {
        Key peer;
        pid_t pid;
        int record;
    };
    int pending_max, workers_max, per_address;
    std::vector<Conn> pending;  // oldest first
    std::vector<Worker> live;
    std::map<Key, long> over_since;  // the peers over: more pending than live workers
    long now = 0;

    explicit Model(const PeerLimits& l)
        : pending_max(l.pending_max),
          workers_max(l.workers_max),
          per_address(l.workers_per_address) {}

    int pending_of(const Key& k) const {
        return static_cast<int>(std::count_if(pending.begin(), pending.end(),
                                              [&](const Conn& c) { return key_of(c.peer) == k; }));
    }
    int workers_of(const Key& k) const {
        return static_cast<int>(
            std::count_if(live.begin(), live.end(), [&](const Worker& w) { return w.peer == k; }));
    }
    int excess(const Key& k) const { return std::max(0, pending_of(k) - workers_of(k)); }
    const Conn& oldest_of(const Key& k) const {
        return *std::find_if(pending.begin(), pending.end(),
                             [&](const Conn& c) { return key_of(c.peer) == k; });
    }
    bool worker_room(const Key& k) const {
        return static_cast<int>(live.size()) < workers_max && workers_of(k) < per_address;
    }

    // Called after every operation: the peers that went over now, and those no longer over.
    void tick() {
        ++now;
        std::map<Key, long> over;
        for (const Conn& c : pending) {
            Key k = key_of(c.peer);
            if (excess(k) > 0) over[k] = over_since.count(k) ? over_since.at(k) : now;
        }
        over_since = over;
    }

    // The fd of the connection to give up, or -1.
    int victim() const {
        if (pending.empty()) return -1;
        // The peer with the most excess, then the oldest oldest connection.
        Key top = key_of(pending.front().peer);
        auto rank = [&](const Key& k) { return std::make_pair(-excess(k), oldest_of(k).since); };
        for (const Conn& c : pending)
            if (rank(key_of(c.peer)) < rank(top)) top = key_of(c.peer);
        if (2 * over_since.size() <= static_cast<size_t>(pending_max)) return oldest_of(top).fd;
        for (int level = 0; level < 2; ++level) {
            std::map<Key, std::pair<int, long>> groups;  // peers over, the longest over's time
            for (const auto& [k, since] : over_since) {
                auto [it, made] = groups.try_emplace(wider(k, level), 0, since);
                ++it->second.first;
                it->second.second = std::min(it->second.second, since);
            }
            auto best = std::min_element(groups.begin(), groups.end(), [](auto& a, auto& b) {
                return std::make_pair(-a.second.first, a.second.second) <
                       std::make_pair(-b.second.first, b.second.second);
            });
            if (best->second.first < 2) continue;
            for (const auto& [k, since] : over_since)
                if (wider(k, level) == best->first && since == best->second.second)
                    return oldest_of(k).fd;
        }
        return oldest_of(top).fd;
    }
};

// ---- the unit and the model driven together -----------------------------------------------

// The unit's operations, each also applied to the model and its victim compared, unless
// the driver is unmodelled (for floods too large for the model's scans).
struct Driver {
    Model model;
    bool modelled;
    std::map<int, int> slot_of_fd;
    int next_fd = 100;
    pid_t next_pid = 1000;

    explicit Driver(const PeerLimits& l, bool with_model = true) : model(l), modelled(with_model) {
        peers_init(l);
    }

    void remove_fd(int fd) {
        pending_remove(slot_of_fd.at(fd));
        slot_of_fd.erase(fd);
        if (!modelled) return;
        std::erase_if(model.pending, [&](const Model::Conn& c) { return c.fd == fd; });
        model.tick();
    }

    // A new connection from peer, first dropping the victim when the set is full, as intake
    // does. The fd of the dropped connection, or -1.
    int connect(const in6_addr& peer) {
        int dropped = -1;
        if (pending_full()) {
            int v = pending_victim();
            EXPECT_GE(v, 0);
            if (v < 0) return -1;
            dropped = pending_at(v).fd;
            if (modelled) {
                EXPECT_EQ(dropped, model.victim());
            }
            remove_fd(dropped);
        }
        int fd = next_fd++;
        slot_of_fd[fd] = pending_add(fd, peer, model.now);
        if (!modelled) return dropped;
        model.pending.push_back({fd, peer, model.now, model.now});
        model.tick();
        return dropped;
    }

    // The pending connection fd names itself and, when its peer has room, gets a worker.
    void name(int fd) {
        in6_addr peer = pending_at(slot_of_fd.at(fd)).peer;
        remove_fd(fd);
        PeerKey k = peer_key(peer);
        ASSERT_EQ(worker_room(k), model.worker_room(key_of(peer)));
        if (worker_room(k)) {
            int w = worker_reserve(k);
            pid_t pid = next_pid++;
            worker_started(w, pid);
            model.live.push_back({key_of(peer), pid, w});
            model.tick();
        }
    }

    void end_worker(size_t i) {
        EXPECT_EQ(worker_ended(model.live[i].pid), model.live[i].record);
        model.live.erase(model.live.begin() + static_cast<long>(i));
        model.tick();
    }

    // A worker reserved for peer whose start failed.
    void abandon(const in6_addr& peer) {
        PeerKey k = peer_key(peer);
        if (!worker_room(k)) return;
        int w = worker_reserve(k);
        model.live.push_back({key_of(peer), -1, w});
        model.tick();
        worker_abandoned(w);
        model.live.pop_back();
        model.tick();
    }

    void expire_oldest() {
        int oldest = pending_oldest();
        ASSERT_EQ(oldest >= 0, !model.pending.empty());
        if (oldest < 0) return;
        ASSERT_EQ(pending_at(oldest).fd, model.pending.front().fd);
        remove_fd(model.pending.front().fd);
    }

    // Everything the unit tells agrees with the model.
    void check(const std::vector<in6_addr>& universe) const {
        ASSERT_EQ(pending_count(), static_cast<int>(model.pending.size()));
        ASSERT_EQ(pending_full(), static_cast<int>(model.pending.size()) >= model.pending_max);
        ASSERT_EQ(workers_live(), static_cast<int>(model.live.size()));
        int oldest = pending_oldest();
        ASSERT_EQ(oldest < 0 ? -1 : pending_at(oldest).fd,
                  model.pending.empty() ? -1 : model.pending.front().fd);
        int v = pending_victim();
        ASSERT_EQ(v < 0 ? -1 : pending_at(v).fd, model.victim());
        for (const Model::Conn& c : model.pending) {
            const PendingConn& p = pending_at(slot_of_fd.at(c.fd));
            ASSERT_EQ(p.fd, c.fd);
            ASSERT_EQ(std::memcmp(&p.peer, &c.peer, sizeof p.peer), 0);
            ASSERT_EQ(p.deadline_ms, c.deadline);
        }
        for (const in6_addr& a : universe)
            ASSERT_EQ(worker_room(peer_key(a)), model.worker_room(key_of(a)));
    }
};

// Peers that share prefixes at every level: two /48s of two /56s of three /64s, two hosts a
// /64; two IPv4 /24s of four hosts.
std::vector<in6_addr> small_universe() {
    std::vector<in6_addr> peers;
    for (uint32_t p48 = 0; p48 < 2; ++p48)
        for (uint32_t p56 = 0; p56 < 2; ++p56)
            for (uint32_t p64 = 0; p64 < 3; ++p64)
                for (uint64_t host = 1; host <= 2; ++host)
                    peers.push_back(doc_prefix(p48 << 16 | p56 << 8 | p64, host));
    for (uint32_t net = 0; net < 2; ++net)
        for (uint32_t host = 1; host <= 4; ++host)
            peers.push_back(ipv4(0x7F000000u | net << 8 | host));
    return peers;
}

// The seeds of the model runs: BRELLIX_MODEL_SEED when given, else fixed ones.
std::vector<unsigned> model_seeds() {
    if (const char* s = std::getenv("BRELLIX_MODEL_SEED"))
        return {static_cast<unsigned>(std::strtoul(s, nullptr, 10))};
    std::vector<unsigned> seeds;
    for (unsigned s = 1; s <= 8; ++s) seeds.push_back(s);
    return seeds;
}

struct ModelCase {
    const char* name;
    PeerLimits limits;
};

class PeersModel : public testing::TestWithParam<ModelCase> {};

// Random connections, names, expiries, worker ends and failed starts; after each, the unit
// and the model agree on all that the unit tells.
TEST_P(PeersModel, AgreesWithTheModelAfterEveryOperation) {
    const std::vector<in6_addr> universe = small_universe();
    for (unsigned seed : model_seeds()) {
        std::printf("seed %u (BRELLIX_MODEL_SEED=%u repeats it)\n", seed, seed);
        SCOPED_TRACE("seed " + std::to_string(seed));
        Driver d(GetParam().limits);
        std::mt19937 random(seed);
        auto pick = [&](size_t n) {
            return std::uniform_int_distribution<size_t>(0, n - 1)(random);
        };
        for (int step = 0; step < 4000; ++step) {
            SCOPED_TRACE("step " + std::to_string(step));
            size_t what = pick(100);
            if (what < 55) {
                d.connect(universe[pick(universe.size())]);
            } else if (what < 75) {
                if (!d.model.pending.empty())
                    d.name(d.model.pending[pick(d.model.pending.size())].fd);
            } else if (what < 80) {
                if (!d.model.pending.empty())
                    d.remove_fd(d.model.pending[pick(d.model.pending.size())].fd);
            } else if (what < 85) {
                d.expire_oldest();
            } else if (what < 97) {
                if (!d.model.live.empty()) d.end_worker(pick(d.model.live.size()));
            } else {
                d.abandon(universe[pick(universe.size())]);
            }
            d.check(universe);
            if (testing::Test::HasFatalFailure()) return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Limits, PeersModel,
                         testing::Values(ModelCase{"eight_slots", limits(8, 12, 3)},
                                         ModelCase{"twenty_slots", limits(20, 6, 2)},
                                         ModelCase{"one_slot", limits(1, 2, 1)}),
                         [](const testing::TestParamInfo<ModelCase>& c) {
                             return std::string(c.param.name);
                         });

// ---- floods of more peers than slots ------------------------------------------------------

struct FloodCase {
    const char* name;
    int slots;
    in6_addr (*flooder)(int i);  // the flood's i-th peer, of 4,096
    const char* newcomer;
};

class PeersFlood : public testing::TestWithParam<FloodCase> {};

// A set full of flooding peers that each hold one nameless connection, and the flood goes
// on: a newcomer's connection is never the one given up, however many of the flood's arrive
// after it, and every one given up is the flood's.
TEST_P(PeersFlood, ANewcomerOutlastsAFloodOfMorePeersThanSlots) {
    const FloodCase& c = GetParam();
    Driver d(limits(c.slots), false);
    constexpr int peers = 4096;
    int next = 0;
    for (; next < c.slots; ++next) d.connect(c.flooder(next % peers));
    int newcomer_fd = d.next_fd;
    int dropped = d.connect(parse(c.newcomer));
    EXPECT_NE(dropped, newcomer_fd);
    for (int k = 0; k < 10 * peers; ++k, ++next) {
        dropped = d.connect(c.flooder(next % peers));
        ASSERT_NE(dropped, newcomer_fd) << "after " << k << " of the flood's connections";
    }
    EXPECT_EQ(d.slot_of_fd.count(newcomer_fd), 1u);
}

// Without wider prefixes to tell them apart, equals give up their oldest first: a newcomer
// lasts as many of the flood's connections as the set has slots, less one.
TEST(PeersFlood, PeersAlikeAtEveryPrefixGiveUpTheirOldestFirst) {
    constexpr int slots = 256;
    Driver d(limits(slots), false);
    // Each in a /48 of its own.
    auto flooder = [](int i) { return doc_prefix(static_cast<uint32_t>(i) << 16); };
    int next = 0;
    for (; next < slots; ++next) d.connect(flooder(next));
    for (int k = 0; k < 3 * slots; ++k, ++next) EXPECT_EQ(d.connect(flooder(next)), 100 + k);
    int newcomer_fd = d.next_fd;
    d.connect(parse("192.0.2.1"));
    for (int k = 0; k < slots - 1; ++k, ++next) ASSERT_NE(d.connect(flooder(next)), newcomer_fd);
    EXPECT_EQ(d.connect(flooder(next)), newcomer_fd);
}

// A flood from one peer, or from a few, costs only the flood's connections while the set has
// peers of one or two nameless connections; and a peer's connections up to its live workers
// are given up last.
TEST(PeersFlood, OnePeersFloodCostsOnlyItsOwnAndWorkersAreCredited) {
    Driver d(limits(16));
    const in6_addr flooder = parse("127.0.0.2"), quiet = parse("127.0.0.3"),
                   host = parse("127.0.0.4");
    // The host runs three reporters; three of its connections wait for their names.
    for (int i = 0; i < 3; ++i) {
        d.connect(host);
        d.name(d.model.pending.back().fd);
    }
    for (int i = 0; i < 3; ++i) d.connect(host);
    d.connect(quiet);
    d.connect(quiet);
    std::vector<int> kept(d.model.pending.size());
    std::transform(d.model.pending.begin(), d.model.pending.end(), kept.begin(),
                   [](const Model::Conn& c) { return c.fd; });
    int first_flood = d.next_fd;
    for (int i = 0; i < 200; ++i) {
        int dropped = d.connect(flooder);
        if (dropped >= 0) {
            ASSERT_GE(dropped, first_flood) << i;
        }
    }
    for (int fd : kept) EXPECT_EQ(d.slot_of_fd.count(fd), 1u) << fd;
}

in6_addr one_52(int i) {
    return doc_prefix(static_cast<uint32_t>(i));  // 2001:db8:0:0iii::/64, sixteen /56s
}
in6_addr one_48(int i) {
    // Sixteen /64s in each of the /48's 256 /56s.
    return doc_prefix(static_cast<uint32_t>(i % 256) << 8 | static_cast<uint32_t>(i / 256));
}
in6_addr one_20(int i) {
    return ipv4(0x7F010000u | static_cast<uint32_t>(i));  // 127.1.0.0/20
}

INSTANTIATE_TEST_SUITE_P(
    Prefixes, PeersFlood,
    testing::Values(FloodCase{"ipv6_of_one_52", 256, one_52, "2001:db8:0:f000::1"},
                    FloodCase{"ipv6_of_one_48", 256, one_48, "2001:db8:1::1"},
                    FloodCase{"ipv4_of_one_20", 256, one_20, "127.0.0.3"},
                    FloodCase{"ipv6_of_one_52_full_size", 4096, one_52, "2001:db8:0:f000::1"},
                    FloodCase{"ipv4_of_one_20_full_size", 4096, one_20, "127.0.0.3"}),
    [](const testing::TestParamInfo<FloodCase>& c) { return std::string(c.param.name); });

}  // namespace
