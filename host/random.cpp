/*
 * Fills buffers from the kernel's getrandom and turns random bytes into lower-case hex strings and
 * version 4 UUIDs. Both formatters draw their bytes from fillRandom.
 */
#include "host/random.h"

#include <sys/random.h>

#include <array>
#include <cerrno>

#include "engine/common/error.h"
#include "host/source_files.h"

namespace zezido::host {
namespace {
constexpr char kHex[] = "0123456789abcdef";
}

void fillRandom(unsigned char* data, std::size_t size) {
  std::size_t filled = 0;
  // getrandom may return fewer bytes than asked for, so the loop keeps asking for the rest. An
  // interrupted call is retried.
  while (filled < size) {
    const ssize_t got = ::getrandom(data + filled, size - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      fail(systemErrorText(errno));
    }
    filled += static_cast<std::size_t>(got);
  }
}

std::string randomHex(std::size_t byteCount) {
  std::string raw(byteCount, '\0');
  fillRandom(reinterpret_cast<unsigned char*>(raw.data()), raw.size());
  std::string out;
  out.reserve(byteCount * 2);
  for (char c : raw) {
    const auto b = static_cast<unsigned char>(c);
    // Writes the high nibble first, so the byte 0xA7 becomes "a7".
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

std::string newUuidV4() {
  std::array<unsigned char, 16> bytes{};
  fillRandom(bytes.data(), bytes.size());
  // Forces the high nibble of byte 6 to 4, so the third group always starts with "4".
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10. That gives groups of 8-4-4-4-12 hex digits: 32
    // digits plus 4 hyphens, 36 characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0F];
  }
  return out;
}

}  // namespace zezido::host
