#include "ratio_reporter.h"

#include <benchmark/benchmark.h>

#include <cstdio>

namespace bench {

namespace {
class Collector : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> times;
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
      double unit = 1.0;
      switch (r.time_unit) {
        case benchmark::kNanosecond: unit = 1e-9; break;
        case benchmark::kMicrosecond: unit = 1e-6; break;
        case benchmark::kMillisecond: unit = 1e-3; break;
        case benchmark::kSecond: unit = 1.0; break;
      }
      std::string name = r.benchmark_name();
      name = name.substr(0, name.find("/real_time"));
      times[name] = r.GetAdjustedRealTime() * unit;
    }
  }
};
}  // namespace

std::map<std::string, double> RunAll(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
  return collector.times;
}

void PrintRatio(const std::string& label, const std::map<std::string, double>& times, const std::string& slower,
                const std::string& faster) {
  const auto a = times.find(slower);
  const auto b = times.find(faster);
  if (a == times.end() || b == times.end() || b->second <= 0) {
    std::printf("%s: not measured\n", label.c_str());
    return;
  }
  std::printf("%-60s %8.2f  (%s %.3f ms / %s %.3f ms)\n", label.c_str(), a->second / b->second, slower.c_str(),
              a->second * 1e3, faster.c_str(), b->second * 1e3);
}

}  // namespace bench
