#include "server_start.h"

#include <sys/shm.h>

#include "proc.h"

namespace service_bench {

StartSeen wait_for_start(const std::string& path, std::string_view ready, support::Millis timeout) {
    StartSeen seen = StartSeen::nothing;
    support::poll_until(
        [&] {
            std::string text = support::read_file(path);
            if (text.find(ready) != std::string::npos)
                seen = StartSeen::ready;
            else if (text.find("Bind Error") != std::string::npos ||
                     text.find("bind:") != std::string::npos)
                seen = StartSeen::bind_failed;
            return seen != StartSeen::nothing;
        },
        timeout);
    return seen;
}

STATtable* attach_segment(key_t key, int* id) {
    *id = shmget(key, stat_table_size, 0);
    if (*id < 0) return nullptr;
    void* at = shmat(*id, nullptr, 0);
    return at == reinterpret_cast<void*>(-1) ? nullptr : static_cast<STATtable*>(at);
}

}  // namespace service_bench
