/*
 * Serves the page's embedded files. findAsset binary-searches the packed table by request path and
 * falls back to the start page. It then decompresses the chosen entry with Brotli into a new
 * buffer on every call. mimeTypeForPath picks the media type from the extension through its own
 * sorted table. Nothing is cached between calls, so each lookup decodes the whole entry again.
 */
#include "host/assets/asset_table.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "engine/common/error.h"

namespace zezido::host {

std::string_view mimeTypeForPath(std::string_view path) {
  // Must stay in ascending order of extension: the lower_bound below depends on it, and an entry
  // added out of order may no longer be found.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 26> kTypes{{
      {"avif", "image/avif"},
      {"css", "text/css; charset=utf-8"},
      {"gif", "image/gif"},
      {"htm", "text/html; charset=utf-8"},
      {"html", "text/html; charset=utf-8"},
      {"ico", "image/x-icon"},
      {"jpeg", "image/jpeg"},
      {"jpg", "image/jpeg"},
      {"js", "text/javascript; charset=utf-8"},
      {"json", "application/json"},
      {"m4a", "audio/mp4"},
      {"map", "application/json"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"mp3", "audio/mpeg"},
      {"mp4", "video/mp4"},
      {"ogg", "audio/ogg"},
      {"png", "image/png"},
      {"svg", "image/svg+xml"},
      {"ttf", "font/ttf"},
      {"txt", "text/plain; charset=utf-8"},
      {"wasm", "application/wasm"},
      {"wav", "audio/wav"},
      {"webm", "video/webm"},
      {"webp", "image/webp"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
  }};
  const std::size_t slash = path.find_last_of('/');
  const std::size_t dot = path.find_last_of('.');
  // A dot that comes only before the last slash belongs to a folder name, not an extension:
  // "/dir.with.dot/noextension" has none.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string extension(path.substr(dot + 1));
  // Extensions compare in lower case, so "/a.JPG" finds "jpg".
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  auto found = std::lower_bound(kTypes.begin(), kTypes.end(), extension,
                                [](const auto& entry, const std::string& key) { return entry.first < key; });
  if (found == kTypes.end() || found->first != extension) return "application/octet-stream";
  return found->second;
}

Bytes decompressAsset(const PackedAsset& entry) {
  // The output is sized to the recorded decompressed size; a stream that needs more room than that
  // does not report success and fails below.
  Bytes out(entry.size);
  std::size_t decodedSize = out.size();
  const BrotliDecoderResult result =
      BrotliDecoderDecompress(entry.compressedSize, entry.data, &decodedSize, out.data());
  // A shorter output is damage too, since the table records entry.size bytes.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decodedSize != entry.size) {
    fail("Embedded asset " + std::string(entry.path) + " is damaged");
  }
  return out;
}

Asset findAsset(std::string_view path) {
  const auto table = packedAssets();
  auto lookup = [&](std::string_view wanted) -> const PackedAsset* {
    auto found = std::lower_bound(table.begin(), table.end(), wanted,
                                  [](const PackedAsset& entry, std::string_view key) { return entry.path < key; });
    return found != table.end() && found->path == wanted ? &*found : nullptr;
  };
  const PackedAsset* entry = lookup(path);
  // Any path without an entry, including the empty path, answers the start page.
  if (entry == nullptr) entry = lookup(kStartPage);
  // Reached only when the table lacks even the start page: the path and type are still filled in,
  // but bytes stays null.
  if (entry == nullptr) return Asset{std::string(kStartPage), "text/html; charset=utf-8", nullptr};
  return Asset{std::string(entry->path), std::string(mimeTypeForPath(entry->path)),
               shareBytes(decompressAsset(*entry))};
}

}  // namespace zezido::host
