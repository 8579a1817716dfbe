#include "run.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <ctime>

#include "log.h"

namespace {

// Set once at start-up, before any fork.
int shm_id = -1;
time_t stamp = 0;
bool stamped = false;

bool change_time(time_t* t, shmatt_t* attached = nullptr) {
    shmid_ds ds{};
    if (shmctl(shm_id, IPC_STAT, &ds) < 0) return false;
    *t = ds.shm_ctime;
    if (attached != nullptr) *attached = ds.shm_nattch;
    return true;
}

}  // namespace

bool run_stamp(key_t key) {
    shm_id = shmget(key, 0, 0);
    time_t before;
    shmatt_t attached;
    if (shm_id < 0 || !change_time(&before, &attached)) {
        report_error("shmget");
        return false;
    }
    // A stamp within the same second as the last one would not tell the runs apart, where
    // workers of an earlier run may still be attached (this process is attached once). The
    // wait is bounded, should the clock have been set back.
    for (int waits = 0; attached > 1 && time(nullptr) <= before && waits < 25; ++waits)
        usleep(50000);
    shmid_ds ds{};
    if (shmctl(shm_id, IPC_STAT, &ds) < 0 || shmctl(shm_id, IPC_SET, &ds) < 0 ||
        !change_time(&stamp)) {
        report_error("shmctl IPC_SET: workers of an earlier run are not told apart");
        return false;
    }
    stamped = true;
    return true;
}

bool run_is_current() {
    if (!stamped) return true;
    time_t now;
    return !change_time(&now) || now == stamp;
}
