#pragma once
// Constant-bitrate MP3 encoding with LAME. This runs inside the MP3 worker process; the engine
// side (encodeMp3) never calls LAME directly.

#include <functional>
#include <span>
#include <vector>

#include "engine/common/bytes.h"

namespace zezido::mp3 {

inline constexpr int kChunkSamples = 18432;  // 16 MP3 frames of 1152 samples per channel

// channels: one or two buffers of equal length, samples in [-1, 1]. onProgress (optional) is
// called after each chunk with min(1, (chunk start + kChunkSamples) / total samples).
// Throws EngineError with LAME's failure text.
Bytes encodeWithLame(int rateHz, int bitrateKbps, const std::vector<std::span<const float>>& channels,
                     const std::function<void(double)>& onProgress = {});

}  // namespace zezido::mp3
