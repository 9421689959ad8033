/*
 * Adapts FFmpeg's custom I/O to bytes the program holds. makeAvio wraps a kIoBufferSize buffer in
 * an AVIOContext, and that context passes the owning object to the read, write and seek callbacks
 * as opaque. MemoryInput serves reads from a shared byte block, or from positioned reads of a
 * mapped file, and opens a demuxer over them. MemoryOutput grows data_ as a muxer writes and
 * seeks. In both classes position_ is the cursor the callbacks move, and both seek callbacks share
 * resolveSeek.
 */
#include "engine/media/memory_io.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "engine/common/error.h"

extern "C" {
#include <libavutil/mem.h>
}

namespace zezido::media {
namespace {
constexpr int kIoBufferSize = 64 * 1024;

AvioPtr makeAvio(void* opaque, int writable, int (*readFn)(void*, std::uint8_t*, int),
                 int (*writeFn)(void*, const std::uint8_t*, int),
                 std::int64_t (*seekFn)(void*, std::int64_t, int)) {
  auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferSize));
  if (!buffer) fail("Out of memory.");
  // FFmpeg 5.1 declares the write callback with a non-const buffer.
  AVIOContext* io =
      avio_alloc_context(buffer, kIoBufferSize, writable, opaque, readFn,
                         reinterpret_cast<int (*)(void*, std::uint8_t*, int)>(writeFn), seekFn);
  // avio_alloc_context takes over the buffer only when it succeeds, so on failure the buffer has
  // no owner and is freed here.
  if (!io) {
    av_free(buffer);
    fail("Out of memory.");
  }
  return AvioPtr(io);
}

// Turns FFmpeg's request into an absolute offset, with AVSEEK_FORCE masked off so a forced seek is
// handled like a plain one. For example, with position 100 and size 1000, SEEK_CUR -40 gives 60
// and SEEK_END -10 gives 990. An unknown whence gives -1, which callers reject as out of range.
// AVSEEK_SIZE only asks for the length, so callers return it without moving.
std::int64_t resolveSeek(std::int64_t position, std::int64_t size, std::int64_t offset,
                         int whence) {
  switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE:
      return size;
    case SEEK_SET:
      return offset;
    case SEEK_CUR:
      return position + offset;
    case SEEK_END:
      return size + offset;
    default:
      return -1;
  }
}
// Demuxers that would open a second resource (a playlist's segments, a reference to another
// file) get a refusal: an input is its bytes and nothing else.
int refuseOtherResource(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  return AVERROR(EPERM);
}
}  // namespace

MemoryInput::MemoryInput(SharedBytes bytes, const char* failureMessage, CancelToken cancel)
    : bytes_(std::move(bytes)), cancel_(std::move(cancel)) {
  // A null pointer leaves view_ empty, and read then reports end of file at once. view_ must be
  // set before open because the demuxer probes through read.
  if (bytes_) view_ = *bytes_;
  open(failureMessage);
}

MemoryInput::MemoryInput(std::shared_ptr<const MappedFile> file, const char* failureMessage,
                         CancelToken cancel)
    : file_(std::move(file)), cancel_(std::move(cancel)) {
  if (file_) view_ = file_->bytes();
  open(failureMessage);
}

// io_ is created before the format context points at it. AVFMT_FLAG_CUSTOM_IO keeps FFmpeg from
// closing pb, since io_ owns it.
void MemoryInput::open(const char* failureMessage) {
  io_ = makeAvio(this, 0, &MemoryInput::read, nullptr, &MemoryInput::seek);
  AVFormatContext* raw = avformat_alloc_context();
  if (!raw) fail("Out of memory.");
  raw->pb = io_.get();
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;
  raw->io_open = &refuseOtherResource;
  raw->interrupt_callback.callback = &MemoryInput::interrupted;
  raw->interrupt_callback.opaque = this;
  // On failure avformat_open_input frees the context itself.
  if (avformat_open_input(&raw, nullptr, nullptr, nullptr) < 0) {
    // Checked first so that a cancel during probing surfaces through the token instead of as
    // failureMessage.
    cancel_.throwIfCancelled();
    fail(failureMessage);
  }
  // format_ takes ownership only after a successful open, because a failed open has already freed
  // raw.
  format_.reset(raw);
}

MemoryInput::~MemoryInput() = default;

