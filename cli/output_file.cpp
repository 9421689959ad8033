#include "cli/output_file.h"

#include <fcntl.h>
#include <stdio.h>  // renameat2, RENAME_NOREPLACE
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <utility>

namespace zezido::cli {
namespace {

// A file descriptor owned by one object; closed on destruction.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

[[noreturn]] void failWithErrno(int errorNumber) { throw CliError(osErrorMessage(errorNumber)); }

void writeAll(int fd, ByteView bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      failWithErrno(errno);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) failWithErrno(errno);
}

std::string partName(const std::string& base) {
  std::random_device random;
  const unsigned long tag = (static_cast<unsigned long>(random()) << 16) ^ random();
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".%08lx.part", tag & 0xffffffffUL);
  return "." + base + suffix;
}

// A hidden name beside the target that a link or rename can take the data from; removed by the
// destructor unless released.
class PartFile {
 public:
  PartFile(int dirFd, std::string name) : dirFd_(dirFd), name_(std::move(name)) {}
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile() {
    if (!name_.empty()) ::unlinkat(dirFd_, name_.c_str(), 0);
  }
  const std::string& name() const noexcept { return name_; }
  void release() noexcept { name_.clear(); }

 private:
  int dirFd_;
  std::string name_;
};

// Links (refuse) or renames (replace) `part` to `base`. On success the part name is gone.
void publish(int dirFd, PartFile& part, const std::string& base, const std::filesystem::path& target,
             Overwrite overwrite) {
  if (overwrite == Overwrite::kReplace) {
    if (::renameat(dirFd, part.name().c_str(), dirFd, base.c_str()) != 0) failWithErrno(errno);
    part.release();
    return;
  }
  if (::renameat2(dirFd, part.name().c_str(), dirFd, base.c_str(), RENAME_NOREPLACE) == 0) {
    part.release();
    return;
  }
  if (errno == EEXIST) throw CliError(existsMessage(target));
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) failWithErrno(errno);
  // File systems without RENAME_NOREPLACE: a hard link refuses an existing name just as well.
  if (::linkat(dirFd, part.name().c_str(), dirFd, base.c_str(), 0) != 0) {
    if (errno == EEXIST) throw CliError(existsMessage(target));
    failWithErrno(errno);
  }
  // The part file's destructor removes the second name.
}

}  // namespace

std::string osErrorMessage(int errorNumber) {
  return std::string(std::strerror(errorNumber)) + " (os error " + std::to_string(errorNumber) + ")";
}

std::string existsMessage(const std::filesystem::path& target) {
  return "Output file already exists: " + target.string() + " (add --force to replace it)";
}

void writeOutputFile(const std::filesystem::path& target, ByteView bytes, Overwrite overwrite) {
  const std::string base = target.filename().string();
  if (base.empty() || base == "." || base == "..") {
    throw CliError("Output path names a folder: " + target.string());
  }
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
  FileDescriptor dir(::open(folder.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC));
  if (!dir.valid()) failWithErrno(errno);

  // Unnamed file first: nothing of it can stay behind, whatever happens to this process.
  FileDescriptor file(::openat(dir.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
  if (file.valid()) {
    writeAll(file.get(), bytes);
    const std::string procPath = "/proc/self/fd/" + std::to_string(file.get());
    if (overwrite == Overwrite::kRefuse) {
      // linkat never replaces a name: the output appears whole, or the existing file stays.
      if (::linkat(AT_FDCWD, procPath.c_str(), dir.get(), base.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        if (errno == EEXIST) throw CliError(existsMessage(target));
        failWithErrno(errno);
      }
      file.reset();
      ::fsync(dir.get());
      return;
    }
    // Replacing: give the data a hidden name, then rename it over the old file.
    PartFile part(dir.get(), partName(base));
    if (::linkat(AT_FDCWD, procPath.c_str(), dir.get(), part.name().c_str(), AT_SYMLINK_FOLLOW) != 0) {
      part.release();
      failWithErrno(errno);
    }
    publish(dir.get(), part, base, target, overwrite);
  } else {
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT) {
      failWithErrno(errno);
    }
    PartFile part(dir.get(), partName(base));
    file = FileDescriptor(
        ::openat(dir.get(), part.name().c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666));
    if (!file.valid()) {
      part.release();
      failWithErrno(errno);
    }
    writeAll(file.get(), bytes);
    publish(dir.get(), part, base, target, overwrite);
  }
  file.reset();
  ::fsync(dir.get());  // the new name is durable too; a failure here loses nothing already written
}

SharedBytes readSourceFile(const std::filesystem::path& path) {
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) throw CliError(osErrorMessage(EISDIR));
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  if (!file) throw CliError(osErrorMessage(errno ? errno : ENOENT));
  const std::streamoff size = file.tellg();
  if (size < 0) throw CliError(osErrorMessage(errno ? errno : EIO));
  if (static_cast<std::uintmax_t>(size) > kMaxSourceBytes) {
    throw CliError(std::string(kSourceTooLargeMessage));
  }
  Bytes bytes(static_cast<std::size_t>(size));
  file.seekg(0);
  if (!file.read(reinterpret_cast<char*>(bytes.data()), size)) {
    throw CliError(osErrorMessage(errno ? errno : EIO));
  }
  return shareBytes(std::move(bytes));
}

}  // namespace zezido::cli
