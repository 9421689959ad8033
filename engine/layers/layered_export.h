#pragma once
// The layered export: a video ("mp4", "webm") or audio ("wav", "m4a", "ogg") output of one item
// with its layers burned in and mixed. exportItem routes every output with an enabled layer here
// (and MP3 with layers, through a WAV mix).
//
// Thread rules: runs on the calling thread; the video decoder, scaler and encoder use the
// thread budget. The cancel token may fire from any thread; it is checked between frames (the
// audio mix is computed whole and is not interrupted).

#include <cstdint>
#include <functional>
#include <vector>

#include "engine/common/bytes.h"
#include "engine/common/cancel.h"
#include "engine/image/render.h"
#include "engine/layers/layer.h"
#include "engine/settings/settings.h"

namespace zezido::layers {

struct LayeredExportOptions {
  // Bits/s of the video track (videoBitrateFor the item, or 0 for an item without a picture).
  std::int64_t videoBitrate = 0;
  // Threads the codecs and the scaler may use; 0: one per core.
  int threads = 0;
  std::function<void(double fraction)> onProgress;
};

// The output bytes of `item` under `settings` with its layers. Every output frame is the item's
// output frame at start + i ÷ 30 without layers (for a video source: the decoded picture shaped
// to the target frame in YUV, as the transcoder does; other sources: renderOutputFrame), with
// the overlays drawn on it; the sound is the item's own (unless muted) mixed with the enabled
// audio layers. Fails with the validation messages, "Layered export supports one source video
// and one source audio track.", "Layered exports currently support selections up to 60
// seconds.", "Visual layers require a video or image output.", "Unsupported layered
// container.", "No layered output generated.", "Layered output is missing a requested track.",
// "Layered output duration does not match the selected range.", the overlays', the mix's and
// the codecs' messages, and AbortError "Cancelled".
SharedBytes exportLayered(const image::SourceItem& item, const ConversionSettings& settings,
                          const LayeredExportOptions& options = {},
                          const CancelToken& signal = CancelToken());

// The sound of a layered export: interleaved samples from -1 to 1.
struct LayeredSound {
  int sampleRate = 48000;
  int channels = 2;
  std::vector<float> samples;
};

// The mix the layered export encodes (the item's own sound and its audio layers over
// [start, end)).
LayeredSound mixLayeredSound(const image::SourceItem& item, const ConversionSettings& settings,
                             const std::vector<Layer>& layers);

}  // namespace zezido::layers
