#include "host/source_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "engine/common/error.h"
#include "host/platform/dialogs.h"
#include "host/random.h"

namespace zezido::host {
namespace {

// Owns one file descriptor.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

[[noreturn]] void failWithErrno(int errorNumber) { fail(systemErrorText(errorNumber)); }

// Length of the valid UTF-8 sequence starting at text[i], or 0 when the bytes there do not start
// one; `invalidLength` then receives the length of the maximal prefix of a valid sequence (at least
// 1), which is replaced by one U+FFFD.
std::size_t validSequenceLength(std::string_view text, std::size_t i, std::size_t& invalidLength) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  invalidLength = 1;
  if (lead < 0x80) return 1;
  std::size_t need = 0;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= text.size()) return 0;
    const unsigned char b = byte(i + k);
    const bool ok = k == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
    if (!ok) return 0;
    invalidLength = k + 1;
  }
  return need + 1;
}

}  // namespace

void to_json(nlohmann::json& json, const Source& source) {
  json = nlohmann::json{{"token", source.token}, {"name", source.name}};
}

void to_json(nlohmann::ordered_json& json, const Source& source) {
  json = nlohmann::ordered_json::object();
  json["token"] = source.token;
  json["name"] = source.name;
}

std::string systemErrorText(int errorNumber) {
  char buffer[256];
  // GNU strerror_r: returns a pointer to the text (maybe a static one), thread-safe.
  const char* text = ::strerror_r(errorNumber, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(errorNumber) + ")";
}

std::string utf8Lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t invalidLength = 1;
    const std::size_t length = validSequenceLength(text, i, invalidLength);
    if (length > 0) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      out += "\xEF\xBF\xBD";  // U+FFFD
      i += invalidLength;
    }
  }
  return out;
}

std::optional<std::string> finalNameComponent(std::string_view path) {
  // Components as the path's own reading gives them: empty and "." components vanish (except that
  // a lone "." is the current folder, which has no name); ".." and the root have no name.
  std::string_view last;
  bool any = false;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view component = path.substr(start, end - start);
    if (!component.empty() && !(component == "." && start != 0)) {
      last = component;
      any = true;
    }
    start = end + 1;
  }
  if (!any || last == "." || last == "..") return std::nullopt;
  return std::string(last);
}

SourceFiles::SourceFiles() : entries_(std::string(kSourceFilesUnavailable)) {}

std::vector<Source> SourceFiles::registerPaths(const std::vector<std::string>& paths) {
  // Names and tokens are made before the lock is taken; the lock covers only the inserts.
  std::vector<Source> sources;
  std::vector<const std::string*> kept;
  for (const std::string& p : paths) {
    auto name = finalNameComponent(p);
    if (!name) continue;
    sources.push_back(Source{newUuidV4(), utf8Lossy(*name)});
    kept.push_back(&p);
  }
  entries_.with([&](Registry& registry) {
    for (std::size_t i = 0; i < sources.size(); ++i) {
      registry.entries.emplace(sources[i].token,
                               Registered{Entry(*kept[i]), ++registry.lastSequence});
    }
  });
  return sources;
}

Source SourceFiles::registerBytes(std::string_view name, SharedBytes bytes) {
  if (!bytes) bytes = shareBytes({});
  if (bytes->size() > kSourceFileLimitBytes) fail(std::string(kSourceFileTooLarge));
  Source source{newUuidV4(), utf8Lossy(name)};
  entries_.with([&](Registry& registry) {
    registry.entries.emplace(source.token,
                             Registered{Entry(std::move(bytes)), ++registry.lastSequence});
  });
  return source;
}

SourceFiles::Entry SourceFiles::entry(const std::string& token) {
  // An unknown token is an ordinary answer, not a failure under the lock: the lock must not
  // become poisoned by it.
  std::optional<Entry> found = entries_.with([&](Registry& registry) -> std::optional<Entry> {
    auto it = registry.entries.find(token);
    if (it == registry.entries.end()) return std::nullopt;
    return it->second.entry;
  });
  if (!found) fail(std::string(kOriginalLocationUnavailable));
  return std::move(*found);
}

std::string SourceFiles::path(const std::string& token) {
  Entry found = entry(token);
  if (auto* p = std::get_if<std::string>(&found)) return *p;
  fail(std::string(kOriginalLocationUnavailable));
}

void SourceFiles::release(const std::string& token) {
  entries_.with([&](Registry& registry) { registry.entries.erase(token); });
}

std::uint64_t SourceFiles::mark() {
  return entries_.with([](Registry& registry) { return registry.lastSequence + 1; });
}

void SourceFiles::releaseRegisteredBefore(std::uint64_t mark) {
  entries_.with([&](Registry& registry) {
    std::erase_if(registry.entries,
                  [mark](const auto& each) { return each.second.sequence < mark; });
  });
}

std::size_t SourceFiles::size() {
  return entries_.with([](Registry& registry) { return registry.entries.size(); });
}

SharedBytes SourceFiles::read(const std::string& token) {
  Entry found = entry(token);  // the lock is released here, before any file access
  if (auto* bytes = std::get_if<SharedBytes>(&found)) return *bytes;
  return readRegularFileBounded(std::get<std::string>(found));
}

SharedBytes readRegularFileBounded(const std::string& path) {
  int raw = -1;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) failWithErrno(errno);
  FileDescriptor fd(raw);

  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) failWithErrno(errno);
  if (!S_ISREG(info.st_mode)) fail(std::string(kChooseRegularFile));

  // One buffer that grows as it fills. The reported size is only a first guess for its capacity;
  // the limit applies to what is actually read (the file may grow or lie about its size).
  constexpr std::size_t kReadCap = kSourceFileLimitBytes + 1;
  constexpr std::size_t kChunk = 64 * 1024;
  const auto hint = static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 0);
  Bytes buffer(std::min(kReadCap, std::max(hint + 1, kChunk)));
  std::size_t used = 0;
  while (used < kReadCap) {
    if (used == buffer.size()) buffer.resize(std::min(kReadCap, buffer.size() * 2));
    const ssize_t got = ::read(fd.get(), buffer.data() + used, buffer.size() - used);
    if (got < 0) {
      if (errno == EINTR) continue;
      failWithErrno(errno);
    }
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  if (used > kSourceFileLimitBytes) fail(std::string(kSourceFileTooLarge));
  buffer.resize(used);
  return shareBytes(std::move(buffer));
}

void revealSourceFile(SourceFiles& files, const std::string& token, const FileRevealer& revealer) {
  const std::string path = files.path(token);
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    fail(std::string(kOriginalFileNotFound));
  }
  revealer(path);
}

std::vector<Source> pickSourceFiles(SourceFiles& files, Dialogs* dialogs) {
  if (dialogs == nullptr) return {};
  const std::optional<std::vector<std::string>> picked =
      dialogs->pickFiles(std::string(kAddFilesTitle));
  if (!picked) return {};
  return files.registerPaths(*picked);
}

}  // namespace zezido::host
