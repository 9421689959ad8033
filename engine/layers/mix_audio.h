#pragma once
// The sound of a layered export: the item's own sound over its trim, with the enabled audio
// layers added where they are active, as one PCM buffer computed whole.
//
// Thread rules: runs on the calling thread (a job thread) and keeps no state; the cancel token
// may fire from any thread and is checked before every decoded chunk.

#include <cstddef>
#include <string_view>
#include <vector>

#include "engine/common/bytes.h"
#include "engine/common/cancel.h"
#include "engine/layers/layer.h"
#include "engine/settings/settings.h"

namespace zezido::layers {

inline constexpr double kMaxMixSeconds = 60;
inline constexpr std::string_view kAudioTrackMessage =
    "Audio layers require exactly one decodable audio track.";
inline constexpr std::string_view kSurroundMixMessage =
    "Surround audio mixing is not implemented; use mono or stereo sources.";

// Planar 32-bit float PCM, every sample within -1 ... 1.
struct MixedAudio {
  int rateHz = 0;
  std::vector<std::vector<float>> channels;  // one buffer per channel, equal lengths
  std::size_t frames() const { return channels.empty() ? 0 : channels.front().size(); }
};

// The mix for the item (its facts and source bytes) with these settings over [start, end).
//
// - Rate: 48000 for "webm" and "ogg" outputs, else audioSampleRate, else the item's rate, else
//   48000. Channels: audioChannels, else the item's count, else 2. The buffer holds
//   ceil(span × rate) frames, span = end − start (nothing for an empty span).
// - The item's own sound (when it has audio and mute is off), then each enabled audio layer in
//   list order, is added sample by sample: output frame j at item time τ = start + j ÷ rate takes
//   the decoded sample at floor((τ − chunk time) × chunk rate) of the chunk that covers τ (no
//   interpolation). A layer's chunk plays at layer start + its time in the file − offset, only
//   within [layer start, layer end), times its gain. The item's sound is silent wherever an
//   enabled "replace" layer is active. A stereo source into a mono mix gives the mean of its two
//   channels; otherwise output channel k takes source channel min(k, source channels − 1).
// - Finally every sample is clamped to -1 ... 1 (loud sources clip; nothing is normalised).
//
// Times in a file are measured from the start of its earliest audio or video stream, as the
// rest of the engine does.
//
// Fails (EngineError) with "Audio layer exports currently support selections up to ${maximum}
// seconds." for a longer span, kAudioTrackMessage for a file (the item's or a layer's) without
// exactly one decodable audio track, kSurroundMixMessage for more than two channels, the
// engine's input message for damaged data, and AbortError "Cancelled" when `signal` fired.
MixedAudio mixAudio(const ItemFacts& item, const SharedBytes& itemFile,
                    const ConversionSettings& settings, const std::vector<Layer>& layers,
                    const CancelToken& signal = CancelToken(),
                    double maximumSeconds = kMaxMixSeconds);

}  // namespace zezido::layers
