// Runs the selected benchmarks with the usual console table and keeps each
// run's wall time, so a program can print ratios against a baseline measured
// in the same run.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

namespace velto::bench {

// Prints the usual table and remembers each run's wall time per iteration.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations == 0 || run.error_occurred) continue;
      seconds[run.benchmark_name()] = run.real_accumulated_time / static_cast<double>(run.iterations);
    }
  }
  std::map<std::string, double> seconds;
};

// Reads the benchmark flags, runs what they select and gives back the wall
// seconds per iteration of each completed run, by its full name.
inline std::map<std::string, double> run_and_record(int* argc, char** argv) {
  benchmark::Initialize(argc, argv);
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  return std::move(reporter.seconds);
}

}  // namespace velto::bench
