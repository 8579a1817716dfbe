#include "shm.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "fault.h"

namespace support {

key_t unused_key() {
    static std::mt19937 pick(std::random_device{}() ^ static_cast<unsigned>(getpid()));
    std::uniform_int_distribution<int> range(0x10000000, 0x6fffffff);
    for (;;) {
        auto key = static_cast<key_t>(range(pick));
        if (shmget(key, 0, 0) < 0 && errno == ENOENT) return key;
    }
}

void remove_segment(key_t key) {
    int id = shmget(key, 0, 0);
    if (id >= 0) shmctl(id, IPC_RMID, nullptr);
}

std::string field_text(const char* field, std::size_t size) {
    return std::string(field, strnlen(field, size));
}

ShmKey::ShmKey() : key_(unused_key()) {}

ShmKey::~ShmKey() {
    remove_segment(key_);
}

bool ShmKey::exists() const {
    return shmget(key_, 0, 0) >= 0 || errno != ENOENT;
}

void ShmKey::create(std::size_t size) const {
    if (shmget(key_, size, IPC_CREAT | IPC_EXCL | 0777) < 0)
        report_fault(std::string("shmget: ") + std::strerror(errno));
}

Table::Table(key_t key) {
    int id = shmget(key, 0, 0);
    if (id < 0) {
        report_fault("no segment under key " + std::to_string(key));
        return;
    }
    void* at = shmat(id, nullptr, 0);
    if (at == reinterpret_cast<void*>(-1)) {
        report_fault(std::string("shmat: ") + std::strerror(errno));
        return;
    }
    table_ = static_cast<STATtable*>(at);
}

Table::~Table() {
    if (table_) shmdt(table_);
}

std::string Table::name(int i) const {
    return field_text(table_->entry[i].name, stat_name_size);
}
std::string Table::values(int i) const {
    return field_text(table_->entry[i].values, stat_values_size);
}
int32_t Table::active(int i) const {
    return stat_load(table_->entry[i].active);
}
int32_t Table::count() const {
    return stat_load(table_->count);
}

}  // namespace support
