#include "peers.h"

#include <sys/mman.h>

#include <cassert>

#include "log.h"

namespace {

// Linux never hands out a pid at or above this (the largest pid_max it allows).
constexpr int pid_limit = 1 << 22;

// The wider prefixes that peers are counted by when too many of them hold the pending set to
// be told apart one by one: for IPv6 the /56, then the /48; for IPv4 the /24 at both.
constexpr int wider_levels = 2;

// A pending connection: in the accept order of all of them, and of its own address's.
struct Slot {
    PendingConn conn;
    uint64_t since;            // when it was accepted, on the event count (Peers::events)
    int prev, next;            // all pending, oldest first; the free list uses next
    int peer_prev, peer_next;  // its address's pending, oldest first
    int address;               // index of its address's record
};

// One peer that holds pending connections or live workers. It is over while it holds more
// pending connections than live workers.
struct Address {
    PeerKey key{};
    int pending = 0;
    int workers = 0;
    int first = -1, last = -1;  // its oldest and newest pending slot
    int heap_at = -1;           // its place in the heap, or -1 while it holds no pending one
    int next_free = -1;
    // While it is over: since when (on the event count), its group at each wider level, and
    // its place among that group's peers that are over, longest over first.
    uint64_t over_since = 0;
    int group[wider_levels]{-1, -1};
    int group_prev[wider_levels]{-1, -1}, group_next[wider_levels]{-1, -1};
};

// A wider prefix that holds peers that are over.
struct Group {
    PeerKey key{};
    int over = 0;               // its peers that are over
    int first = -1, last = -1;  // those peers, longest over first
    int heap_at = -1;           // its place in its level's heap
    int next_free = -1;
};

// Records of one kind, found by key, and a heap of those that hold pending connections,
// the one to give up first on top. Records are handed out from the start of the array and,
// once given back, from its free list, so that only the pages of records ever used are
// touched.
template <typename Record>
struct Table {
    Record* records;
    int free_record, records_used;
    int* index;  // open addressing: record + 1, or 0; index_mask + 1 cells
    unsigned index_mask;
    int* heap;
    int heap_size;
};

struct Worker {
    int address;
    int next_free;
};

struct Peers {
    PeerLimits limits;
    // Counts the accepts and the moments peers go over, so that ages compare without a clock.
    uint64_t events;
    Slot* slots;  // limits.pending_max
    int oldest, newest, free_slot, slots_used, pending;
    Table<Address> addresses;           // limits.pending_max + limits.workers_max
    Table<Group> groups[wider_levels];  // limits.pending_max each
    int addresses_over;
    Worker* workers;  // limits.workers_max
    int free_worker, workers_used, workers_live;
    // The worker record of each live worker, by pid: record + 1, or 0. Only the pages of pids
    // in use are ever touched.
    uint16_t* worker_of_pid;  // pid_limit cells
};

Peers* peers;  // set once at start-up, before any fork

// ---- records found by key -----------------------------------------------------------------

// The record that index cell i holds, or -1.
template <typename Record>
int record_at(const Table<Record>& t, unsigned i) {
    return t.index[i] - 1;
}

// The index cell where key's record is or would be put.
template <typename Record>
unsigned index_cell(const Table<Record>& t, const PeerKey& key) {
    unsigned i = peer_hash(key) & t.index_mask;
    while (record_at(t, i) >= 0 && t.records[record_at(t, i)].key != key)
        i = (i + 1) & t.index_mask;
    return i;
}

// The record of key, made when it has none. There is always room: the caller's records each
// stand for something that its limit bounds.
template <typename Record>
int record_of(Table<Record>& t, const PeerKey& key) {
    unsigned cell = index_cell(t, key);
    if (record_at(t, cell) >= 0) return record_at(t, cell);
    int r = t.free_record >= 0 ? t.free_record : t.records_used++;
    if (r == t.free_record) t.free_record = t.records[r].next_free;
    t.records[r] = Record{};
    t.records[r].key = key;
    t.index[cell] = r + 1;
    return r;
}

// Gives record r back; the index closes the gap behind it so that lookups never need
// tombstones.
template <typename Record>
void release(Table<Record>& t, int r) {
    unsigned mask = t.index_mask;
    unsigned hole = index_cell(t, t.records[r].key);
    for (unsigned j = (hole + 1) & mask; record_at(t, j) >= 0; j = (j + 1) & mask) {
        unsigned home = peer_hash(t.records[record_at(t, j)].key) & mask;
        // The record at j may move into the hole when its home does not lie in (hole, j].
        bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
        if (stays) continue;
        t.index[hole] = t.index[j];
        hole = j;
    }
    t.index[hole] = 0;
    t.records[r].next_free = t.free_record;
    t.free_record = r;
}

// ---- which to give up first ---------------------------------------------------------------

// What an address's pending connections weigh when the set is full: those beyond its live
// workers. An address whose connections go on to name themselves (a host's reporters) is
// credited with its workers, so that many addresses that each hold a few nameless
// connections, and never name one, give theirs up first.
int excess(const Address& r) {
    return r.pending > r.workers ? r.pending - r.workers : 0;
}

bool is_over(const Address& r) {
    return r.pending > r.workers;
}

// Whether address a is to give up a connection before b: the more excess, then the older
// oldest connection, so that among equals the newest connection, which may yet name itself,
// is given up last.
bool before(const Address& a, const Address& b) {
    if (excess(a) != excess(b)) return excess(a) > excess(b);
    return peers->slots[a.first].since < peers->slots[b.first].since;
}

// Whether group a is to give up a connection before b: more peers over, then the peer that
// has been over longest.
bool before(const Group& a, const Group& b) {
    if (a.over != b.over) return a.over > b.over;
    const Address* addresses = peers->addresses.records;
    return addresses[a.first].over_since < addresses[b.first].over_since;
}

// The key of the wider prefix at level that holds key (an IPv4 key has low bits, an IPv6
// one none); every local user of a loopback address falls in its address's group.
PeerKey wider_key(const PeerKey& key, int level) {
    if (key.low != 0) return PeerKey{0, key.low & ~uint64_t{0xFF}};
    return PeerKey{key.high & (level == 0 ? ~uint64_t{0xFF} : ~uint64_t{0xFFFF}), 0};
}

// ---- heaps --------------------------------------------------------------------------------

template <typename Record>
void heap_put(Table<Record>& t, int at, int r) {
    t.heap[at] = r;
    t.records[r].heap_at = at;
}

template <typename Record>
void sift_up(Table<Record>& t, int at) {
    int r = t.heap[at];
    while (at > 0 && before(t.records[r], t.records[t.heap[(at - 1) / 2]])) {
        heap_put(t, at, t.heap[(at - 1) / 2]);
        at = (at - 1) / 2;
    }
    heap_put(t, at, r);
}

template <typename Record>
void sift_down(Table<Record>& t, int at) {
    int r = t.heap[at];
    for (;;) {
        int child = 2 * at + 1;
        if (child >= t.heap_size) break;
        if (child + 1 < t.heap_size &&
            before(t.records[t.heap[child + 1]], t.records[t.heap[child]]))
            ++child;
        if (!before(t.records[t.heap[child]], t.records[r])) break;
        heap_put(t, at, t.heap[child]);
        at = child;
    }
    heap_put(t, at, r);
}

// Puts record r, whose weight changed, back in order.
template <typename Record>
void heap_fix(Table<Record>& t, int r) {
    sift_up(t, t.records[r].heap_at);
    sift_down(t, t.records[r].heap_at);
}

template <typename Record>
void heap_insert(Table<Record>& t, int r) {
    heap_put(t, t.heap_size, r);
    sift_up(t, t.heap_size++);
}

template <typename Record>
void heap_erase(Table<Record>& t, int r) {
    int at = t.records[r].heap_at;
    t.records[r].heap_at = -1;
    int last = t.heap[--t.heap_size];
    if (last == r) return;
    heap_put(t, at, last);
    heap_fix(t, last);
}

// ---- the groups of the peers that are over ------------------------------------------------

// Address a has just gone over: it joins its group at each wider level, last.
void join_groups(int a) {
    Address& r = peers->addresses.records[a];
    r.over_since = ++peers->events;
    ++peers->addresses_over;
    for (int level = 0; level < wider_levels; ++level) {
        Table<Group>& t = peers->groups[level];
        int g = record_of(t, wider_key(r.key, level));
        Group& group = t.records[g];
        r.group[level] = g;
        r.group_prev[level] = group.last;
        r.group_next[level] = -1;
        (group.last >= 0 ? peers->addresses.records[group.last].group_next[level] : group.first) =
            a;
        group.last = a;
        ++group.over;
        if (group.heap_at < 0)
            heap_insert(t, g);
        else
            heap_fix(t, g);
    }
}

// Address a is no longer over: it leaves its groups, which are given back once empty.
void leave_groups(int a) {
    Address& r = peers->addresses.records[a];
    --peers->addresses_over;
    for (int level = 0; level < wider_levels; ++level) {
        Table<Group>& t = peers->groups[level];
        int g = r.group[level];
        Group& group = t.records[g];
        int prev = r.group_prev[level], next = r.group_next[level];
        (prev >= 0 ? peers->addresses.records[prev].group_next[level] : group.first) = next;
        (next >= 0 ? peers->addresses.records[next].group_prev[level] : group.last) = prev;
        r.group[level] = -1;
        if (--group.over == 0) {
            heap_erase(t, g);
            release(t, g);
        } else {
            heap_fix(t, g);
        }
    }
}

// After the pending connections or workers of address a changed (it was over before, or
// not): its place in the heap and in its groups; the record is given back once it holds
// nothing.
void address_changed(int a, bool was_over) {
    Table<Address>& t = peers->addresses;
    Address& r = t.records[a];
    if (r.pending == 0) {
        if (r.heap_at >= 0) heap_erase(t, a);
    } else if (r.heap_at < 0) {
        heap_insert(t, a);
    } else {
        heap_fix(t, a);
    }
    if (is_over(r) && !was_over) join_groups(a);
    if (!is_over(r) && was_over) leave_groups(a);
    if (r.pending == 0 && r.workers == 0) release(t, a);
}

// The index cells for n records: a power of two, at least twice n.
unsigned index_cells(std::size_t n) {
    unsigned cells = 1;
    while (cells < 2 * n) cells *= 2;
    return cells;
}

// The bytes that n objects of T take of the mapping.
template <typename T>
std::size_t carved(std::size_t n) {
    return (n * sizeof(T) + 63) & ~std::size_t{63};
}

// Carves n objects of T from the mapping at *at.
template <typename T>
T* carve(char*& at, std::size_t n) {
    auto* p = reinterpret_cast<T*>(at);
    at += carved<T>(n);
    return p;
}

// The bytes that a table of n records takes of the mapping.
template <typename Record>
std::size_t table_bytes(std::size_t n) {
    return carved<Record>(n) + carved<int>(index_cells(n)) + carved<int>(n);
}

// Carves a table of n records from the mapping at *at. The mapping is zeroed: every index
// cell is empty, the heap empty.
template <typename Record>
void carve_table(char*& at, Table<Record>& t, std::size_t n) {
    unsigned cells = index_cells(n);
    t.records = carve<Record>(at, n);
    t.index = carve<int>(at, cells);
    t.index_mask = cells - 1;
    t.heap = carve<int>(at, n);
    t.free_record = -1;
}

}  // namespace

