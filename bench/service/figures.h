// bench_service's measurements, one file of them per program measured. Each starts the
// program of kind (the project's or the bare one), measures, and ends and removes all it
// made; a measurement that did not complete gives NaN (failed) for each of its figures.
#pragma once

#include <vector>

#include "service_driver.h"

namespace service_bench {

// The figures of one measurement in one round, in the order its comment gives.
using Figures = std::vector<double>;

// server_figures.cpp: the status server.
//
// n reporters connecting, writing a new name and closing at once over family:
// {registrations per second, the main process's CPU µs per registration}.
Figures registration_new(Kind kind, int n, int family);
// n names registered beforehand and registered again: registrations per second.
double registration_known(Kind kind, int n, int family);
// One reporter at a time, name then text: median µs until its entry is current with it.
double connect_to_visible(Kind kind, int samples);
// One worker's values texts one after the other: {median µs until each is current, texts
// per second, the worker's CPU µs per text}.
Figures values_texts(Kind kind, int samples);
// n reporters at once, each naming itself (all of them after all connects with names_late):
// ms until the server runs a worker for every one.
double burst(Kind kind, int n, bool names_late, int family);
// n idle workers: {median Pss kB of one, median Private_Dirty kB of one}.
Figures idle_memory(Kind kind, int n);

// printer_figures.cpp: the printer over n full entries at interval 0: µs per tick.
double printer_tick(Kind kind, int n);

// client_figures.cpp: the real reporter program: median ms from its start until its name is
// in the table.
double client_to_registered(Kind kind, int samples);

// exporter_figures.cpp: the exporter over 300 full entries: median µs per scrape, asking
// for gzip with gzip.
double scrape(Kind kind, int samples, bool gzip);

}  // namespace service_bench
