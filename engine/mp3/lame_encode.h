#pragma once
// Constant-bitrate MP3 encoding with LAME. This runs inside the MP3 worker process; the engine
// side (encodeMp3) never calls LAME directly.

#include <lame/lame.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "engine/common/bytes.h"

namespace zezido::mp3 {

inline constexpr int kChunkSamples = 18432;  // 16 MP3 frames of 1152 samples per channel

struct LameDeleter {
  void operator()(lame_global_flags* flags) const noexcept { lame_close(flags); }
};
using LamePtr = std::unique_ptr<lame_global_flags, LameDeleter>;

// One constant-bitrate stream, fed in chunks. The stream's first frame is LAME's Info tag, written
// empty up front; once the stream is flushed, tagFrame() gives its final content, which replaces
// the first tagFrame().size() bytes of the output. Not thread-safe; move-only.
class LameEncoder {
 public:
  // channels 1 or 2. Throws EngineError with LAME's failure text.
  LameEncoder(int rateHz, int bitrateKbps, int channels);

  // Encodes `count` samples per channel (at most kChunkSamples; `right` is ignored for mono).
  // The returned bytes stay valid until the next call.
  ByteView encode(const float* left, const float* right, int count);
  // The same from 16-bit samples: the stream of the float samples sample / 32768.
  ByteView encode(const std::int16_t* left, const std::int16_t* right, int count);
  // Ends the stream; returns its last bytes (valid until the next call).
  ByteView flush();
  // The size of the Info tag frame at the start of the output (0 while LAME does not know it yet,
  // and when it writes none).
  std::size_t tagFrameSize() const;
  // The final Info tag frame (after flush()); empty when LAME writes none.
  Bytes tagFrame() const;

 private:
  LamePtr lame_;
  int channels_ = 0;
  std::vector<unsigned char> buffer_;
  std::vector<float> wide_[2];  // 16-bit input as float
};

// The whole stream at once (tests and one-shot callers): channels are one or two buffers of equal
// length, samples in [-1, 1]. onProgress (optional) is called after each chunk with
// min(1, (chunk start + kChunkSamples) / total samples).
Bytes encodeWithLame(int rateHz, int bitrateKbps,
                     const std::vector<std::span<const float>>& channels,
                     const std::function<void(double)>& onProgress = {});
// The same from 16-bit samples.
Bytes encodeWithLame(int rateHz, int bitrateKbps,
                     const std::vector<std::span<const std::int16_t>>& channels,
                     const std::function<void(double)>& onProgress = {});

}  // namespace zezido::mp3
