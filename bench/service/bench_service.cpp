// bench_service: the service's figures beside bare programs doing the same work.
//
// The driver starts the real programs on loopback and plays the reporters itself (TCP
// connections to 127.0.0.1 that write a name, then values texts); it watches the segment with
// shmat to see when a registration or a text has landed. Beside each project program it runs
// a bare one built next to it (bare_server, bare_tick, bare_scrape). Every row runs project
// and bare interleaved, in several rounds (the order swapped every round), and prints one
// markdown table: median [min-max] over the rounds of each, and of their ratio per round.
// Every ratio is oriented so that > 1 means the project does better: bare time / project
// time, project rate / bare rate, bare memory / project memory.
//
//   bench_service [--smoke] [--rounds N] [--brellix PATH] [--client PATH] [--morventil PATH]
//                 [--bare-server PATH] [--bare-tick PATH] [--bare-scrape PATH]
//                 [--exporter PATH] [--only TEXT]
//
// --smoke: one round of small counts, for CI (it checks that the driver runs, not a figure).
// --only TEXT: only the rows whose title contains TEXT.
// Exit status 0 when every measurement completed, 1 when one did not (its cell says so).
//
// Every wait is bounded in time, every loop in count. Each run removes the segments it made
// and ends the processes it started, by pid; the driver is a child subreaper, so workers
// left behind by a server it stopped come back to it and are ended and collected too.
// The bursts hold up to 600 connections open and the server then runs as many workers, so
// the driver raises its descriptor and process limits to the hard limits (the children
// inherit them).
//
// This file holds the table of rows and the walk over it: a measurement that gives several
// figures (a rate and a CPU time, two kinds of memory) is taken once a round for all the rows
// that show them. The measurements are in one file per program measured (server_figures,
// printer_figures, client_figures, exporter_figures), the processes, servers, reporters and
// segments they use in service_driver, the statistics and the table's lines in report.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "figures.h"
#include "host_info.h"
#include "ipv6_loopback.h"
#include "report.h"
#include "service_driver.h"

