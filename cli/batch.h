#pragma once
// How one `zezido convert` run with several inputs shares the machine: how many conversions run
// at once, how many codec threads each may use, and how much memory they may hold together.
//
// A conversion uses its cores poorly on its own (x264's frame threads wait on each other and on
// the decoder; 720p H.264 to MP4 keeps about half of 8 cores busy), so a batch runs several and
// gives each a share of the cores instead: jobs × threads never exceeds the cores. Each running
// conversion holds its source and its output in memory, so a job also reserves an estimate of
// what it holds, and a new one starts only while the reservations fit the memory the machine has
// available (one job always runs, however large).
//
// Thread rules: batchShape and jobMemoryEstimate are pure; JobSlots is thread-safe.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

namespace zezido::cli {

struct BatchShape {
  int jobs = 1;     // conversions at once
  int threads = 0;  // codec threads per conversion (ExportOptions::threads); 0: one per core
  bool operator==(const BatchShape&) const = default;
};

// `requestedJobs` is --jobs (nullopt: as many as the cores). One job keeps the engine's own
// threading (threads 0), as a single conversion always has.
BatchShape batchShape(std::size_t inputs, int cores, std::optional<int> requestedJobs);

// What a conversion of a source of `sourceBytes` holds at its peak: the source, an output of
// about the same size, and the codecs' working pictures.
std::uint64_t jobMemoryEstimate(std::uintmax_t sourceBytes);

// The memory a batch may reserve: three quarters of what the system reports available
// (MemAvailable), so that the rest of the machine keeps some room.
std::uint64_t batchMemoryBudget();

// Counts running jobs and their reserved memory.
class JobSlots {
 public:
  JobSlots(int jobs, std::uint64_t memoryBudget) : jobs_(jobs), budget_(memoryBudget) {}

  // Blocks until fewer than `jobs` run and `bytes` fit beside the other reservations (or nothing
  // runs), then reserves them.
  void acquire(std::uint64_t bytes);
  void release(std::uint64_t bytes);
  // Blocks until every reservation is released.
  void waitIdle();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  const int jobs_;
  const std::uint64_t budget_;
  int running_ = 0;
  std::uint64_t reserved_ = 0;
};

}  // namespace zezido::cli
