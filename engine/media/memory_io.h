#pragma once
// FFmpeg I/O over bytes in memory: demuxers read from a borrowed buffer, muxers write into a
// growing buffer. No temporary files.

#include <cstdint>

#include "engine/common/bytes.h"
#include "engine/common/cancel.h"
#include "engine/media/ffmpeg_handles.h"

namespace zezido::media {

// Opens an input format context over `bytes` (which must outlive the returned context; keeping
// the SharedBytes alive in the owner is the usual way). The cancel token, when given, is wired
// into FFmpeg's interrupt callback so a cancel stops blocking reads inside FFmpeg.
class MemoryInput {
 public:
  // Throws EngineError with `failureMessage` when no demuxer recognises the bytes.
  MemoryInput(SharedBytes bytes, const char* failureMessage,
              CancelToken cancel = CancelToken());
  MemoryInput(const MemoryInput&) = delete;
  MemoryInput& operator=(const MemoryInput&) = delete;
  ~MemoryInput();

  AVFormatContext* context() const noexcept { return format_.get(); }
  const SharedBytes& bytes() const noexcept { return bytes_; }

 private:
  static int read(void* opaque, std::uint8_t* buffer, int size);
  static std::int64_t seek(void* opaque, std::int64_t offset, int whence);
  static int interrupted(void* opaque);

  SharedBytes bytes_;
  std::int64_t position_ = 0;
  CancelToken cancel_;
  AvioPtr io_;             // must outlive format_: declared first, destroyed last
  InputFormatPtr format_;
};

// A growing output buffer for a muxer, seekable (MP4 rewrites its header; faststart moves the
// index to the front) and readable back (faststart reads what it wrote).
class MemoryOutput {
 public:
  MemoryOutput();
  MemoryOutput(const MemoryOutput&) = delete;
  MemoryOutput& operator=(const MemoryOutput&) = delete;

  AVIOContext* io() const noexcept { return io_.get(); }
  // Flushes FFmpeg's buffer and hands over the bytes; the output is empty afterwards.
  Bytes take();

 private:
  static int read(void* opaque, std::uint8_t* buffer, int size);
  static int write(void* opaque, const std::uint8_t* buffer, int size);
  static std::int64_t seek(void* opaque, std::int64_t offset, int whence);

  Bytes data_;
  std::int64_t position_ = 0;
  AvioPtr io_;
};

}  // namespace zezido::media
