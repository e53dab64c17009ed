// What the benchmarks that time single events report of them: the mean, the 99th
// percentile and the longest, in milliseconds, as counters of the benchmark.
#pragma once
#include <algorithm>
#include <vector>

#include <benchmark/benchmark.h>

namespace bench_latency {

inline void REPORT_MS(benchmark::State& STATE, std::vector<double> MS) {
    std::sort(MS.begin(), MS.end());
    double SUM = 0;
    for (double M : MS) SUM += M;
    STATE.counters["mean_ms"] = MS.empty() ? 0 : SUM / static_cast<double>(MS.size());
    STATE.counters["p99_ms"] = MS.empty() ? 0 : MS[MS.size() * 99 / 100];
    STATE.counters["max_ms"] = MS.empty() ? 0 : MS.back();
}

} // namespace bench_latency
