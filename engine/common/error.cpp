/*
 * Builds EngineError, whose what() and message() hold the bare message while printed() prefixes
 * the kind name, and the two throwing helpers.
 */
#include "engine/common/error.h"

namespace zezido {

std::string_view errorKindName(ErrorKind kind) {
  // Every kind other than abort prints as "Error".
  return kind == ErrorKind::kAbortError ? "AbortError" : "Error";
}

EngineError::EngineError(std::string message, ErrorKind kind)
    : std::runtime_error(message), kind_(kind), message_(std::move(message)) {}

std::string EngineError::printed() const {
  std::string out(errorKindName(kind_));
  out += ": ";
  out += message_;
  return out;
}

void fail(std::string message) { throw EngineError(std::move(message)); }

void failAborted(std::string_view message) {
  throw EngineError(std::string(message), ErrorKind::kAbortError);
}

}  // namespace zezido
