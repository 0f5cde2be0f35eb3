#pragma once
// Runs the registered benchmarks side by side and prints, after Google Benchmark's own
// table, how their times compare.
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace bench {

// Wall time per iteration, in seconds, of each benchmark by name: the median over the
// repetitions when there are several.
std::map<std::string, double> RunAll(int argc, char** argv);

// Prints "label: a / b = ratio" lines.
void PrintRatio(const std::string& label, const std::map<std::string, double>& times, const std::string& slower,
                const std::string& faster);

}  // namespace bench
