// How bench_service reports: the statistics over the rounds, the numbers as the table shows
// them, and the markdown table's lines.
#pragma once

#include <limits>
#include <string>
#include <vector>

namespace service_bench {

// The figure of a round that did not complete.
constexpr double failed = std::numeric_limits<double>::quiet_NaN();

// The median of the figures that are not NaN; NaN when there are none.
double median(std::vector<double> v);
// x in 3 or 4 significant digits, whole numbers from 1000 up; "n/a" for NaN.
std::string format_number(double x);
// "median [min-max]" of the figures that are not NaN, with how many failed; "n/a" when all
// did.
std::string summary(const std::vector<double>& v);

// Prints the table's heading, after the line that says on what and how the run was made.
void print_heading(const std::string& run_line);
// A row: the project's, the bare program's and the ratio's figures over the rounds.
void print_row(const std::string& title, const std::vector<double>& project,
               const std::vector<double>& bare, const std::vector<double>& ratio);
// A row without figures, why saying instead why it was not measured.
void print_skipped(const std::string& title, const std::string& why);

}  // namespace service_bench
