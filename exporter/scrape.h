// The exporter's reading of the segment: looked up again at every scrape, attached
// read-only, one consistent reading taken of it.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "exposition.h"
#include "stat_table.h"

// The segment under a key as the exporter sees it, looked up again at every scrape.
struct ScrapeSource {
    key_t key = 0;
    int id = -1;                         // the segment attached now, or -1
    const STATtable* segment = nullptr;  // attached read-only, or null
    STATtable copy;                      // the reading of the last scrape
};

// Takes one reading of the table under src->key: looks the segment up without creating it
// (shmget without IPC_CREAT, at least the table's size), attaches a new segment read-only,
// detaches one that is gone or was replaced under the key. Returns &src->copy holding one
// consistent reading, or null when no segment of the table's size exists under the key.
// *unchanged, when given, is set to whether the reading holds the very bytes that src->copy
// held before (false with null): the reading of the last scrape that took one, whatever
// segment it was of.
const STATtable* scrape_table(ScrapeSource* src, bool* unchanged = nullptr);

// Detaches src's segment, if any.
void scrape_release(ScrapeSource* src);

// One scrape: a reading of the table under src->key and its exposition, in one buffer of
// exactly *len bytes allocated with new[], the only allocation of a scrape; the caller
// releases it with delete[]. Null (with *len 0) only when that allocation fails.
char* scrape_exposition(ScrapeSource* src, const ExpositionOptions& opt, std::size_t* len);