void peers_init(const PeerLimits& limits) {
    assert(limits.pending_max > 0 && limits.workers_max > 0 && limits.workers_per_address > 0);
    auto pending = static_cast<std::size_t>(limits.pending_max);
    auto workers = static_cast<std::size_t>(limits.workers_max);
    // Every address record holds a pending connection or a worker; every group a peer that
    // is over, which holds a pending connection.
    std::size_t size = carved<Peers>(1) + carved<Slot>(pending) +
                       table_bytes<Address>(pending + workers) +
                       wider_levels * table_bytes<Group>(pending) + carved<Worker>(workers) +
                       carved<uint16_t>(pid_limit);
    void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) err("mmap");
    if (madvise(map, size, MADV_DONTFORK) < 0) err("madvise");
    char* at = static_cast<char*>(map);
    peers = carve<Peers>(at, 1);
    peers->limits = limits;
    peers->slots = carve<Slot>(at, pending);
    carve_table(at, peers->addresses, pending + workers);
    for (Table<Group>& t : peers->groups) carve_table(at, t, pending);
    peers->workers = carve<Worker>(at, workers);
    peers->worker_of_pid = carve<uint16_t>(at, pid_limit);
    assert(at == static_cast<char*>(map) + size);

    // The mapping is zeroed: every array is unused.
    peers->oldest = peers->newest = -1;
    peers->free_slot = peers->free_worker = -1;
}

