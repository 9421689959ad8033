#pragma once
// What the Google Benchmark comparisons share: running a CLI reference, reading a source file,
// and keeping each benchmark's time for the summary printed at the end.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "engine/common/bytes.h"

namespace zezido::bench {

inline int run(const std::string& command) { return std::system(command.c_str()); }

// Runs the ffmpeg command that makes `path` unless the file is there; exits with `failure` on
// stderr when the command fails.
inline void makeSourceIfAbsent(const std::filesystem::path& path, const std::string& command,
                               const char* failure) {
  if (std::filesystem::exists(path)) return;
  if (run(command) != 0) {
    std::cerr << failure << "\n";
    std::exit(1);
  }
}

inline SharedBytes readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return shareBytes(Bytes(std::istreambuf_iterator<char>(in), {}));
}

// Keeps each benchmark's mean wall time per iteration for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& result : runs)
      if (!result.error_occurred && result.iterations > 0)
        milliseconds_[result.benchmark_name()] =
            result.real_accumulated_time * 1000 / static_cast<double>(result.iterations);
  }

  // The time of the benchmark whose reported name starts with `name` (names carry their options,
  // "BM_x/min_time:2.000/real_time"); -1 when it did not run.
  double milliseconds(const char* name) const {
    for (const auto& [full, value] : milliseconds_)
      if (full.rfind(name, 0) == 0) return value;
    return -1.0;
  }

 private:
  std::map<std::string, double> milliseconds_;
};

}  // namespace zezido::bench
