#pragma once
// Drawing the visual layers of an item onto its output frames.
//
// prepareOverlays decodes the image layers once for a whole export. Every layer is then drawn
// as a small premultiplied ARGB patch placed on the frame: a text layer's patch (glyphs, outline
// and shadow at the layer's opacity) is made once per frame size, a subtitles layer's once per
// shown cue text, an image layer's once per frame size. Frames are drawn by compositing the
// patches, so a frame costs only the patches' pixels; the layered export also blends the same
// patches straight into decoded YUV pictures.
//
// Text is set with pango in the system sans-serif (fontconfig's "sans-serif" match) at weight
// 600.
//
// Thread rules: one Overlays object is used by one thread at a time.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/common/cancel.h"
#include "engine/image/render.h"
#include "engine/image/surface.h"
#include "engine/layers/layer.h"

namespace zezido::layers {

// One drawn layer: `surface` (premultiplied ARGB32) goes with its top-left corner at (x, y) of
// the frame; it lies inside the frame.
struct OverlayPatch {
  const image::Surface* surface = nullptr;
  int x = 0;
  int y = 0;
};

class Overlays : public image::FrameOverlays {
 public:
  ~Overlays() override;
  Overlays(const Overlays&) = delete;
  Overlays& operator=(const Overlays&) = delete;

  // Draws the enabled visual layers active at `timeSeconds` (later layers on top).
  void draw(image::Surface& frame, double timeSeconds) override;
  // The patches to draw at `timeSeconds` on a width × height frame, in drawing order. Valid
  // until the next call.
  const std::vector<OverlayPatch>& patchesAt(int width, int height, double timeSeconds);
  // Releases the decoded images and the patches; draw then draws nothing.
  void close();

 private:
  friend std::unique_ptr<Overlays> prepareOverlays(const std::vector<Layer>& layers,
                                                   const CancelToken& cancel);
  struct Entry;
  Overlays();
  std::vector<Entry> entries_;
  std::vector<OverlayPatch> current_;
};

// Validates `layers` (validateLayers) and decodes every enabled image layer. Fails with the
// validation messages, "Overlay images must be smaller than 16 MB.", the decoder's messages and
// "Overlay images must be at most 16 megapixels."; what was decoded is released on failure.
std::unique_ptr<Overlays> prepareOverlays(const std::vector<Layer>& layers,
                                          const CancelToken& cancel = CancelToken());

// The preparer the image, icon and GIF exports take: the overlays of the settings' layers, or
// null when no enabled visual layer exists.
image::OverlayPreparer overlayPreparer();

// Test hooks for the text layout: the block an anchored text takes on a W × H frame (before the
// shadow), its scale v, and the widest line's width g.
struct TextBlock {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double scale = 1;
  double widestLine = 0;
};
TextBlock anchoredTextBlock(const Layer& layer, const std::string& text, int width, int height);

}  // namespace zezido::layers
