#pragma once
// Whole-track audio decoding into planar 32-bit float PCM, resampled to a chosen rate. Used by
// the MP3 export (which encodes from PCM) and by its independent check of the result.

#include <vector>

#include "engine/common/bytes.h"
#include "engine/common/cancel.h"

namespace zezido::mp3 {

struct PcmAudio {
  int rateHz = 0;
  int sourceChannels = 0;                    // the decoded track's own channel count
  std::vector<std::vector<float>> channels;  // one buffer per channel, equal lengths
  std::size_t frames() const { return channels.empty() ? 0 : channels[0].size(); }
  double durationSeconds() const { return rateHz > 0 ? static_cast<double>(frames()) / rateHz : 0; }
};

// Decodes the best audio track of `bytes`. rateHz 0 keeps the decoded rate; otherwise the audio
// is resampled to rateHz. Sources with more than two channels are mixed down to stereo.
// Throws EngineError("This source has no audio track.") when there is no audio track, and the
// decoder's message when decoding fails; the cancel token is checked between packets.
PcmAudio decodePcm(const SharedBytes& bytes, int rateHz, const CancelToken& cancel);

}  // namespace zezido::mp3
