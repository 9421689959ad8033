#include "cli/batch.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>

namespace zezido::cli {
namespace {

// Decoded pictures, encoder lookahead and reference frames of one conversion running on a
// share of the cores (a whole 1080p export with 8 threads peaks near 400 MB including its
// source and output; a share of the cores holds fewer frames in flight).
constexpr std::uint64_t kJobWorkingBytes = 256ull << 20;

}  // namespace

BatchShape batchShape(std::size_t inputs, int cores, std::optional<int> requestedJobs) {
  cores = std::max(cores, 1);
  const std::size_t wanted = static_cast<std::size_t>(std::max(requestedJobs.value_or(cores), 1));
  const int jobs = static_cast<int>(std::clamp<std::size_t>(std::min(inputs, wanted), 1, 1024));
  if (jobs == 1) return BatchShape{1, 0};
  return BatchShape{jobs, std::max(1, cores / jobs)};
}

std::uint64_t jobMemoryEstimate(std::uintmax_t sourceBytes) {
  return 2 * static_cast<std::uint64_t>(sourceBytes) + kJobWorkingBytes;
}

std::uint64_t batchMemoryBudget() {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  std::uint64_t value = 0;
  std::string unit;
  while (meminfo >> key >> value >> unit) {
    if (key == "MemAvailable:") return value * 1024 / 4 * 3;
  }
  const long pages = ::sysconf(_SC_AVPHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages > 0 && pageSize > 0) {
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize) / 4 * 3;
  }
  return 0;  // unknown: one job at a time
}

void JobSlots::acquire(std::uint64_t bytes) {
  std::unique_lock lock(mutex_);
  changed_.wait(
      lock, [&] { return running_ == 0 || (running_ < jobs_ && reserved_ + bytes <= budget_); });
  ++running_;
  reserved_ += bytes;
}

void JobSlots::release(std::uint64_t bytes) {
  {
    std::lock_guard lock(mutex_);
    --running_;
    reserved_ -= bytes;
  }
  changed_.notify_all();
}

void JobSlots::waitIdle() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return running_ == 0; });
}

}  // namespace zezido::cli
