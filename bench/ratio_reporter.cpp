/*
 * Collects each benchmark's wall time per iteration while Google Benchmark still prints its
 * console table, then compares pairs of those times. RunAll runs every registered benchmark with a
 * Collector as the reporter and returns the times keyed by function name. PrintRatio then divides
 * one named time by another. A time is Google Benchmark's median aggregate when it reported one,
 * otherwise the middle of the sorted times of the repetitions.
 */
#include "ratio_reporter.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>

namespace bench {

namespace {

// Scales the adjusted real time from the run's unit to seconds; an unlisted unit passes through
// unscaled.
double Seconds(const benchmark::BenchmarkReporter::Run& r) {
  switch (r.time_unit) {
    case benchmark::kNanosecond:
      return r.GetAdjustedRealTime() * 1e-9;
    case benchmark::kMicrosecond:
      return r.GetAdjustedRealTime() * 1e-6;
    case benchmark::kMillisecond:
      return r.GetAdjustedRealTime() * 1e-3;
    case benchmark::kSecond:
      return r.GetAdjustedRealTime();
  }
  return r.GetAdjustedRealTime();
}

class Collector : public benchmark::ConsoleReporter {
 public:
  // Per benchmark, the mean time of each repetition, and the median Google Benchmark
  // worked out over them when it did.
  std::map<std::string, std::vector<double>> repetitions;
  std::map<std::string, double> medians;

  // Runs with no iterations are not kept.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      std::string name = r.run_name.function_name;
      if (r.run_type == Run::RT_Iteration && r.iterations > 0) {
        repetitions[name].push_back(Seconds(r));
      } else if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        medians[name] = Seconds(r);
      }
    }
  }

  std::map<std::string, double> Times() const {
    std::map<std::string, double> times;
    // Sorts a copy of each list. For an even count this takes the upper middle: with 4 times,
    // index 2.
    for (auto [name, all] : repetitions) {
      std::sort(all.begin(), all.end());
      times[name] = all[all.size() / 2];
    }
    // Google Benchmark's own median, where present, replaces the one from the repetitions.
    for (const auto& [name, median] : medians) times[name] = median;
    return times;
  }
};
}  // namespace

std::map<std::string, double> RunAll(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
  return collector.Times();
}

void PrintRatio(const std::string& label, const std::map<std::string, double>& times, const std::string& slower,
                const std::string& faster) {
  const auto a = times.find(slower);
  const auto b = times.find(faster);
  // A missing name, or a divisor of zero or less, prints "not measured" instead of dividing.
  if (a == times.end() || b == times.end() || b->second <= 0) {
    std::printf("%s: not measured\n", label.c_str());
    return;
  }
  // For example, 0.004 s over 0.002 s prints 2.00, then 4.000 ms and 2.000 ms.
  std::printf("%-60s %8.2f  (%s %.3f ms / %s %.3f ms)\n", label.c_str(), a->second / b->second, slower.c_str(),
              a->second * 1e3, faster.c_str(), b->second * 1e3);
}

}  // namespace bench
