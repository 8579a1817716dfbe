#include "report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace service_bench {

double median(std::vector<double> v) {
    v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return std::isnan(x); }), v.end());
    if (v.empty()) return failed;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string format_number(double x) {
    char buf[32];
    if (std::isnan(x)) return "n/a";
    double a = std::fabs(x);
    if (a >= 1000)
        std::snprintf(buf, sizeof buf, "%.0f", x);
    else if (a >= 100)
        std::snprintf(buf, sizeof buf, "%.1f", x);
    else if (a >= 10)
        std::snprintf(buf, sizeof buf, "%.2f", x);
    else
        std::snprintf(buf, sizeof buf, "%.3g", x);
    return buf;
}

std::string summary(const std::vector<double>& v) {
    std::vector<double> ok;
    for (double x : v)
        if (!std::isnan(x)) ok.push_back(x);
    if (ok.empty()) return "n/a";
    auto [lo, hi] = std::minmax_element(ok.begin(), ok.end());
    std::string text =
        format_number(median(ok)) + " [" + format_number(*lo) + "-" + format_number(*hi) + "]";
    if (ok.size() < v.size()) text += ", " + std::to_string(v.size() - ok.size()) + " failed";
    return text;
}

void print_heading(const std::string& run_line) {
    std::printf("%s\n\n", run_line.c_str());
    std::printf(
        "Ratio per round, > 1 = project better: project/bare for rates, bare/project "
        "for times and memory.\n\n");
    std::printf("| figure | project | bare | ratio |\n|---|---|---|---|\n");
    std::fflush(stdout);
}

void print_row(const std::string& title, const std::vector<double>& project,
               const std::vector<double>& bare, const std::vector<double>& ratio) {
    std::printf("| %s | %s | %s | %s |\n", title.c_str(), summary(project).c_str(),
                summary(bare).c_str(), summary(ratio).c_str());
    std::fflush(stdout);
}

void print_skipped(const std::string& title, const std::string& why) {
    std::printf("| %s | %s | | |\n", title.c_str(), why.c_str());
    std::fflush(stdout);
}

}  // namespace service_bench