namespace service_bench {
namespace {

// ---------------------------------------------------------------------------------------
// The table of rows

enum Better { higher, lower };  // which way a figure is better

// A condition a row needs of the host. Unmet, the row is not measured and the table shows
// why under shown (the row's own title when empty), or nothing when why is empty; rows one
// after the other that would show the same line show it once.
struct Need {
    bool met;
    std::string why;
    std::string shown;
};

// A measurement of one kind in one round; rows that share one take their figures from the
// same run.
using Measure = std::shared_ptr<const std::function<Figures(Kind)>>;

struct Row {
    std::string title;
    Better better;
    std::vector<Need> needs;
    Measure measure;
    size_t figure = 0;  // which of the measurement's figures the row shows
};

Measure measure_of(std::function<Figures(Kind)> take) {
    return std::make_shared<const std::function<Figures(Kind)>>(std::move(take));
}

// A measurement of a single figure.
Measure figure_of(std::function<double(Kind)> take) {
    return measure_of([take = std::move(take)](Kind k) { return Figures{take(k)}; });
}

// What the host offers that some rows need.
struct Host {
    bool ipv6_loopback;
    bool schedstat;
    bool smaps_rollup;
    rlim_t descriptors;
};

bool executable(const std::string& path) {
    return !path.empty() && access(path.c_str(), X_OK) == 0;
}

// The rows in the order the table prints them.
std::vector<Row> service_rows(const Host& host) {
    std::vector<Row> rows;
    auto add = [&rows](std::string title, Better better, std::vector<Need> needs, Measure measure,
                       size_t figure = 0) {
        rows.push_back({std::move(title), better, std::move(needs), std::move(measure), figure});
    };
    const int n = opt.registrations;
    const std::string count = std::to_string(n);
    const Need schedstat{host.schedstat, "skipped: no /proc/PID/schedstat", ""};
    // The registration and burst rows, from 127.0.0.1 and then from ::1 (titles marked so).
    for (int family : {AF_INET, AF_INET6}) {
        const bool v6 = family == AF_INET6;
        const std::string over = v6 ? ", over ::1" : "";
        auto loopback = [&](const std::string& shown) {
            return Need{!v6 || host.ipv6_loopback, "skipped: no IPv6 loopback", shown};
        };
        const Need registrations = loopback("registrations/s" + over);
        Measure new_names = measure_of([=](Kind k) { return registration_new(k, n, family); });
        Measure known_names = figure_of([=](Kind k) { return registration_known(k, n, family); });
        add("registrations/s, " + count + " new names" + over, higher, {registrations}, new_names);
        add("main-process CPU µs per registration, new names" + over, lower,
            {registrations, schedstat}, new_names, 1);
        add("registrations/s, " + count + " known names" + over, higher, {registrations},
            known_names);
        if (!v6) {
            add("connect-to-visible µs, one reporter", lower, {},
                figure_of([](Kind k) { return connect_to_visible(k, opt.latency_samples); }));
            add("client start-to-registered ms, the real reporter", lower, {},
                figure_of([](Kind k) { return client_to_registered(k, opt.client_samples); }));
        }
        for (int b : {opt.burst_small, opt.burst_large}) {
            const std::string title = "burst of " + std::to_string(b) + " reporters" + over;
            // The driver holds b sockets, the server's workers one each.
            const Need descriptors{host.descriptors >= static_cast<rlim_t>(b) + 64,
                                   "skipped: descriptor limit " + std::to_string(host.descriptors),
                                   title + ", ms"};
            add(title + ", ms", lower, {loopback("burst" + over), descriptors},
                figure_of([=](Kind k) { return burst(k, b, false, family); }));
            add(title + ", names after all connects, ms", lower,
                {loopback("burst" + over), descriptors},
                figure_of([=](Kind k) { return burst(k, b, true, family); }));
        }
    }
    Measure texts = measure_of([](Kind k) { return values_texts(k, opt.values_samples); });
    add("values-text latency µs", lower, {}, texts, 0);
    add("values texts/s, one worker", higher, {}, texts, 1);
    add("worker CPU µs per values text", lower, {schedstat}, texts, 2);
    const std::string idle = std::to_string(opt.idle_workers) + " idle workers";
    const Need smaps{host.smaps_rollup, "skipped: no /proc/PID/smaps_rollup", "idle worker memory"};
    Measure memory = measure_of([](Kind k) { return idle_memory(k, opt.idle_workers); });
    add("idle worker Pss kB, " + idle, lower, {smaps}, memory, 0);
    add("idle worker Private_Dirty kB, " + idle, lower, {smaps}, memory, 1);
    for (int entries : {10, 100, 300})
        add("printer tick µs, " + std::to_string(entries) + " full entries", lower, {},
            figure_of([entries](Kind k) { return printer_tick(k, entries); }));
    const bool exporter = executable(opt.exporter);
    const Need exporter_given{!opt.exporter.empty(), "skipped: no --exporter given", ""};
    const Need exporter_found{exporter, "skipped: " + opt.exporter + " not found", ""};
    add("exporter scrape µs, 300 full entries", lower, {exporter_given, exporter_found},
        figure_of([](Kind k) { return scrape(k, opt.scrapes, false); }));
    // Shown only with an exporter to run.
    add("exporter scrape µs, 300 full entries, gzip asked", lower, {Need{exporter, "", ""}},
        figure_of([](Kind k) { return scrape(k, opt.scrapes, true); }));
    return rows;
}

// ---------------------------------------------------------------------------------------
// The walk over the table

bool selected(const std::string& title) {
    return opt.only.empty() || title.find(opt.only) != std::string::npos;
}

const Need* unmet_need(const Row& row) {
    for (const Need& need : row.needs)
        if (!need.met) return &need;
    return nullptr;
}

// Every run of rows that share a measurement is measured once a round, project and bare
// interleaved in opt.rounds rounds (the order swapped every round), when one of its rows is
// selected and has what it needs; then its rows print in order. True when every measurement
// of a printed row completed; each one that did not is told on standard error.
bool walk(const std::vector<Row>& rows) {
    bool all_completed = true;
    std::string last_skipped;  // the line of a skipped row printed just before
    for (size_t first = 0, end = 0; first < rows.size(); first = end) {
        end = first + 1;
        while (end < rows.size() && rows[end].measure == rows[first].measure) ++end;
        bool measured = false;
        for (size_t i = first; i < end; ++i)
            measured = measured || (selected(rows[i].title) && unmet_need(rows[i]) == nullptr);
        std::vector<Figures> of_project, of_bare;
        for (int round = 0; measured && round < opt.rounds; ++round) {
            const auto& measure = *rows[first].measure;
            Figures p, b;
            if (round % 2 == 0) {
                p = measure(project);
                b = measure(bare);
            } else {
                b = measure(bare);
                p = measure(project);
            }
            of_project.push_back(p);
            of_bare.push_back(b);
        }
        for (size_t i = first; i < end; ++i) {
            const Row& row = rows[i];
            if (const Need* need = unmet_need(row)) {
                const std::string& shown = need->shown.empty() ? row.title : need->shown;
                if (need->why.empty() || !selected(shown) || shown + need->why == last_skipped)
                    continue;
                print_skipped(shown, need->why);
                last_skipped = shown + need->why;
                continue;
            }
            if (!selected(row.title)) continue;
            std::vector<double> p, b, r;
            for (int round = 0; round < opt.rounds; ++round) {
                const double pv = of_project[round][row.figure], bv = of_bare[round][row.figure];
                for (auto [kind, v] : {std::pair{"project", pv}, std::pair{"bare", bv}}) {
                    if (!std::isnan(v)) continue;
                    all_completed = false;
                    std::fprintf(stderr, "bench_service: %s: round %d of the %s did not complete\n",
                                 row.title.c_str(), round + 1, kind);
                }
                p.push_back(pv);
                b.push_back(bv);
                r.push_back(row.better == higher ? pv / bv : bv / pv);
            }
            print_row(row.title, p, b, r);
            last_skipped.clear();
        }
    }
    return all_completed;
}

// ---------------------------------------------------------------------------------------
// The command line and the host

void usage() {
    std::fprintf(stderr,
                 "usage: bench_service [--smoke] [--rounds N] [--brellix PATH] [--client PATH]\n"
                 "                     [--morventil PATH] [--bare-server PATH] [--bare-tick PATH]\n"
                 "                     [--bare-scrape PATH] [--exporter PATH] [--only TEXT]\n");
    std::exit(2);
}

void parse(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage();
            return argv[++i];
        };
        if (a == "--smoke")
            opt.smoke = true;
        else if (a == "--rounds")
            opt.rounds = std::max(1, std::min(100, std::atoi(value().c_str())));
        else if (a == "--brellix")
            opt.brellix = value();
        else if (a == "--client")
            opt.client = value();
        else if (a == "--morventil")
            opt.morventil = value();
        else if (a == "--bare-server")
            opt.bare_server = value();
        else if (a == "--bare-tick")
            opt.bare_tick = value();
        else if (a == "--bare-scrape")
            opt.bare_scrape = value();
        else if (a == "--exporter")
            opt.exporter = value();
        else if (a == "--only")
            opt.only = value();
        else
            usage();
    }
    if (opt.smoke) {
        opt.rounds = 1;
        opt.registrations = 20;
        opt.latency_samples = 5;
        opt.client_samples = 2;
        opt.scrapes = 5;
        opt.values_samples = 20;
        opt.burst_small = 20;
        opt.burst_large = 40;
        opt.idle_workers = 10;
        opt.tick_window = 0.05;
    }
}

