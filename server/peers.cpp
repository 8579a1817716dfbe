#include "peers.h"

#include <sys/mman.h>

#include "log.h"

namespace {

// Linux never hands out a pid at or above this (the largest pid_max it allows).
constexpr int pid_limit = 1 << 22;

// A pending connection: in the accept order of all of them, and of its own address's.
struct Slot {
    PendingConn conn;
    int prev, next;            // all pending, oldest first; the free list uses next
    int peer_prev, peer_next;  // its address's pending, oldest first
    int address;               // index of its address's record
};

// One peer that holds pending connections or live workers.
struct Address {
    PeerKey addr;
    int pending;
    int workers;
    int first, last;  // its oldest and newest pending slot
    int heap_at;      // its place in the heap, or -1 while it holds no pending connection
    int next_free;
};

struct Worker {
    int address;
    int next_free;
};

struct Peers {
    PeerLimits limits;
    // Records are handed out from the start of each array and, once given back, from its free
    // list, so that only the pages of records ever used are touched.
    Slot* slots;  // limits.pending_max
    int oldest, newest, free_slot, slots_used, pending;
    Address* addresses;  // limits.pending_max + limits.workers_max
    int free_address, addresses_used;
    int* index;  // open addressing: address record + 1, or 0; index_mask + 1 cells
    unsigned index_mask;
    int* heap;  // addresses that hold pending connections, most pending first
    int heap_size;
    Worker* workers;  // limits.workers_max
    int free_worker, workers_used, workers_live;
    // The worker record of each live worker, by pid: record + 1, or 0. Only the pages of pids
    // in use are ever touched.
    uint16_t* worker_of_pid;  // pid_limit cells
};

Peers* peers;  // set once at start-up, before any fork

unsigned hash(const PeerKey& addr) {
    return peer_hash(addr);
}

// ---- address records ----------------------------------------------------------------------

// The record that index cell i holds, or -1.
int record_at(unsigned i) {
    return peers->index[i] - 1;
}

// The index cell where addr's record is or would be put.
unsigned index_cell(const PeerKey& addr) {
    unsigned i = hash(addr) & peers->index_mask;
    while (record_at(i) >= 0 && peers->addresses[record_at(i)].addr != addr)
        i = (i + 1) & peers->index_mask;
    return i;
}

// The record of addr, made when it has none. There is always room: every record holds at
// least one pending connection or worker, and there are records for as many as both limits.
int address_of(const PeerKey& addr) {
    unsigned cell = index_cell(addr);
    if (record_at(cell) >= 0) return record_at(cell);
    int a = peers->free_address >= 0 ? peers->free_address : peers->addresses_used++;
    if (a == peers->free_address) peers->free_address = peers->addresses[a].next_free;
    peers->addresses[a] = Address{addr, 0, 0, -1, -1, -1, -1};
    peers->index[cell] = a + 1;
    return a;
}

// Gives back record a once it holds nothing; the index closes the gap behind it so that
// lookups never need tombstones.
void release_address(int a) {
    Address& r = peers->addresses[a];
    if (r.pending > 0 || r.workers > 0) return;
    unsigned mask = peers->index_mask;
    unsigned hole = index_cell(r.addr);
    for (unsigned j = (hole + 1) & mask; record_at(j) >= 0; j = (j + 1) & mask) {
        unsigned home = hash(peers->addresses[record_at(j)].addr) & mask;
        // The record at j may move into the hole when its home does not lie in (hole, j].
        bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
        if (stays) continue;
        peers->index[hole] = peers->index[j];
        hole = j;
    }
    peers->index[hole] = 0;
    r.next_free = peers->free_address;
    peers->free_address = a;
}

// ---- the heap of addresses by pending connections -----------------------------------------

void heap_put(int at, int a) {
    peers->heap[at] = a;
    peers->addresses[a].heap_at = at;
}

// What an address's pending connections weigh when the set is full: those beyond its live
// workers. An address whose connections go on to name themselves (a host's reporters) is
// credited with its workers, so that many addresses that each hold a few nameless
// connections, and never name one, give theirs up first.
int excess(int a) {
    const Address& r = peers->addresses[a];
    return r.pending > r.workers ? r.pending - r.workers : 0;
}

int heap_key(int at) {
    return excess(peers->heap[at]);
}

void sift_up(int at) {
    int a = peers->heap[at];
    while (at > 0 && heap_key((at - 1) / 2) < excess(a)) {
        heap_put(at, peers->heap[(at - 1) / 2]);
        at = (at - 1) / 2;
    }
    heap_put(at, a);
}

void sift_down(int at) {
    int a = peers->heap[at];
    for (;;) {
        int child = 2 * at + 1;
        if (child >= peers->heap_size) break;
        if (child + 1 < peers->heap_size && heap_key(child + 1) > heap_key(child)) ++child;
        if (heap_key(child) <= excess(a)) break;
        heap_put(at, peers->heap[child]);
        at = child;
    }
    heap_put(at, a);
}

void heap_remove(int a) {
    int at = peers->addresses[a].heap_at;
    peers->addresses[a].heap_at = -1;
    int last = peers->heap[--peers->heap_size];
    if (last == a) return;
    heap_put(at, last);
    sift_up(at);
    sift_down(peers->addresses[last].heap_at);
}

// Carves n objects of T from the mapping at *at.
template <typename T>
T* carve(char*& at, std::size_t n) {
    auto* p = reinterpret_cast<T*>(at);
    at += (n * sizeof(T) + 63) & ~std::size_t{63};
    return p;
}

}  // namespace

