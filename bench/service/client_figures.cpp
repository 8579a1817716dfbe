// The real reporter program's figure: from its start until its name is registered.

#include <algorithm>

#include "figures.h"
#include "report.h"

using support::now_seconds;

namespace service_bench {

// Started once per sample with a new name: a process start, a connection, one write.
double client_to_registered(Kind kind, int samples) {
    Server s = start_server(kind);
    if (s.pid <= 0) return failed;
    std::vector<double> t;
    for (int k = 0; k < samples && k < stat_max_entries; ++k) {
        const std::string name = "client-" + std::to_string(k);
        STATentry& e = s.table->entry[k];
        double t0 = now_seconds();
        pid_t pid = start_program({opt.client, "-h", "127.0.0.1", "-p", std::to_string(s.port),
                                   "-n", name, "-v", "values of " + name},
                                  -1, -1);
        bool ok = pid > 0 && spin_until([&] { return name_is(e, name); }, 10.0);
        double t1 = now_seconds();
        if (pid > 0) end_program(pid);
        if (!ok) break;
        t.push_back((t1 - t0) * 1e3);
    }
    stop_server(s);
    return static_cast<int>(t.size()) == std::min(samples, stat_max_entries) ? median(t) : failed;
}

}  // namespace service_bench
