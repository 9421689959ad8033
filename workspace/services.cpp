/*
 * Supplies the host's clock and a media registry that only mints ids. Time comes from steady_clock
 * milliseconds and the local wall clock, and published ids are counted up from one.
 */
#include "workspace/services.h"

#include <ctime>

namespace zezido::workspace {

std::int64_t SystemClock::nowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string SystemClock::timeOfDay() const {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

std::string CountingMediaRegistry::publish(SharedBytes, const std::string&, const std::string&) {
  // Ids run m1, m2 and so on. Withdrawing does not touch the counter, so a withdrawn id is not
  // issued again.
  std::string id = "m" + std::to_string(next_++);
  live_.insert(id);
  return id;
}

void CountingMediaRegistry::withdraw(const std::string& id) { live_.erase(id); }

}  // namespace zezido::workspace