const PeerLimits& peer_limits() {
    return peers->limits;
}

int pending_count() {
    return peers->pending;
}

bool pending_full() {
    return peers->pending >= peers->limits.pending_max;
}

int pending_add(int fd, const in6_addr& peer, int64_t deadline_ms, std::uint32_t user) {
    assert(!pending_full());
    int s = peers->free_slot >= 0 ? peers->free_slot : peers->slots_used++;
    Slot& slot = peers->slots[s];
    if (s == peers->free_slot) peers->free_slot = slot.next;
    int a = record_of(peers->addresses, peer_key(peer, user));
    Address& r = peers->addresses.records[a];
    bool was_over = is_over(r);
    slot = Slot{{fd, peer, deadline_ms, user}, ++peers->events, peers->newest, -1, r.last, -1, a};
    if (peers->newest >= 0) peers->slots[peers->newest].next = s;
    peers->newest = s;
    if (peers->oldest < 0) peers->oldest = s;
    if (r.last >= 0) peers->slots[r.last].peer_next = s;
    r.last = s;
    if (r.first < 0) r.first = s;
    ++peers->pending;
    ++r.pending;
    address_changed(a, was_over);
    return s;
}

void pending_remove(int s) {
    assert(s >= 0 && s < peers->slots_used && peers->slots[s].conn.fd >= 0);
    Slot& slot = peers->slots[s];
    Address& r = peers->addresses.records[slot.address];
    (slot.prev >= 0 ? peers->slots[slot.prev].next : peers->oldest) = slot.next;
    (slot.next >= 0 ? peers->slots[slot.next].prev : peers->newest) = slot.prev;
    (slot.peer_prev >= 0 ? peers->slots[slot.peer_prev].peer_next : r.first) = slot.peer_next;
    (slot.peer_next >= 0 ? peers->slots[slot.peer_next].peer_prev : r.last) = slot.peer_prev;
    --peers->pending;
    bool was_over = is_over(r);
    --r.pending;
    address_changed(slot.address, was_over);
    slot.conn.fd = -1;
    slot.next = peers->free_slot;
    peers->free_slot = s;
}

