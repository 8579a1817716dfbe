#include <sys/ipc.h>
#include <sys/shm.h>

#include <new>

#include "scrape.h"

void scrape_release(ScrapeSource* src) {
    if (src->segment != nullptr) shmdt(src->segment);
    src->segment = nullptr;
    src->id = -1;
}

const STATtable* scrape_table(ScrapeSource* src, bool* unchanged) {
    if (unchanged != nullptr) *unchanged = false;
    // No IPC_CREAT: the exporter never makes the segment. Asking for the table's size makes a
    // smaller segment fail like a missing one. A segment removed and made again under the key
    // has a new id, so the id is looked up at every scrape and a stale attachment let go.
    int id = shmget(src->key, stat_table_size, 0);
    if (id != src->id) scrape_release(src);
    if (id < 0) return nullptr;
    if (src->segment == nullptr) {
        void* at = shmat(id, nullptr, SHM_RDONLY);
        if (at == reinterpret_cast<void*>(-1)) return nullptr;
        src->segment = static_cast<const STATtable*>(at);
        src->id = id;
    }
    stat_table_snapshot(src->segment, &src->copy, unchanged);
    return &src->copy;
}

char* scrape_exposition(ScrapeSource* src, const ExpositionOptions& opt, std::size_t* len) {
    // Two passes over the private reading, which nothing else changes: the first measures,
    // the second writes into a buffer of exactly that size.
    const STATtable* table = scrape_table(src);
    std::size_t n = format_exposition(table, opt, nullptr);
    char* buf = new (std::nothrow) char[n];
    *len = 0;
    if (buf == nullptr) return nullptr;
    *len = format_exposition(table, opt, buf);
    return buf;
}