void peers_init(const PeerLimits& limits) {
    auto pending = static_cast<std::size_t>(limits.pending_max);
    auto workers = static_cast<std::size_t>(limits.workers_max);
    std::size_t records = pending + workers;
    unsigned cells = 1;
    while (cells < 2 * records) cells *= 2;
    std::size_t size = 64 + pending * sizeof(Slot) + records * (sizeof(Address) + sizeof(int)) +
                       cells * sizeof(int) + workers * sizeof(Worker) +
                       pid_limit * sizeof(uint16_t) + 8 * 64;
    void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) err("mmap");
    if (madvise(map, size, MADV_DONTFORK) < 0) err("madvise");
    char* at = static_cast<char*>(map);
    peers = carve<Peers>(at, 1);
    peers->limits = limits;
    peers->slots = carve<Slot>(at, pending);
    peers->addresses = carve<Address>(at, records);
    peers->index = carve<int>(at, cells);
    peers->index_mask = cells - 1;
    peers->heap = carve<int>(at, records);
    peers->workers = carve<Worker>(at, workers);
    peers->worker_of_pid = carve<uint16_t>(at, pid_limit);

    // The mapping is zeroed: every index cell is empty, every array unused.
    peers->oldest = peers->newest = -1;
    peers->free_slot = peers->free_address = peers->free_worker = -1;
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

int pending_add(int fd, const in6_addr& peer, int64_t deadline_ms) {
    int s = peers->free_slot >= 0 ? peers->free_slot : peers->slots_used++;
    Slot& slot = peers->slots[s];
    if (s == peers->free_slot) peers->free_slot = slot.next;
    int a = address_of(peer_key(peer));
    Address& r = peers->addresses[a];
    slot = Slot{{fd, peer, deadline_ms}, peers->newest, -1, r.last, -1, a};
    if (peers->newest >= 0) peers->slots[peers->newest].next = s;
    peers->newest = s;
    if (peers->oldest < 0) peers->oldest = s;
    if (r.last >= 0) peers->slots[r.last].peer_next = s;
    r.last = s;
    if (r.first < 0) r.first = s;
    ++peers->pending;
    if (r.pending++ == 0) {
        peers->heap[peers->heap_size] = a;
        sift_up(peers->heap_size++);
    } else {
        sift_up(r.heap_at);
    }
    return s;
}

void pending_remove(int s) {
    Slot& slot = peers->slots[s];
    Address& r = peers->addresses[slot.address];
    (slot.prev >= 0 ? peers->slots[slot.prev].next : peers->oldest) = slot.next;
    (slot.next >= 0 ? peers->slots[slot.next].prev : peers->newest) = slot.prev;
    (slot.peer_prev >= 0 ? peers->slots[slot.peer_prev].peer_next : r.first) = slot.peer_next;
    (slot.peer_next >= 0 ? peers->slots[slot.peer_next].peer_prev : r.last) = slot.peer_prev;
    --peers->pending;
    if (--r.pending == 0)
        heap_remove(slot.address);
    else
        sift_down(r.heap_at);
    release_address(slot.address);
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
    if (peers->heap_size == 0) return -1;
    return peers->addresses[peers->heap[0]].first;
}

bool worker_room(const PeerKey& peer) {
    if (peers->workers_live >= peers->limits.workers_max) return false;
    int a = record_at(index_cell(peer));
    return a < 0 || peers->addresses[a].workers < peers->limits.workers_per_address;
}

int workers_live() {
    return peers->workers_live;
}

int worker_reserve(const PeerKey& peer) {
    int w = peers->free_worker >= 0 ? peers->free_worker : peers->workers_used++;
    if (w == peers->free_worker) peers->free_worker = peers->workers[w].next_free;
    int a = address_of(peer);
    peers->workers[w] = Worker{a, -1};
    ++peers->addresses[a].workers;
    ++peers->workers_live;
    if (peers->addresses[a].heap_at >= 0) sift_down(peers->addresses[a].heap_at);
    return w;
}

void worker_started(int w, pid_t pid) {
    if (pid > 0 && pid < pid_limit) peers->worker_of_pid[pid] = static_cast<uint16_t>(w + 1);
}

void worker_abandoned(int w) {
    Worker& worker = peers->workers[w];
    --peers->addresses[worker.address].workers;
    if (peers->addresses[worker.address].heap_at >= 0)
        sift_up(peers->addresses[worker.address].heap_at);
    release_address(worker.address);
    --peers->workers_live;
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
