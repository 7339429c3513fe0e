#pragma once
// The process's peak resident memory so far, as a benchmark counter.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

namespace bench_support {

inline void record_peak_memory(benchmark::State& state) {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  state.counters["max_rss_mb"] = static_cast<double>(u.ru_maxrss) / 1024.0;
}

}  // namespace bench_support
