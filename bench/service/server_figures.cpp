// The status server's figures: registrations, a reporter's latency, values texts, bursts of
// reporters and the memory of idle workers.

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "figures.h"
#include "report.h"

using namespace std::chrono_literals;
using support::now_seconds;

namespace service_bench {
namespace {

// Puts pid on one CPU that the driver may use and the driver on another, keeping the
// driver's set in *before; false (nothing changed) when there are not two.
bool pin_apart(pid_t pid, cpu_set_t* before) {
    if (sched_getaffinity(0, sizeof *before, before) < 0 || CPU_COUNT(before) < 2) return false;
    int first = -1, second = -1;
    for (int c = 0; c < CPU_SETSIZE && second < 0; ++c) {
        if (!CPU_ISSET(c, before)) continue;
        (first < 0 ? first : second) = c;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(second, &one);
    if (sched_setaffinity(pid, sizeof one, &one) < 0) return false;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    return sched_setaffinity(0, sizeof one, &one) == 0;
}

// Opens n reporter connections, each writing its name (n above 300 reuse the first 300
// names) and staying open. Returns the sockets; the caller closes them.
std::vector<int> open_reporters(const Server& s, int n, const std::string& prefix) {
    std::vector<int> socks;
    for (int i = 0; i < n; ++i) {
        int c = connect_reporter(s);
        if (c < 0) break;
        support::send_bytes(c, prefix + std::to_string(i % stat_max_entries));
        socks.push_back(c);
    }
    return socks;
}

void close_all(std::vector<int>& socks) {
    for (int c : socks) close(c);
    socks.clear();
}

// Whether pid has n children or more and every one is asleep (a worker waiting for its
// reporter's next text).
bool children_asleep(pid_t pid, int n) {
    std::vector<pid_t> kids = support::child_pids(pid);
    if (static_cast<int>(kids.size()) < n) return false;
    for (pid_t kid : kids) {
        if (support::process_state(kid) != 'S') return false;
    }
    return true;
}

// A field of /proc/PID/smaps_rollup in kB, or NaN.
double rollup_kb(pid_t pid, const char* field) {
    long kib = support::smaps_rollup_kib(pid, field);
    return kib < 0 ? failed : static_cast<double>(kib);
}

}  // namespace

// Each registration costs the main process a read, a fork and a reap (a reporter that
// registers and goes). Done when all n names are in the table.
Figures registration_new(Kind kind, int n, int family) {
    Server s = start_server(kind, family);
    if (s.pid <= 0) return {failed, failed};
    double cpu0 = support::thread_cpu_ns(s.pid);
    double t0 = now_seconds();
    for (int i = 0; i < n; ++i) {
        int c = connect_reporter(s);
        if (c < 0) break;
        support::send_bytes(c, "reg-" + std::to_string(i));
        close(c);
    }
    bool done = spin_until([&] { return stat_load(s.table->count) >= n; }, 30.0);
    double t1 = now_seconds();
    double cpu_per_registration = (support::thread_cpu_ns(s.pid) - cpu0) / n / 1e3;
    stop_server(s);
    if (!done) return {failed, failed};
    return {n / (t1 - t0), cpu_per_registration};
}

// Every entry is marked current before, and a registration clears the mark of its entry;
// done when n marks are cleared.
double registration_known(Kind kind, int n, int family) {
    Server s = start_server(kind, family);
    if (s.pid <= 0) return failed;
    for (int i = 0; i < n; ++i) {
        int c = connect_reporter(s);
        if (c < 0) break;
        support::send_bytes(c, "known-" + std::to_string(i));
        close(c);
    }
    bool ready = spin_until([&] { return stat_load(s.table->count) >= n; }, 30.0) &&
                 support::poll_until([&] { return support::live_children(s.pid) == 0; }, 30s);
    for (STATentry& e : s.table->entry) stat_store(e.active, 1);
    auto cleared = [&] {
        int zeros = 0;
        for (const STATentry& e : s.table->entry) zeros += stat_load(e.active) == 0;
        return zeros >= n;
    };
    double t0 = now_seconds();
    for (int i = 0; i < n && ready; ++i) {
        int c = connect_reporter(s);
        if (c < 0) break;
        support::send_bytes(c, "known-" + std::to_string(i));
        close(c);
    }
    bool done = ready && spin_until(cleared, 30.0);
    double t1 = now_seconds();
    stop_server(s);
    return done ? n / (t1 - t0) : failed;
}

// Connect, name, and once the name is in the table a values text; the time until the entry
// is current with that text.
double connect_to_visible(Kind kind, int samples) {
    Server s = start_server(kind);
    if (s.pid <= 0) return failed;
    std::vector<double> t;
    for (int k = 0; k < samples && k < stat_max_entries; ++k) {
        const std::string name = "vis-" + std::to_string(k);
        const std::string text = "text of " + name;
        STATentry& e = s.table->entry[k];  // new names take the entries in order
        double t0 = now_seconds();
        int c = connect_reporter(s);
        if (c < 0) break;
        bool ok =
            support::send_bytes(c, name) && spin_until([&] { return name_is(e, name); }, 10.0) &&
            support::send_bytes(c, text) && spin_until([&] { return current_with(e, text); }, 10.0);
        double t1 = now_seconds();
        close(c);
        if (!ok) break;
        t.push_back((t1 - t0) * 1e6);
    }
    stop_server(s);
    return static_cast<int>(t.size()) == std::min(samples, stat_max_entries) ? median(t) : failed;
}

// One registered reporter sends each text once the one before is current (the stream has no
// framing: texts sent together would be read as one).
Figures values_texts(Kind kind, int samples) {
    Figures none{failed, failed, failed};
    Server s = start_server(kind);
    if (s.pid <= 0) return none;
    STATentry& e = s.table->entry[0];
    int c = connect_reporter(s);
    bool ok = c >= 0 && support::send_bytes(c, "values") &&
              spin_until([&] { return name_is(e, "values"); }, 10.0);
    // The one worker, once it has been forked: the server's only child.
    std::vector<pid_t> kids;
    ok = ok &&
         support::poll_until([&] { return (kids = support::child_pids(s.pid)).size() == 1; }, 10s);
    const pid_t worker = ok ? kids[0] : -1;
    // The worker and the driver on two CPUs of their own for the texts, so that neither
    // migrates or shares a CPU with the other between rounds.
    cpu_set_t before;
    const bool pinned = ok && pin_apart(worker, &before);
    const double cpu0 = ok ? support::thread_cpu_ns(worker) : 0;
    std::vector<double> t;
    double start = now_seconds();
    for (int k = 0; k < samples && ok; ++k) {
        const std::string text = "load=" + std::to_string(k) + " 0.25 0.5";
        double t0 = now_seconds();
        ok =
            support::send_bytes(c, text) && spin_until([&] { return current_with(e, text); }, 10.0);
        if (ok) t.push_back((now_seconds() - t0) * 1e6);
    }
    double total = now_seconds() - start;
    const double cpu1 = ok ? support::thread_cpu_ns(worker) : 0;
    if (pinned) sched_setaffinity(0, sizeof before, &before);
    if (c >= 0) close(c);
    stop_server(s);
    if (!ok) return none;
    return {median(t), samples / total, cpu1 > cpu0 ? (cpu1 - cpu0) / samples / 1e3 : failed};
}

// With names_late, as reporters whose names lag behind their connects: a name that comes
// through a pipe, or many hosts behind one address coming back together.
double burst(Kind kind, int n, bool names_late, int family) {
    Server s = start_server(kind, family);
    if (s.pid <= 0) return failed;
    double t0 = now_seconds();
    std::vector<int> socks;
    if (names_late) {
        for (int i = 0; i < n; ++i) {
            int c = connect_reporter(s);
            if (c < 0) break;
            socks.push_back(c);
        }
        for (size_t i = 0; i < socks.size(); ++i)
            support::send_bytes(socks[i], "burst-" + std::to_string(i % stat_max_entries));
    } else {
        socks = open_reporters(s, n, "burst-");
    }
    // Inside the measured time: polled as finely as the figure's resolution needs, on the
    // kernel's list of the server's children, which costs the time little.
    bool done = static_cast<int>(socks.size()) == n &&
                support::poll_until([&] { return support::live_children(s.pid) >= n; }, 60s, 100us);
    double t1 = now_seconds();
    close_all(socks);
    stop_server(s);
    return done ? (t1 - t0) * 1e3 : failed;
}

// Idle: registered, no text yet.
Figures idle_memory(Kind kind, int n) {
    Figures figures{failed, failed};
    Server s = start_server(kind);
    if (s.pid <= 0) return figures;
    std::vector<int> socks = open_reporters(s, n, "idle-");
    if (static_cast<int>(socks.size()) == n &&
        support::poll_until([&] { return children_asleep(s.pid, n); }, 60s)) {
        std::vector<double> pss, dirty;
        for (pid_t kid : support::child_pids(s.pid)) {
            pss.push_back(rollup_kb(kid, "Pss:"));
            dirty.push_back(rollup_kb(kid, "Private_Dirty:"));
        }
        figures = {median(pss), median(dirty)};
    }
    close_all(socks);
    stop_server(s);
    return figures;
}

}  // namespace service_bench
