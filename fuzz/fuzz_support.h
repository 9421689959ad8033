// Shared by the harnesses: the input as bytes, and the rule for failures. A parser of outside
// bytes may refuse an input only with an EngineError carrying a user-facing message; anything
// else escaping it (a library exception, an empty message) is a finding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "engine/common/bytes.h"
#include "engine/common/error.h"

namespace zezido::fuzz {

inline ByteView inputView(const std::uint8_t* data, std::size_t size) {
  return size == 0 ? ByteView() : ByteView(data, size);
}

[[noreturn]] inline void finding(const char* what, const std::string& detail) {
  std::fprintf(stderr, "FINDING: %s: %s\n", what, detail.c_str());
  std::abort();
}

// Runs `body`; an EngineError with a message is an accepted refusal, any other exception aborts.
template <class Body>
void expectOnlyEngineErrors(const char* what, Body&& body) {
  try {
    body();
  } catch (const EngineError& error) {
    if (error.message().empty()) finding(what, "an EngineError without a message");
  } catch (const std::exception& error) {
    finding(what, std::string("unexpected exception: ") + error.what());
  }
}

}  // namespace zezido::fuzz
