#pragma once
// FFmpeg I/O over bytes in memory: demuxers read from a borrowed buffer, muxers write into a
// growing buffer. No temporary files.

#include <cstdint>
#include <memory>

#include "engine/common/bytes.h"
#include "engine/common/cancel.h"
#include "engine/media/ffmpeg_handles.h"
#include "engine/media/mapped_file.h"

namespace zezido::media {

// Opens an input format context over `bytes` held in memory, or over a mapped file (the demuxer
// then reads with positioned reads, so only what it touches is read and nothing stays resident).
// The input keeps its bytes or file alive. The cancel token, when given, is wired into FFmpeg's
// interrupt callback so a cancel stops blocking reads inside FFmpeg.
class MemoryInput {
 public:
  // Throws EngineError with `failureMessage` when no demuxer recognises the bytes.
  MemoryInput(SharedBytes bytes, const char* failureMessage, CancelToken cancel = CancelToken());
  MemoryInput(std::shared_ptr<const MappedFile> file, const char* failureMessage,
              CancelToken cancel = CancelToken());
  MemoryInput(const MemoryInput&) = delete;
  MemoryInput& operator=(const MemoryInput&) = delete;
  ~MemoryInput();

  AVFormatContext* context() const noexcept { return format_.get(); }
  // The whole input, in memory or mapped: for reading headers without moving the demuxer.
  ByteView view() const noexcept { return view_; }

 private:
  void open(const char* failureMessage);
  static int read(void* opaque, std::uint8_t* buffer, int size);
  static std::int64_t seek(void* opaque, std::int64_t offset, int whence);
  static int interrupted(void* opaque);

  SharedBytes bytes_;                       // the bytes in memory, or
  std::shared_ptr<const MappedFile> file_;  // the file
  ByteView view_;
  std::int64_t position_ = 0;
  CancelToken cancel_;
  AvioPtr io_;  // must outlive format_: declared first, destroyed last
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
