/*
 * Turns a key into a mapped table in two steps, shmget then shmat, each with its own failure
 * message.
 */
#include "stat_table.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdio>

STATtable* stat_table_attach(key_t key) {
    // Fails when the key already has a segment smaller than stat_table_size.
    int id = shmget(key, stat_table_size, IPC_CREAT | stat_shm_mode);
    if (id < 0) {
        std::puts("### Cannot get SHM...");
        return nullptr;
    }
    void* at = shmat(id, nullptr, 0);
    // shmat signals failure with address -1, not null.
    if (at == reinterpret_cast<void*>(-1)) {
        std::puts("### Cannot attach SHM...");
        return nullptr;
    }
    return static_cast<STATtable*>(at);
}
