#include "serving.h"

#include <pthread.h>
#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "address.h"
#include "clock.h"
#include "log.h"
#include "stat_entry.h"

namespace {

struct Serving {
    pthread_mutex_t lock;
    std::int32_t workers[stat_max_entries];          // live workers per entry
    std::int64_t idle_since_ms[stat_max_entries];    // when its last worker was counted out
    std::int64_t active_since_ms[stat_max_entries];  // when a worker last stored or started
    std::int32_t silenced[stat_max_entries];         // its currency ended by silence
};

struct WorkerRecord {
    std::int32_t entry;  // index + 1 of the entry it serves, or 0
    std::int64_t active_since_ms;
    Peer peer;
};

// Set once, before the first fork. The worker records follow the header in the same mapping.
Serving* serving;
WorkerRecord* worker_records;
int records;

// The cells are read without the lock (serving_count, and a worker's own record), so every
// access is atomic.
template <typename T>
std::atomic_ref<T> cell(T& c) {
    return std::atomic_ref<T>(c);
}

class Locked {
   public:
    Locked() {
        if (pthread_mutex_lock(&serving->lock) == EOWNERDEAD)
            pthread_mutex_consistent(&serving->lock);  // its holder died: the counts stand
    }
    ~Locked() { pthread_mutex_unlock(&serving->lock); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
};

// Counts w out under the lock; see serving_end.
int count_out(int w, STATtable* table, const char* name) {
    int index = cell(worker_records[w].entry).load() - 1;
    if (index < 0 || index >= stat_max_entries) return 0;
    cell(worker_records[w].entry).store(0);
    // The count changes only under the lock; the main process reads it without, so the time
    // an entry became idle is stored before the count of 0 that publishes it (release).
    int left = cell(serving->workers[index]).load() - 1;
    if (left == 0) cell(serving->idle_since_ms[index]).store(now_ms());
    cell(serving->workers[index]).store(left, std::memory_order_release);
    STATentry* entry = &table->entry[index];
    if (left == 0 && (name == nullptr || stat_entry_holds_name(entry, name, std::strlen(name))))
        stat_entry_clear(entry);
    return left;
}

}  // namespace

void serving_init(int workers_max) {
    std::size_t size =
        sizeof(Serving) + static_cast<std::size_t>(workers_max) * sizeof(WorkerRecord);
    void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) err("mmap");
    serving = static_cast<Serving*>(map);
    worker_records = reinterpret_cast<WorkerRecord*>(serving + 1);
    records = workers_max;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&serving->lock, &attr);
    pthread_mutexattr_destroy(&attr);
}

void serving_start(int w, int index, STATentry* entry, const Peer& peer, std::int64_t now_ms) {
    Locked locked;
    if (cell(serving->workers[index]).fetch_add(1) == 0) stat_entry_clear(entry);
    worker_records[w].peer = peer;
    cell(worker_records[w].active_since_ms).store(now_ms);
    cell(serving->active_since_ms[index]).store(now_ms);
    cell(worker_records[w].entry).store(index + 1);
}

int serving_end(int w, STATtable* table, const char* name) {
    Locked locked;
    return count_out(w, table, name);
}

bool serving_counted(int w) {
    return cell(worker_records[w].entry).load() != 0;
}

bool serving_stored(int w, std::int64_t now_ms) {
    // Under the lock, and before the text is stored: a worker of the entry that ends its
    // silence then either sees this time, or clears `active` before the text makes it 1; and
    // a worker that the main process displaced sees that before it stores.
    Locked locked;
    int index = cell(worker_records[w].entry).load() - 1;
    if (index < 0) return false;
    cell(worker_records[w].active_since_ms).store(now_ms);
    cell(serving->active_since_ms[index]).store(now_ms);
    cell(serving->silenced[index]).store(0);
    return true;
}

bool serving_silence(int index, STATentry* entry, std::int64_t silence_ms, std::int64_t now_ms) {
    if (silence_ms <= 0 || now_ms - cell(serving->active_since_ms[index]).load() <= silence_ms)
        return false;
    Locked locked;
    if (cell(serving->silenced[index]).load() != 0) return false;
    if (now_ms - cell(serving->active_since_ms[index]).load() <= silence_ms) return false;
    if (stat_load(entry->active) == 0) return false;  // nothing current to end
    cell(serving->silenced[index]).store(1);
    stat_entry_clear(entry);
    return true;
}

std::int64_t serving_idle_since(int index) {
    return cell(serving->idle_since_ms[index]).load();
}

std::int64_t serving_active_since(int index) {
    return cell(serving->active_since_ms[index]).load();
}

int serving_count(int index) {
    return cell(serving->workers[index]).load(std::memory_order_acquire);
}

int serving_silent_worker(int index, std::int64_t silence_ms, std::int64_t now_ms) {
    if (silence_ms <= 0) return -1;
    int best = -1;
    std::int64_t best_since = 0;
    for (int w = 0; w < records; ++w) {
        if (cell(worker_records[w].entry).load() != index + 1) continue;
        std::int64_t since = cell(worker_records[w].active_since_ms).load();
        if (now_ms - since <= silence_ms) continue;
        if (best < 0 || since < best_since) {
            best = w;
            best_since = since;
        }
    }
    return best;
}

int serving_entry_of(int w) {
    return cell(worker_records[w].entry).load() - 1;
}

Peer serving_peer_of(int w) {
    return worker_records[w].peer;
}

int serving_silent_entry(std::int64_t silence_ms, std::int64_t now_ms) {
    if (silence_ms <= 0) return -1;
    // The peer of one worker of each silent entry; an entry's workers are mostly one peer's.
    PeerKey holder[stat_max_entries];
    bool silent[stat_max_entries] = {};
    bool any = false;
    for (int i = 0; i < stat_max_entries; ++i) {
        silent[i] = serving_count(i) > 0 && now_ms - serving_active_since(i) > silence_ms;
        any = any || silent[i];
    }
    // A full table of reporting entries, the common case of a refusal, costs one pass.
    if (!any) return -1;
    bool seen[stat_max_entries] = {};
    for (int w = 0; w < records; ++w) {
        int i = serving_entry_of(w);
        if (i < 0 || !silent[i] || seen[i]) continue;
        holder[i] = peer_key(worker_records[w].peer);
        seen[i] = true;
    }
    int best = -1, best_held = 0;
    for (int i = 0; i < stat_max_entries; ++i) {
        if (!seen[i]) continue;
        int held = 0;
        for (int j = 0; j < stat_max_entries; ++j) held += seen[j] && holder[j] == holder[i];
        if (best < 0 || held > best_held ||
            (held == best_held && serving_active_since(i) < serving_active_since(best))) {
            best = i;
            best_held = held;
        }
    }
    return best;
}

void serving_displace_entry(int index, STATtable* table) {
    Locked locked;
    for (int w = 0; w < records; ++w)
        if (cell(worker_records[w].entry).load() == index + 1) count_out(w, table, nullptr);
}

void serving_brief(int index, STATentry* entry, std::int64_t now_ms) {
    Locked locked;
    if (cell(serving->workers[index]).load() != 0) return;
    cell(serving->idle_since_ms[index]).store(now_ms);
    stat_entry_clear(entry);
}
