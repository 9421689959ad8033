#include "host/export_directories.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <string>

#include "engine/common/error.h"
#include "host/platform/dialogs.h"
#include "host/random.h"
#include "host/source_files.h"

namespace zezido::host {
namespace {

[[noreturn]] void failWithErrno(int errorNumber) { fail(systemErrorText(errorNumber)); }

// Owns one file descriptor of a file being written.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile() { close(); }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int get() const { return fd_; }
  // Closes now; answers 0 or the errno of a failed close (the descriptor is gone either way).
  int close() {
    if (fd_ < 0) return 0;
    const int result = ::close(fd_);
    fd_ = -1;
    return result == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// Decodes the code point at text[i] of valid UTF-8 and advances i past it.
char32_t nextCodePoint(std::string_view text, std::size_t& i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  char32_t value = length == 1   ? lead
                   : length == 2 ? (lead & 0x1F)
                   : length == 3 ? (lead & 0x0F)
                                 : (lead & 0x07);
  for (std::size_t k = 1; k < length; ++k) {
    value = (value << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  }
  i += length;
  return value;
}

bool isReservedDeviceName(std::string_view stem) {
  // Every reserved name is ASCII, and no other character upper-cases into these letters, so an
  // ASCII upper-casing decides it exactly.
  std::string upper(stem);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
         upper[3] >= '0' && upper[3] <= '9';
}

int openExclusive(int directoryFd, const std::string& name) {
  int fd = -1;
  do {
    // Read/write for everyone as far as the file-creation mask allows. O_EXCL makes the existence
    // test and the creation one step, and never follows a symbolic link of that name.
    fd = ::openat(directoryFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Answers 0 or the errno of the first failing write.
int writeAll(const ExportFileOps& ops, int fd, ByteView bytes) {
  constexpr std::size_t kMaxChunk = std::size_t{1} << 30;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::size_t chunk = std::min(kMaxChunk, bytes.size() - done);
    const ssize_t wrote = ops.write(fd, bytes.data() + done, chunk);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (wrote == 0) return EIO;  // no progress and no reason: never spin
    done += static_cast<std::size_t>(wrote);
  }
  return 0;
}

}  // namespace

// One open directory handle. Shared by the registry and a write in progress, so a folder choice
// that lands during a write does not pull the directory out from under it.
class ExportDirectories::Directory {
 public:
  explicit Directory(int fd) : fd_(fd) {}
  ~Directory() { ::close(fd_); }
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

void to_json(nlohmann::json& json, const Selection& selection) {
  json = nlohmann::json{{"token", selection.token}, {"label", selection.label}};
}

void to_json(nlohmann::ordered_json& json, const Selection& selection) {
  json = nlohmann::ordered_json::object();
  json["token"] = selection.token;
  json["label"] = selection.label;
}

bool isValidExportFilename(std::string_view name) {
  if (name.empty() || name.size() > 240) return false;
  if (utf8Lossy(name) != name) return false;  // not text
  if (name.front() == '.') return false;
  if (name.back() == '.' || name.back() == ' ') return false;
  constexpr std::string_view kForbidden = "<>:\"/\\|?*";
  std::size_t i = 0;
  while (i < name.size()) {
    const char32_t c = nextCodePoint(name, i);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return false;
    if (c < 0x80 && kForbidden.find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return !isReservedDeviceName(name.substr(0, name.find('.')));
}

ExportFileOps systemExportFileOps() {
  return ExportFileOps{
      .write = [](int fd, const void* data, std::size_t size) { return ::write(fd, data, size); },
      .sync = [](int fd) { return ::fsync(fd); },
  };
}

ExportDirectories::ExportDirectories(ExportFileOps ops)
    : ops_(std::move(ops)), directories_(std::string(kFolderSelectionUnavailable)) {}

ExportDirectories::~ExportDirectories() = default;

std::optional<Selection> ExportDirectories::pick(Dialogs* dialogs) {
  if (dialogs == nullptr) return std::nullopt;
  // No lock is held while the panel is open.
  std::optional<std::string> path = dialogs->pickFolder(std::string(kExportFolderPanelTitle));
  if (!path) return std::nullopt;
  return choose(*path);
}

Selection ExportDirectories::choose(const std::string& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 && errno == EACCES) {
    // A folder we may write into but not list: a path handle still anchors openat.
    fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  if (fd < 0) failWithErrno(errno);
  auto directory = std::make_shared<Directory>(fd);

  Selection selection{newUuidV4(), utf8Lossy(path)};
  // On a poisoned lock this throws and `directory` closes the new handle on the way out.
  directories_.with([&](DirectoryMap& map) {
    map.clear();  // earlier folders close as soon as no write is using them
    map.emplace(selection.token, std::move(directory));
  });
  return selection;
}

std::optional<std::string> ExportDirectories::write(const std::string& token, std::string_view name,
                                                    ByteView bytes, std::string_view conflict) {
  return checkedWrite(token, name, bytes, destinations::parseConflictPolicy(conflict));
}

std::optional<std::string> ExportDirectories::write(const std::string& token, std::string_view name,
                                                    ByteView bytes, ConflictPolicy conflict) {
  return checkedWrite(token, name, bytes, conflict);
}

std::optional<std::string> ExportDirectories::write(const std::string& token, std::string_view name,
                                                    const SharedBytes& bytes,
                                                    ConflictPolicy conflict) {
  return checkedWrite(token, name, bytes ? ByteView(*bytes) : ByteView(), conflict);
}

std::optional<std::string> ExportDirectories::checkedWrite(const std::string& token,
                                                           std::string_view name, ByteView bytes,
                                                           std::optional<ConflictPolicy> policy) {
  std::lock_guard writing(writeMutex_);
  // An unknown token is an ordinary answer: it must not poison the lock, so it is decided outside.
  std::shared_ptr<Directory> directory =
      directories_.with([&](DirectoryMap& map) -> std::shared_ptr<Directory> {
        auto found = map.find(token);
        return found == map.end() ? nullptr : found->second;
      });
  if (!directory) fail(std::string(kChooseExportFolderFirst));
  if (!isValidExportFilename(name)) fail(std::string(kInvalidExportFilename));
  if (!policy) fail(std::string(kInvalidConflictPolicy));
  if (bytes.size() > kOutputLimitBytes) fail(std::string(kExportFileTooLarge));
  return createAndWrite(*directory, name, bytes, *policy);
}

std::optional<std::string> ExportDirectories::createAndWrite(const Directory& directory,
                                                             std::string_view name, ByteView bytes,
                                                             ConflictPolicy policy) {
  std::string used(name);
  int fd = openExclusive(directory.fd(), used);
  if (fd < 0 && errno == EEXIST) {
    if (policy == ConflictPolicy::kSkip) return std::nullopt;
    // "archive.tar.gz" → "archive.tar (2).gz"; "README" → "README (2)". The candidates are not
    // checked against the name rules again: the suffix cannot make a valid name invalid.
    const std::size_t dot = name.rfind('.');
    const std::string stem(name.substr(0, dot));
    const std::string extension =
        dot == std::string_view::npos ? std::string() : "." + std::string(name.substr(dot + 1));
    for (int counter = 2; counter <= kKeepBothLastCounter; ++counter) {
      used = stem + " (" + std::to_string(counter) + ")" + extension;
      fd = openExclusive(directory.fd(), used);
      if (fd >= 0 || errno != EEXIST) break;
    }
    if (fd < 0 && errno == EEXIST) fail(std::string(kTooManyFilesWithThisName));
  }
  if (fd < 0) failWithErrno(errno);

  OpenFile file(fd);
  int problem = writeAll(ops_, file.get(), bytes);
  if (problem == 0) {
    while (ops_.sync(file.get()) != 0) {
      if (errno == EINTR) continue;
      problem = errno;
      break;
    }
  }
  // A failing close can be the first report of a failed write (network file systems): it counts
  // as a failed write too.
  const int closeProblem = file.close();
  if (problem == 0) problem = closeProblem;
  if (problem != 0) {
    ::unlinkat(directory.fd(), used.c_str(), 0);  // a failure to delete is not reported
    failWithErrno(problem);
  }
  return used;
}

}  // namespace zezido::host
