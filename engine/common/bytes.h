#pragma once
// Byte buffers. Source and output bytes are held once, as immutable shared buffers; jobs borrow
// them through SharedBytes and never copy them into text.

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

inline SharedBytes shareBytes(Bytes&& bytes) {
  return std::make_shared<const Bytes>(std::move(bytes));
}

inline Bytes bytesFromString(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline std::string_view asText(ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace zezido
