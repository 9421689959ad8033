#include "engine/image/zip_archive.h"

#include <zip.h>

#include <memory>

#include "engine/common/error.h"

namespace zezido::image {
namespace {

constexpr const char* kZipFailedMessage = "ZIP archive could not be built.";

// An archive opened for writing: discarding it drops unwritten changes and releases its sources.
struct ZipArchiveDeleter {
  void operator()(zip_t* archive) const noexcept { zip_discard(archive); }
};
// A source with our own reference (zip_source_keep); the archive holds another while open.
struct ZipSourceDeleter {
  void operator()(zip_source_t* source) const noexcept { zip_source_free(source); }
};
using ZipArchivePtr = std::unique_ptr<zip_t, ZipArchiveDeleter>;
using ZipSourcePtr = std::unique_ptr<zip_source_t, ZipSourceDeleter>;

// zip_error_t needs zip_error_fini on every path.
struct ZipErrorGuard {
  zip_error_t error;
  ZipErrorGuard() { zip_error_init(&error); }
  ~ZipErrorGuard() { zip_error_fini(&error); }
  ZipErrorGuard(const ZipErrorGuard&) = delete;
  ZipErrorGuard& operator=(const ZipErrorGuard&) = delete;
};

// Closes an opened source for reading on every path.
struct ZipSourceReadGuard {
  zip_source_t* source;
  ~ZipSourceReadGuard() { zip_source_close(source); }
};

}  // namespace

Bytes storedZipArchive(std::span<const ZipEntry> entries) {
  ZipErrorGuard error;
  ZipSourcePtr buffer(zip_source_buffer_create(nullptr, 0, 0, &error.error));
  if (!buffer) fail(kZipFailedMessage);
  ZipArchivePtr archive(zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &error.error));
  if (!archive) fail(kZipFailedMessage);
  // The archive now holds the buffer's only reference; take our own so that the written bytes
  // survive zip_close.
  zip_source_keep(buffer.get());

  for (const ZipEntry& entry : entries) {
    zip_source_t* data = zip_source_buffer(archive.get(), entry.data.data(), entry.data.size(), 0);
    if (!data) fail(kZipFailedMessage);
    const zip_int64_t index =
        zip_file_add(archive.get(), entry.name.c_str(), data, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(data);  // not taken by the archive on failure
      fail(kZipFailedMessage);
    }
    if (zip_set_file_compression(archive.get(), static_cast<zip_uint64_t>(index), ZIP_CM_STORE,
                                 0) != 0) {
      fail(kZipFailedMessage);
    }
  }
  if (zip_close(archive.get()) != 0) fail(kZipFailedMessage);
  (void)archive.release();  // zip_close freed it

  if (zip_source_open(buffer.get()) != 0) fail(kZipFailedMessage);
  ZipSourceReadGuard reading{buffer.get()};
  if (zip_source_seek(buffer.get(), 0, SEEK_END) != 0) fail(kZipFailedMessage);
  const zip_int64_t size = zip_source_tell(buffer.get());
  if (size < 0 || zip_source_seek(buffer.get(), 0, SEEK_SET) != 0) fail(kZipFailedMessage);
  Bytes out(static_cast<std::size_t>(size));
  if (size > 0 && zip_source_read(buffer.get(), out.data(), static_cast<zip_uint64_t>(size)) != size) {
    fail(kZipFailedMessage);
  }
  return out;
}

}  // namespace zezido::image
