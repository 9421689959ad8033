#pragma once
// Writing one output file so that it appears whole or not at all.
//
// The bytes go to an unnamed file in the target folder (O_TMPFILE), or, where the file system
// has no unnamed files, to a hidden ".<name>.<random>.part" file beside the target. After the
// data is flushed to storage the file is linked in under its name: without Overwrite::kReplace
// the link refuses an existing name atomically (like O_EXCL), with it the file is renamed over
// the old one. A failure on any step removes what was written, so a crash leaves at most a
// hidden part file and never a truncated output under the real name.
//
// Thread-safe: no shared state (each call has its own descriptors).

#include <filesystem>
#include <stdexcept>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/common/bytes.h"

namespace zezido::cli {

enum class Overwrite { kRefuse = 1, kReplace };

// A failure of the command line itself (files, arguments). It prints like every other failure,
// "<path>: Error: <message>", against the file it concerns: `subject` when given (an output
// path), else the input being converted.
class CliError : public std::runtime_error {
 public:
  explicit CliError(const std::string& message, std::filesystem::path subject = {})
      : std::runtime_error(message), subject_(std::move(subject)) {}
  const std::filesystem::path& subject() const noexcept { return subject_; }

 private:
  std::filesystem::path subject_;
};

// "<the system's description> (os error N)", as host messages read.
std::string osErrorMessage(int errorNumber);

// "Output file already exists: <path> (add --force to replace it)"
std::string existsMessage(const std::filesystem::path& target);

// Throws CliError: the exists message, or the system's error for the failed step.
void writeOutputFile(const std::filesystem::path& target, ByteView bytes, Overwrite overwrite);

// The largest source the command line reads, as the window takes in.
inline constexpr std::uintmax_t kMaxSourceBytes = 104'857'600;
inline constexpr std::string_view kSourceTooLargeMessage = "Source file exceeds 100 MB";

// A whole source file in memory. Throws CliError: a folder, a missing or unreadable file, or one
// over kMaxSourceBytes.
SharedBytes readSourceFile(const std::filesystem::path& path);

}  // namespace zezido::cli
