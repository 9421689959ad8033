#pragma once
// The page's files, embedded in the executable: the Vite build of the page and the files under
// assets/, each Brotli-compressed at build time by pack_assets into one table sorted by path.
// Nothing is read from disk at run time.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "engine/common/bytes.h"

namespace zezido::host {

struct PackedAsset {
  std::string_view path;        // absolute within the page's origin, e.g. "/index.html"
  const unsigned char* data;    // Brotli stream
  std::size_t compressedSize;
  std::size_t size;             // decompressed size
};

// Every entry, sorted by path (byte order). Defined in the generated source.
std::span<const PackedAsset> packedAssets();

inline constexpr std::string_view kStartPage = "/index.html";

struct Asset {
  std::string path;      // the entry served (the start page for an unknown path)
  std::string mimeType;
  SharedBytes bytes;     // null only when the table has no start page at all
};

// The entry for a request path, decompressed; a path without an entry answers the start page.
// Thread-safe.
Asset findAsset(std::string_view path);

// Decompresses one entry; throws EngineError when the stream is damaged.
Bytes decompressAsset(const PackedAsset& entry);

// Media type by the path's extension; "application/octet-stream" when unknown.
std::string_view mimeTypeForPath(std::string_view path);

}  // namespace zezido::host
