#pragma once
// The three-second test clip the workspace offers as its video sample and the codec lab
// generates on demand: VP8 video drawn with cairo/pango and an Opus sine tone, in WebM.

#include <string>

#include "engine/common/bytes.h"
#include "engine/common/cancel.h"

namespace zezido {

struct SyntheticClip {
  std::string name = "synthetic-av.webm";
  std::string mimeType = "video/webm";
  SharedBytes bytes;
};

// 640 × 360 VP8 at 700,000 bits/s declared at 30 frames/s (90 frames), mono 48,000 Hz Opus at
// 64,000 bits/s (a 440 Hz sine, amplitude 0.15, 144,000 samples). Thread-safe.
SyntheticClip makeSyntheticClip(const CancelToken& cancel = CancelToken());

}  // namespace zezido
