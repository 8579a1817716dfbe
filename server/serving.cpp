#include "serving.h"

#include <pthread.h>
#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "log.h"
#include "stat_entry.h"

namespace {

struct Serving {
    pthread_mutex_t lock;
    std::int32_t workers[stat_max_entries];        // live workers per entry
    std::int64_t idle_since_ms[stat_max_entries];  // when its last worker was counted out
};

// Set once, before the first fork. entry_of follows the header in the same mapping: per
// worker record, the index + 1 of the entry it serves, or 0.
Serving* serving;
std::int32_t* entry_of;

// The cells are read without the lock (serving_count), so every access is atomic.
std::atomic_ref<std::int32_t> cell(std::int32_t& c) {
    return std::atomic_ref<std::int32_t>(c);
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

}  // namespace

void serving_init(int workers_max) {
    std::size_t size =
        sizeof(Serving) + static_cast<std::size_t>(workers_max) * sizeof(std::int32_t);
    void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) err("mmap");
    serving = static_cast<Serving*>(map);
    entry_of = reinterpret_cast<std::int32_t*>(serving + 1);
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&serving->lock, &attr);
    pthread_mutexattr_destroy(&attr);
}

void serving_start(int w, int index, STATentry* entry) {
    Locked locked;
    if (cell(serving->workers[index]).fetch_add(1) == 0) stat_entry_clear(entry);
    cell(entry_of[w]).store(index + 1);
}

int serving_end(int w, STATtable* table, const char* name) {
    Locked locked;
    int index = cell(entry_of[w]).load() - 1;
    if (index < 0 || index >= stat_max_entries) return 0;
    cell(entry_of[w]).store(0);
    // The count changes only under the lock; the main process reads it without, so the time
    // an entry became idle is stored before the count of 0 that publishes it (release).
    int left = cell(serving->workers[index]).load() - 1;
    if (left == 0) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        std::atomic_ref<std::int64_t>(serving->idle_since_ms[index])
            .store(static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000);
    }
    cell(serving->workers[index]).store(left, std::memory_order_release);
    STATentry* entry = &table->entry[index];
    if (left == 0 && (name == nullptr || stat_entry_holds_name(entry, name, std::strlen(name))))
        stat_entry_clear(entry);
    return left;
}

std::int64_t serving_idle_since(int index) {
    return std::atomic_ref<std::int64_t>(serving->idle_since_ms[index]).load();
}

int serving_count(int index) {
    return cell(serving->workers[index]).load(std::memory_order_acquire);
}
