#pragma once
// Layers that live on an outer timeline (a join, or the layers a batch shares) moved onto the
// part of one source that plays there. Pure and thread-safe.

#include <vector>

#include "engine/layers/layer.h"

namespace zezido::layers {

// Whether a layer keeps its own timing inside the part, or covers the whole part.
enum class LayerSpan {
  kOwnTiming = 1,  // the layer's [start, end) cut to the part
  kWholePart = 2,  // every layer spans the whole part
};

// The source plays from `fromSeconds` for `lengthSeconds` of the outer timeline and starts at
// `sourceStartSeconds` of its own time; shift = sourceStart − from. For each layer the window is
// [from, from + length), cut to the layer's own [start, end) with kOwnTiming; a layer whose
// window is empty is dropped; otherwise start and end become the window's ends + shift. With
// kOwnTiming an audio layer's offset grows by window start − layer start (never below 0), so the
// same moment of its file still plays at the same moment. A subtitle layer's cues all move by
// the shift. Every other field stays, and the layers keep their order.
std::vector<Layer> shiftLayers(const std::vector<Layer>& layers, double fromSeconds,
                               double sourceStartSeconds, double lengthSeconds, LayerSpan span);

}  // namespace zezido::layers
