#pragma once
// The source-file broker: the page never sees a path. Every file the user picks, drops or (in
// serve mode) uploads is registered under a fresh random token; the page gets {token, name} and
// reads, reveals and releases through the token.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "engine/common/bytes.h"
#include "host/poisonable.h"

namespace zezido::host {

// Largest source the host hands to the page: 100 MiB.
inline constexpr std::size_t kSourceFileLimitBytes = 104'857'600;

inline constexpr std::string_view kSourceFilesUnavailable = "Source files unavailable";
inline constexpr std::string_view kOriginalLocationUnavailable = "Original location is unavailable";
inline constexpr std::string_view kChooseRegularFile = "Choose a regular file";
inline constexpr std::string_view kSourceFileTooLarge = "Source file exceeds 100 MB";
inline constexpr std::string_view kOriginalFileNotFound = "The original file could not be found";
// Serve mode: the browser may run on another machine than the host, whose file manager it cannot
// see, and uploaded files have no folder of the user's to show.
inline constexpr std::string_view kRevealNeedsWindow =
    "Reveal original works in the Zezido window only; this browser page cannot open folders.";

// One registered source as the page sees it. JSON: {"token": ..., "name": ...}, in that order.
struct Source {
  std::string token;  // random version 4 UUID, lower-case, hyphenated (36 characters)
  std::string name;   // final path component; invalid UTF-8 replaced by U+FFFD
};
void to_json(nlohmann::json& json, const Source& source);
void to_json(nlohmann::ordered_json& json, const Source& source);  // keeps token before name

// Thread-safe. One map behind one lock; the lock is held only for the map operation itself, never
// across file access, a dialog or starting a process.
class SourceFiles {
 public:
  SourceFiles();

  // Registers each path under a fresh token, in order. Paths without a final name component (the
  // root, a path ending in "..") are skipped. Nothing checks what kind of file a path names.
  // Throws "Source files unavailable" when the lock is poisoned (nothing is registered then).
  std::vector<Source> registerPaths(const std::vector<std::string>& paths);

  // Serve mode: registers bytes the page uploaded. Reads of the token answer these bytes; the
  // token has no location on disk. Throws "Source file exceeds 100 MB" above the limit.
  Source registerBytes(std::string_view name, SharedBytes bytes);

  // The registered path. Throws "Source files unavailable" or "Original location is unavailable"
  // (unknown token, or an uploaded source that has no path).
  std::string path(const std::string& token);

  // Removing an unknown or already released token is not an error. Throws only when poisoned.
  void release(const std::string& token);

  // A point in the order of registrations: releaseRegisteredBefore(mark) releases every token
  // registered before it was taken. A page that starts afresh releases this way what its previous
  // load was handed and never added (an upload or a drop the page did not take in).
  std::uint64_t mark();
  void releaseRegisteredBefore(std::uint64_t mark);

  // How many tokens are registered. Throws only when poisoned.
  std::size_t size();

  // Reads the source behind the token: at most 100 MiB of a regular file, into one buffer.
  // Blocking: call it on a worker thread, never the main thread. The lock is released before any
  // file access, so releasing the token meanwhile does not stop the read.
  SharedBytes read(const std::string& token);

 private:
  using Entry = std::variant<std::string, SharedBytes>;  // path on disk, or uploaded bytes
  struct Registered {
    Entry entry;
    std::uint64_t sequence = 0;  // order of registration, from 1
  };
  struct Registry {
    std::unordered_map<std::string, Registered> entries;
    std::uint64_t lastSequence = 0;
  };
  Entry entry(const std::string& token);

  Poisonable<Registry> entries_;
};

// Reads at most kSourceFileLimitBytes of the regular file at path (symbolic links followed).
// Throws "Choose a regular file", "Source file exceeds 100 MB" or system error text.
SharedBytes readRegularFileBounded(const std::string& path);

// Shows the file selected in the desktop's file manager, without waiting for it.
// Throws "Original location is unavailable", "The original file could not be found" or system error
// text when no file manager can be started.
using FileRevealer = std::function<void(const std::string& path)>;
void revealSourceFile(SourceFiles& files, const std::string& token, const FileRevealer& revealer);

class Dialogs;
inline constexpr std::string_view kAddFilesTitle = "Add files to Zezido";

// Shows the file chooser ("Add files to Zezido", several files) and registers the chosen files.
// Empty when the user cancels or `dialogs` is null (no native dialogs: serve mode). Blocks on the
// dialog: call it on a worker thread, never the toolkit's main thread; holds no lock meanwhile.
std::vector<Source> pickSourceFiles(SourceFiles& files, Dialogs* dialogs);

// Helpers shared with the other brokers.
std::string utf8Lossy(std::string_view bytes);  // invalid sequences → U+FFFD
std::optional<std::string> finalNameComponent(std::string_view path);
std::string systemErrorText(int errorNumber);  // "<description> (os error N)"

}  // namespace zezido::host
