// bare_tick: the baseline beside the table printer in the service benchmarks. Each tick is one
// block copy of the segment and the same lines through stdio (the header, "name values" for
// every current entry below the count, an empty line), flushed; ticks follow one another
// without pause until the process is killed.
//
//   bare_tick shmkey

#include <sys/shm.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "stat_table.h"

namespace {

constexpr char header[] =
    "Print STAT(s):\n"
    "empty    0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 \n";

STATtable copy;
char out[1 << 18];  // a whole tick of 300 longest entries fits

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, out, _IOFBF, sizeof out);
    if (argc < 2) {
        std::fprintf(stderr, "usage: bare_tick shmkey\n");
        return 2;
    }
    int id = shmget(std::atoi(argv[1]), stat_table_size, IPC_CREAT | stat_shm_mode);
    if (id < 0) return 2;
    void* table = shmat(id, nullptr, 0);
    if (table == reinterpret_cast<void*>(-1)) return 2;
    for (;;) {
        std::memcpy(&copy, table, stat_table_size);
        std::fwrite(header, 1, sizeof header - 1, stdout);
        int count = copy.count < 0                  ? 0
                    : copy.count > stat_max_entries ? stat_max_entries
                                                    : copy.count;
        for (int i = 0; i < count; ++i) {
            const STATentry& e = copy.entry[i];
            if (e.active == 0) continue;
            std::fwrite(e.name, 1, strnlen(e.name, stat_name_size - 1), stdout);
            std::putchar(' ');
            std::fwrite(e.values, 1, strnlen(e.values, stat_values_size - 1), stdout);
            std::putchar('\n');
        }
        std::putchar('\n');
        std::fflush(stdout);
    }
}
