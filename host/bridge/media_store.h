#pragma once
// In-memory media the page plays or downloads by address: an opaque id maps to one shared buffer,
// its MIME type and a download name. The page sees only "/media/<id>"; bytes are never copied into
// JSON. Whoever replaces or drops a handle releases its id.

#include <optional>
#include <string>
#include <unordered_map>
#include <mutex>

#include "engine/common/bytes.h"

namespace zezido::host {

struct MediaEntry {
  SharedBytes bytes;
  std::string mimeType;
  std::string downloadName;
};

// Thread-safe.
class MediaStore {
 public:
  // Returns a fresh opaque id (random, 32 hex digits).
  std::string add(SharedBytes bytes, std::string mimeType, std::string downloadName);
  // Releasing an unknown id is not an error. A response already streaming keeps its buffer.
  void release(const std::string& id);
  std::optional<MediaEntry> find(const std::string& id) const;
  std::size_t size() const;

  // "/media/<id>", the address the page uses.
  static std::string address(const std::string& id);

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, MediaEntry> entries_;
};

}  // namespace zezido::host
