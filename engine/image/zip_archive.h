#pragma once
// ZIP archives built in memory with libzip, every entry stored without compression (the entries
// are already compressed images). Thread-safe.

#include <span>
#include <string>

#include "engine/common/bytes.h"

namespace zezido::image {

struct ZipEntry {
  std::string name;  // UTF-8 path inside the archive
  ByteView data;     // borrowed; must stay valid until storedZipArchive returns
};

// The archive bytes, entries in the order given. Fails with "ZIP archive could not be built."
Bytes storedZipArchive(std::span<const ZipEntry> entries);

}  // namespace zezido::image