// Raises the descriptor limit, and the process limit that a burst's workers count against,
// to their hard limits; returns the descriptor limit now in force.
rlim_t raise_descriptor_limit() {
    rlimit r{};
    getrlimit(RLIMIT_NPROC, &r);
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NPROC, &r);
    getrlimit(RLIMIT_NOFILE, &r);
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
    getrlimit(RLIMIT_NOFILE, &r);
    return r.rlim_cur;
}

// Whether this kernel offers the /proc file name (under the driver's own entry) that some rows
// read; a row without it is skipped rather than left waiting.
bool proc_offers(const char* name) {
    return access(("/proc/" + std::to_string(getpid()) + "/" + name).c_str(), R_OK) == 0;
}

}  // namespace
}  // namespace service_bench

int main(int argc, char** argv) {
    using namespace service_bench;
    parse(argc, argv);
    for (const std::string* p : {&opt.brellix, &opt.client, &opt.morventil, &opt.bare_server,
                                 &opt.bare_tick, &opt.bare_scrape}) {
        if (!executable(*p)) {
            std::fprintf(stderr, "bench_service: not an executable: %s\n", p->c_str());
            return 2;
        }
    }
    if (!begin_run()) return 2;
    const Host host{support::have_ipv6_loopback(), proc_offers("schedstat"),
                    proc_offers("smaps_rollup"), raise_descriptor_limit()};

    char run_line[512];
    std::snprintf(run_line, sizeof run_line,
                  "Run of %s on %ld CPUs (%s), %d round%s%s; descriptor limit %lu.",
                  support::utc_minute().c_str(), sysconf(_SC_NPROCESSORS_ONLN),
                  support::cpu_model().c_str(), opt.rounds, opt.rounds == 1 ? "" : "s",
                  opt.smoke ? ", smoke counts" : "", static_cast<unsigned long>(host.descriptors));
    print_heading(run_line);

    const bool all_completed = walk(service_rows(host));
    finish_run();
    if (!all_completed)
        std::fprintf(stderr, "bench_service: a measurement did not complete (n/a)\n");
    return all_completed ? 0 : 1;
}
