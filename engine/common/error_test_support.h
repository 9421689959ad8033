#pragma once
// For tests: what an action fails with.

#include <functional>
#include <string>

#include "engine/common/error.h"

namespace zezido {

// The message of the EngineError the action throws; "(no failure)" when it throws none.
inline std::string failureOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const EngineError& error) {
    return error.message();
  }
  return "(no failure)";
}

}  // namespace zezido