const PendingConn& pending_at(int slot) {
    return peers->slots[slot].conn;
}

int pending_oldest() {
    return peers->oldest;
}

int pending_victim() {
    const Table<Address>& addresses = peers->addresses;
    if (addresses.heap_size == 0) return -1;
    const Address& top = addresses.records[addresses.heap[0]];
    if (2 * peers->addresses_over <= peers->limits.pending_max) return top.first;
    // More peers over than half the set holds: counted one by one they all look alike, so
    // they are counted by the prefixes that hold them, the narrower first.
    for (const Table<Group>& t : peers->groups) {
        const Group& group = t.records[t.heap[0]];
        if (group.over >= 2) return addresses.records[group.first].first;
    }
    return top.first;
}

bool worker_room(const PeerKey& peer) {
    if (peers->workers_live >= peers->limits.workers_max) return false;
    int a = record_at(peers->addresses, index_cell(peers->addresses, peer));
    return a < 0 || peers->addresses.records[a].workers < peers->limits.workers_per_address;
}

int workers_live() {
    return peers->workers_live;
}

int worker_reserve(const PeerKey& peer) {
    assert(worker_room(peer));
    int w = peers->free_worker >= 0 ? peers->free_worker : peers->workers_used++;
    if (w == peers->free_worker) peers->free_worker = peers->workers[w].next_free;
    int a = record_of(peers->addresses, peer);
    peers->workers[w] = Worker{a, -1};
    Address& r = peers->addresses.records[a];
    bool was_over = is_over(r);
    ++r.workers;
    ++peers->workers_live;
    address_changed(a, was_over);
    return w;
}

void worker_started(int w, pid_t pid) {
    if (pid > 0 && pid < pid_limit) peers->worker_of_pid[pid] = static_cast<uint16_t>(w + 1);
}

void worker_abandoned(int w) {
    assert(w >= 0 && w < peers->workers_used);
    Worker& worker = peers->workers[w];
    Address& r = peers->addresses.records[worker.address];
    bool was_over = is_over(r);
    --r.workers;
    --peers->workers_live;
    address_changed(worker.address, was_over);
    worker.next_free = peers->free_worker;
    peers->free_worker = w;
}

int worker_ended(pid_t pid) {
    if (pid <= 0 || pid >= pid_limit || peers->worker_of_pid[pid] == 0) return -1;
    int w = peers->worker_of_pid[pid] - 1;
    peers->worker_of_pid[pid] = 0;
    worker_abandoned(w);
    return w;
}
