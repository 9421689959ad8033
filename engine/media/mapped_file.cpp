/*
 * Implements MappedFile over POSIX calls: the constructor opens the path read-only, rejects
 * directories and maps the whole file privately, and readAt uses pread on the same descriptor.
 * Every failure becomes a std::system_error in the generic category, and the Descriptor and
 * Mapping members close and unmap whatever steps had already completed.
 */
#include "engine/media/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace zezido::media {
namespace {

[[noreturn]] void throwOsError(int code) { throw std::system_error(code, std::generic_category()); }

}  // namespace

MappedFile::Descriptor::~Descriptor() {
  if (fd >= 0) ::close(fd);
}

MappedFile::Mapping::~Mapping() {
  if (data) ::munmap(const_cast<std::uint8_t*>(data), size);
}

MappedFile::MappedFile(const std::filesystem::path& path) {
  descriptor_.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor_.fd < 0) throwOsError(errno);
  struct stat status {};
  if (::fstat(descriptor_.fd, &status) != 0) throwOsError(errno);
  if (S_ISDIR(status.st_mode)) throwOsError(EISDIR);
  // A zero size leaves mapping_ empty (null data, size 0), so bytes() is an empty view and the
  // destructor skips munmap.
  if (status.st_size <= 0) return;  // nothing to map
  const auto size = static_cast<std::size_t>(status.st_size);
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, descriptor_.fd, 0);
  if (data == MAP_FAILED) throwOsError(errno);
  mapping_.data = static_cast<const std::uint8_t*>(data);
  mapping_.size = size;
}

std::int64_t MappedFile::readAt(std::int64_t offset, std::uint8_t* buffer,
                                std::size_t count) const noexcept {
  while (true) {
    const ssize_t read = ::pread(descriptor_.fd, buffer, count, static_cast<off_t>(offset));
    if (read >= 0) return read;
    // EINTR retries the read; any other error is returned negated.
    if (errno != EINTR) return -errno;
  }
}

}  // namespace zezido::media
