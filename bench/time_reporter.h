// A console reporter that also keeps each benchmark's mean wall time per iteration, for the
// comparisons a bench prints after its runs.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

class TimeReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.error_occurred || run.iterations == 0) continue;
      seconds_[run.benchmark_name()] =
          run.real_accumulated_time / static_cast<double>(run.iterations);
    }
  }

  // Seconds per iteration of the first benchmark whose name starts with `prefix`; 0 when none ran.
  double time_of(std::string_view prefix) const {
    for (const auto& [name, time] : seconds_) {
      if (name.starts_with(prefix)) return time;
    }
    return 0.0;
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace bench
