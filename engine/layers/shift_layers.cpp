/*
 * Maps each layer from the outer timeline onto the source's own time. The part is cut from each
 * layer's window, and layers whose window is empty are dropped. The rest are rebased by one shift,
 * and cropped own-timing audio has its file offset advanced to keep it in step.
 */
#include "engine/layers/shift_layers.h"

#include <algorithm>
#include <limits>

namespace zezido::layers {

std::vector<Layer> shiftLayers(const std::vector<Layer>& layers, double fromSeconds,
                               double sourceStartSeconds, double lengthSeconds, LayerSpan span) {
  const double shift = sourceStartSeconds - fromSeconds;
  const double partEnd = fromSeconds + lengthSeconds;
  std::vector<Layer> shifted;
  for (const Layer& layer : layers) {
    const double layerStart = layer.start.value_or(0);
    const double layerEnd = layer.end.value_or(std::numeric_limits<double>::infinity());
    double windowStart = fromSeconds;
    double windowEnd = partEnd;
    if (span == LayerSpan::kOwnTiming) {
      windowStart = std::max(layerStart, fromSeconds);
      windowEnd = std::min(layerEnd, partEnd);
    }
    // A window that is zero-length or not ordered is dropped; for example, a layer [1, 3) against
    // a part starting at 3 gives [3, 3).
    if (!(windowEnd > windowStart)) continue;

    Layer moved = layer;
    moved.start = windowStart + shift;
    moved.end = windowEnd + shift;
    if (span == LayerSpan::kOwnTiming && layer.kind == LayerKind::kAudio &&
        windowStart != layerStart) {
      // Example: music [1, 5) with offset 0.5 cut to a part from 3 gets offset 0.5 + (3 − 1) =
      // 2.5.
      moved.offset = std::max(0.0, layer.offset.value_or(0) + (windowStart - layerStart));
    }
    if (layer.kind == LayerKind::kSubtitles && moved.cues) {
      for (SubtitleCue& cue : *moved.cues) {
        cue.start += shift;
        cue.end += shift;
      }
    }
    shifted.push_back(std::move(moved));
  }
  return shifted;
}

}  // namespace zezido::layers
