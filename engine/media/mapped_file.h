#pragma once
// A file opened read-only for probing where it lies, without reading it into memory: the whole
// file is mapped (pages come in only where something looks), and the descriptor stays open for
// positioned reads, which leave nothing resident in the process.

#include <cstdint>
#include <filesystem>

#include "engine/common/bytes.h"

namespace zezido::media {

class MappedFile {
 public:
  // Opens and maps `path`. Throws std::system_error with the OS error code when it cannot be
  // opened, is a directory (EISDIR) or cannot be mapped. An empty file maps to no bytes.
  explicit MappedFile(const std::filesystem::path& path);
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  ByteView bytes() const noexcept { return {mapping_.data, mapping_.size}; }
  std::size_t size() const noexcept { return mapping_.size; }

  // Copies up to `count` bytes from `offset` into `buffer` with positioned reads (no shared file
  // position, so any number of threads may read at once). Returns the count copied (0 at the
  // end), or -errno on failure.
  std::int64_t readAt(std::int64_t offset, std::uint8_t* buffer, std::size_t count) const noexcept;

 private:
  // The owners of the two OS handles; members, so a throwing constructor still releases them.
  struct Descriptor {
    int fd = -1;
    Descriptor() = default;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor();
  };
  struct Mapping {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    Mapping() = default;
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping();
  };

  Descriptor descriptor_;  // declared first: the mapping goes before the descriptor closes
  Mapping mapping_;
};

}  // namespace zezido::media
