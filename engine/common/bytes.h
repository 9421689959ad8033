#pragma once
// Byte buffers. Source and output bytes are held once, as immutable shared buffers; jobs borrow
// them through SharedBytes and never copy them into text.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zezido {

using Bytes = std::vector<std::uint8_t>;
using SharedBytes = std::shared_ptr<const Bytes>;
using ByteView = std::span<const std::uint8_t>;

// 150 MB (150 × 1024 × 1024 bytes), the one output limit: the largest file written into an export
// folder, and the most output bytes the workspace holds at once. The messages that name it say
// "150 MB".
inline constexpr std::size_t kOutputLimitBytes = 157'286'400;

inline SharedBytes shareBytes(Bytes&& bytes) {
  return std::make_shared<const Bytes>(std::move(bytes));
}

inline Bytes bytesFromString(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline std::string_view asText(ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace zezido
