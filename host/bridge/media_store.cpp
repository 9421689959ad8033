/*
 * Keeps media entries in one map behind one mutex. add() draws a random id and stores the entry
 * under it, find() returns the entry by value, and release() and size() erase or count under the
 * same lock.
 */
#include "host/bridge/media_store.h"

#include "host/random.h"

namespace zezido::host {

std::string MediaStore::add(SharedBytes bytes, std::string mimeType, std::string downloadName) {
  // A null handle is swapped for one made from an empty buffer, so a stored entry does not carry a
  // null handle.
  if (!bytes) bytes = shareBytes({});
  std::string id = randomHex(16);
  std::lock_guard lock(mutex_);
  entries_[id] = MediaEntry{std::move(bytes), std::move(mimeType), std::move(downloadName)};
  return id;
}

void MediaStore::release(const std::string& id) {
  std::lock_guard lock(mutex_);
  entries_.erase(id);
}

std::optional<MediaEntry> MediaStore::find(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(id);
  if (found == entries_.end()) return std::nullopt;
  return found->second;
}

std::size_t MediaStore::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::string MediaStore::address(const std::string& id) { return "/media/" + id; }

}  // namespace zezido::host