// Copies at most size bytes from position_ and advances it. For example, with 100 bytes total,
// position 90 and size 64, count is 10. At or past the end it returns AVERROR_EOF rather than 0.
int MemoryInput::read(void* opaque, std::uint8_t* buffer, int size) {
  auto* self = static_cast<MemoryInput*>(opaque);
  const auto total = static_cast<std::int64_t>(self->view_.size());
  if (self->position_ >= total) return AVERROR_EOF;
  const auto count = std::min<std::int64_t>(size, total - self->position_);
  if (self->file_) {
    // Reading the mapping would leave every page the demuxer passes resident in the process.
    const std::int64_t read =
        self->file_->readAt(self->position_, buffer, static_cast<std::size_t>(count));
    // A negative result is taken as a negated errno and turned back into an FFmpeg error code.
    if (read < 0) return AVERROR(static_cast<int>(-read));
    if (read == 0) return AVERROR_EOF;  // the file shrank under us
    self->position_ += read;
    return static_cast<int>(read);
  }
  std::memcpy(buffer, self->view_.data() + self->position_, static_cast<size_t>(count));
  self->position_ += count;
  return static_cast<int>(count);
}

std::int64_t MemoryInput::seek(void* opaque, std::int64_t offset, int whence) {
  auto* self = static_cast<MemoryInput*>(opaque);
  const auto total = static_cast<std::int64_t>(self->view_.size());
  const auto target = resolveSeek(self->position_, total, offset, whence);
  if ((whence & ~AVSEEK_FORCE) == AVSEEK_SIZE) return target;
  // Targets past the end are refused so read never indexes beyond view_; the end itself is
  // allowed, and reads there return EOF.
  if (target < 0 || target > total) return AVERROR(EINVAL);
  self->position_ = target;
  return target;
}

int MemoryInput::interrupted(void* opaque) {
  // A nonzero result makes FFmpeg abandon the operation it is blocked in.
  return static_cast<MemoryInput*>(opaque)->cancel_.cancelled() ? 1 : 0;
}

MemoryOutput::MemoryOutput() {
  io_ = makeAvio(this, 1, &MemoryOutput::read, &MemoryOutput::write, &MemoryOutput::seek);
}

int MemoryOutput::read(void* opaque, std::uint8_t* buffer, int size) {
  auto* self = static_cast<MemoryOutput*>(opaque);
  const auto total = static_cast<std::int64_t>(self->data_.size());
  if (self->position_ >= total) return AVERROR_EOF;
  const auto count = std::min<std::int64_t>(size, total - self->position_);
  std::memcpy(buffer, self->data_.data() + self->position_, static_cast<size_t>(count));
  self->position_ += count;
  return static_cast<int>(count);
}

// Writes at position_ and grows data_ when the write runs past its end. For example, with size 10,
// position 8 and a 4-byte write, data_ grows to 12 and position_ becomes 12.
int MemoryOutput::write(void* opaque, const std::uint8_t* buffer, int size) {
  auto* self = static_cast<MemoryOutput*>(opaque);
  const auto end = self->position_ + size;
  if (end > static_cast<std::int64_t>(self->data_.size())) {
    self->data_.resize(static_cast<size_t>(end));
  }
  std::memcpy(self->data_.data() + self->position_, buffer, static_cast<size_t>(size));
  self->position_ = end;
  return size;
}

std::int64_t MemoryOutput::seek(void* opaque, std::int64_t offset, int whence) {
  auto* self = static_cast<MemoryOutput*>(opaque);
  const auto total = static_cast<std::int64_t>(self->data_.size());
  const auto target = resolveSeek(self->position_, total, offset, whence);
  if ((whence & ~AVSEEK_FORCE) == AVSEEK_SIZE) return target;
  // Unlike the input, targets past the current end are accepted; the next write grows data_ up to
  // them.
  if (target < 0) return AVERROR(EINVAL);
  self->position_ = target;
  return target;
}

Bytes MemoryOutput::take() {
  // The flush pushes bytes still sitting in FFmpeg's buffer through write; without it the tail of
  // the output would be lost.
  avio_flush(io_.get());
  Bytes out = std::move(data_);
  // A moved-from container is left unspecified, so it is cleared, and position_ is reset so later
  // writes start from zero.
  data_.clear();
  position_ = 0;
  return out;
}

}  // namespace zezido::media
