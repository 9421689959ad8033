/*
 * Turns a list of layers into cached ARGB patches and paints them onto frames. prepareOverlays
 * validates the layers and decodes enabled image layers once into Entry records. For a given frame
 * size and time, patchesAt keeps the enabled visual layers that are active, reuses or rebuilds
 * each one's patch (textPatch for text and subtitles, imagePatch for images) and returns them in
 * layer order. draw then paints those patches over the frame. Text is laid out by setLines into
 * one glyph path, which may be stroked, shadowed through blurAlpha and faded by applyOpacity.
 */
#include "engine/layers/overlays.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "engine/common/cairo_handles.h"
#include "engine/common/error.h"
#include "engine/image/decode.h"

namespace zezido::layers {

namespace {

// Pixel ceiling for a decoded overlay image, checked in prepareOverlays as width × height.
constexpr std::int64_t kMaxOverlayPixels = 16'000'000;
constexpr double kLineHeight = 1.2;       // × font size
constexpr double kFreeLineWidth = 0.94;   // free-positioned lines are squeezed to 0.94 × W
constexpr const char* kFontFamily = "sans-serif";
constexpr int kFontWeight = 600;

struct CairoPathDeleter {
  void operator()(cairo_path_t* path) const noexcept { cairo_path_destroy(path); }
};
using CairoPathPtr = std::unique_ptr<cairo_path_t, CairoPathDeleter>;

// Padding is a percentage of each frame dimension, applied on both sides, so the default 5 leaves
// 90% of the frame for anchored content.
double paddingOf(const Layer& layer) { return layer.padding.value_or(5); }

// Splits on every newline and keeps empty pieces: "a\nb" gives {"a", "b"}, "a\n" gives {"a", ""},
// and "" gives one empty line. The result therefore always has at least one line.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  while (true) {
    const std::size_t at = text.find('\n', from);
    if (at == std::string::npos) {
      lines.push_back(text.substr(from));
      return lines;
    }
    lines.push_back(text.substr(from, at - from));
    from = at + 1;
  }
}

// Takes the part after the first dash as the horizontal column: "bottom-center" gives "center" and
// "top-left" gives "left". An anchor without a dash counts as "center".
std::string_view columnOf(std::string_view anchor) {
  const auto dash = anchor.find('-');
  return dash == std::string_view::npos ? "center" : anchor.substr(dash + 1);
}

// Lines laid out with the layer's font at size s; widths and heights in pixels.
struct SetLines {
  TextLayout base;  // owns the font map and context the line layouts use
  // One layout per input line, in input order. widths and heights are the layouts' logical
  // extents, and widest is the largest width.
  std::vector<PangoLayoutPtr> layouts;
  std::vector<double> widths;
  std::vector<double> heights;
  double widest = 0;
};

// The 1×1 A8 surface exists only to give pango a cairo context to measure with. Nothing is drawn
// on it.
SetLines setLines(const std::vector<std::string>& lines, double size) {
  CairoSurfacePtr scratch(cairo_image_surface_create(CAIRO_FORMAT_A8, 1, 1));
  CairoPtr cr(cairo_create(scratch.get()));
  // base is declared first in SetLines, so it is destroyed after the layouts that were created
  // from its context.
  SetLines set{makeTextLayout(cr.get()), {}, {}, {}, 0};
  // Metrics as drawn: outlines of unhinted glyphs at any scale.
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
  pango_cairo_context_set_font_options(set.base.context.get(), options);
  cairo_font_options_destroy(options);
  PangoFontDescriptionPtr font = makeFontDescription();
  pango_font_description_set_family(font.get(), kFontFamily);
  pango_font_description_set_weight(font.get(), static_cast<PangoWeight>(kFontWeight));
  // Sizes below one pixel are raised to one before conversion to pango units.
  pango_font_description_set_absolute_size(font.get(), std::max(1.0, size) * PANGO_SCALE);
  for (const std::string& line : lines) {
    PangoLayoutPtr layout(pango_layout_new(set.base.context.get()));
    pango_layout_set_font_description(layout.get(), font.get());
    pango_layout_set_text(layout.get(), line.c_str(), static_cast<int>(line.size()));
    PangoRectangle logical{};
    pango_layout_get_extents(layout.get(), nullptr, &logical);
    const double width = static_cast<double>(logical.width) / PANGO_SCALE;
    set.widths.push_back(width);
    set.heights.push_back(static_cast<double>(logical.height) / PANGO_SCALE);
    set.widest = std::max(set.widest, width);
    set.layouts.push_back(std::move(layout));
  }
  return set;
}

// Box blur of an A8 surface in place, three passes per direction ≈ a Gaussian of `sigma`.
void blurAlpha(cairo_surface_t* mask, double sigma) {
  // Below half a pixel of sigma the box width would be 1, so the blur would change nothing.
  if (sigma < 0.5) return;
  // Flushing before reading the raw bytes, and marking the surface dirty afterwards, keeps cairo's
  // view of the pixels consistent with the direct edits.
  cairo_surface_flush(mask);
  const int width = cairo_image_surface_get_width(mask);
  const int height = cairo_image_surface_get_height(mask);
  const int stride = cairo_image_surface_get_stride(mask);
  std::uint8_t* data = cairo_image_surface_get_data(mask);
  // Box width for three passes: sqrt(12 σ² / 3 + 1), odd.
  int box = static_cast<int>(std::floor(std::sqrt(4 * sigma * sigma + 1)));
  // Example: sigma 2 gives floor(sqrt(17)) = 4, which is raised to 5, so the radius is 2.
  if (box % 2 == 0) ++box;
  const int radius = box / 2;
  std::vector<std::uint32_t> line(static_cast<std::size_t>(std::max(width, height)));
  auto pass = [&](std::uint8_t* start, int count, int step) {
    // Each row or column is first copied into line, so values written back into the surface never
    // feed into later sums of the same pass.
    for (int i = 0; i < count; ++i) line[static_cast<std::size_t>(i)] = start[i * step];
    std::uint32_t sum = 0;
    // Sliding window sum. Positions outside the row count as zero, so edges fade toward
    // transparency. A sum is at most box × 255, which fits in 32 bits.
    for (int i = -radius; i <= radius; ++i) {
      if (i >= 0 && i < count) sum += line[static_cast<std::size_t>(i)];
    }
    for (int i = 0; i < count; ++i) {
      // The window average is rounded to nearest by adding half the box before dividing.
      start[i * step] = static_cast<std::uint8_t>((sum + static_cast<std::uint32_t>(box) / 2) /
                                                  static_cast<std::uint32_t>(box));
      const int out = i - radius;
      const int in = i + radius + 1;
      if (out >= 0) sum -= line[static_cast<std::size_t>(out)];
      if (in < count) sum += line[static_cast<std::size_t>(in)];
    }
  };
  // Three horizontal-then-vertical rounds of a box filter approximate the Gaussian.
  for (int round = 0; round < 3; ++round) {
    for (int y = 0; y < height; ++y) pass(data + static_cast<std::ptrdiff_t>(y) * stride, width, 1);
    for (int x = 0; x < width; ++x) pass(data + x, height, stride);
  }
  cairo_surface_mark_dirty(mask);
}

void applyOpacity(image::Surface& patch, double opacity) {
  if (opacity >= 1) return;
  patch.flush();
  // Opacity becomes a fixed-point factor out of 256: 0.5 gives 128.
  const auto factor = static_cast<std::uint32_t>(std::lround(std::clamp(opacity, 0.0, 1.0) * 256));
  for (int y = 0; y < patch.height(); ++y) {
    std::uint32_t* row = patch.row(y);
    for (int x = 0; x < patch.width(); ++x) {
      const std::uint32_t p = row[x];
      // Scales two channels at once: red and blue here, alpha and green below after a shift. Each
      // product is at most 255 × 256 = 65280 and fits in 16 bits, so no channel carries into its
      // neighbour. Example: opaque red 0xFFFF0000 at factor 128 becomes 0x7F7F0000.
      const std::uint32_t rb = (((p & 0x00ff00ffU) * factor) >> 8) & 0x00ff00ffU;
      const std::uint32_t ag = ((((p >> 8) & 0x00ff00ffU) * factor) >> 8) & 0x00ff00ffU;
      row[x] = rb | (ag << 8);
    }
  }
  patch.markDirty();
}

struct Bounds {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// The integer rectangle covering [x0, x1) × [y0, y1) grown by `margin`, cut to the frame.
std::optional<Bounds> boundsIn(double x0, double y0, double x1, double y1, double margin,
                               int frameWidth, int frameHeight) {
  // Rounds outward, so partly covered pixels are included. Example: x0 = 10.3 with margin 2 gives
  // a left edge of 8.
  const int left = std::max(0, static_cast<int>(std::floor(x0 - margin)));
  const int top = std::max(0, static_cast<int>(std::floor(y0 - margin)));
  const int right = std::min(frameWidth, static_cast<int>(std::ceil(x1 + margin)));
  const int bottom = std::min(frameHeight, static_cast<int>(std::ceil(y1 + margin)));
  // Empty after clamping means the content lies wholly off the frame.
  if (right <= left || bottom <= top) return std::nullopt;
  return Bounds{left, top, right - left, bottom - top};
}

}  // namespace

TextBlock anchoredTextBlock(const Layer& layer, const std::string& text, int width, int height) {
  const std::vector<std::string> lines = splitLines(text);
  // Text size is a percentage of frame height: 6 on a 360 px frame gives 21.6 px.
  const double size = height * layer.size.value_or(5) / 100;
  const SetLines set = setLines(lines, size);
  const double p = paddingOf(layer);
  const double boxWidth = width * (1 - 2 * p / 100);
  const double boxHeight = height * (1 - 2 * p / 100);
  const double lineHeight = size * kLineHeight;
  // Block height comes from the line count times the line pitch, not from the measured line
  // heights.
  const double blockHeight = static_cast<double>(lines.size()) * lineHeight;
  // The block is only ever shrunk, never enlarged. It is shrunk uniformly until both its widest
  // line and its height fit inside the padded box.
  const double scale = std::min({1.0, boxWidth / std::max(1.0, set.widest),
                                 boxHeight / std::max(1.0, blockHeight)});
  TextBlock block;
  block.widestLine = set.widest;
  block.scale = scale;
  block.width = set.widest * scale;
  block.height = blockHeight * scale;
  // anchorPosition gives the block's top-left corner. For bottom-center at 5% padding on a 360 px
  // frame, the block's bottom sits 18 px above the frame edge.
  const Point at = anchorPosition(layer.anchor.value_or("bottom-center"), p, width, height,
                                  block.width, block.height);
  block.x = at.x;
  block.y = at.y;
  return block;
}

namespace {

// The patch of a text (text layers and the shown cues of a subtitles layer), or nullopt when
// nothing of it lands on the frame.
std::optional<std::pair<image::Surface, Bounds>> textPatch(const Layer& layer,
                                                           const std::string& text, int width,
                                                           int height) {
  const std::vector<std::string> lines = splitLines(text);
  const double size = height * layer.size.value_or(5) / 100;
  const SetLines set = setLines(lines, size);
  const double lineHeight = size * kLineHeight;

  // The glyph outlines of every line, in frame pixels.
  // An unbounded surface: glyphs beyond a small surface's edge would be left out of the path.
  CairoSurfacePtr scratch(cairo_recording_surface_create(CAIRO_CONTENT_ALPHA, nullptr));
  CairoPtr cr(cairo_create(scratch.get()));
  // The blur and stroke widths follow the unscaled font size. In the anchored case below, they
  // shrink by the block's scale.
  double blur = size / 5;  // canvas-style shadow blur; the Gaussian's sigma is half of it
  double strokeWidth = std::max(2.0, size / 8);
  if (layer.anchor) {
    const TextBlock block = anchoredTextBlock(layer, text, width, height);
    const std::string_view column = columnOf(*layer.anchor);
    blur = size * block.scale / 5;
    strokeWidth *= block.scale;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      double x = 0;
      // Lines are aligned inside the block: right, centred, or flush left for any other column.
      if (column == "right") {
        x = set.widest - set.widths[i];
      } else if (column == "center") {
        x = (set.widest - set.widths[i]) / 2;
      }
      // The transforms apply only while a line's outline is added. The path itself survives
      // cairo_restore, so all lines build up into one path in frame pixels.
      cairo_save(cr.get());
      cairo_translate(cr.get(), block.x, block.y);
      cairo_scale(cr.get(), block.scale, block.scale);
      cairo_move_to(cr.get(), x, static_cast<double>(i) * lineHeight);
      pango_cairo_layout_path(cr.get(), set.layouts[i].get());
      cairo_restore(cr.get());
    }
  } else {
    const double centreX = width * layer.x.value_or(50) / 100;
    const double centreY = height * layer.y.value_or(90) / 100;
    const double count = static_cast<double>(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // Lines are stacked symmetrically about centreY. With three lines, the offsets are −1, 0 and
      // +1 line pitch.
      const double lineY = centreY + (static_cast<double>(i) - (count - 1) / 2) * lineHeight;
      // Only the horizontal axis is squeezed, and only lines wider than 94% of the frame width are
      // squeezed.
      const double squeeze =
          std::min(1.0, kFreeLineWidth * width / std::max(1.0, set.widths[i]));
      cairo_save(cr.get());
      cairo_translate(cr.get(), centreX, lineY);
      cairo_scale(cr.get(), squeeze, 1);
      // Moves so that the line's logical rectangle is centred on the point.
      cairo_move_to(cr.get(), -set.widths[i] / 2, -set.heights[i] / 2);
      pango_cairo_layout_path(cr.get(), set.layouts[i].get());
      cairo_restore(cr.get());
    }
  }
  // Only text layers can be outlined. Subtitles get a plain fill.
  const bool outline = layer.kind == LayerKind::kText && layer.outline.value_or(false);
  const bool shadow = layer.shadow.value_or(false);
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  cairo_set_line_width(cr.get(), strokeWidth);
  cairo_set_line_join(cr.get(), CAIRO_LINE_JOIN_ROUND);
  if (outline) {
    // Stroke extents include half the stroke width around the glyphs, so an outline does not get
    // clipped.
    cairo_stroke_extents(cr.get(), &x0, &y0, &x1, &y1);
  } else {
    cairo_fill_extents(cr.get(), &x0, &y0, &x1, &y1);
  }
  // An empty path, for instance from empty text, yields no patch.
  if (x1 <= x0 || y1 <= y0) return std::nullopt;
  const double sigma = blur / 2;
  // The margin leaves room for the shadow's spread of three sigma plus two pixels. Example: size
  // 21.6 gives blur 4.32, sigma 2.16 and margin 7 + 2 = 9.
  const double margin = (shadow ? std::ceil(3 * sigma) : 0) + 2;
  const std::optional<Bounds> bounds = boundsIn(x0, y0, x1, y1, margin, width, height);
  if (!bounds) return std::nullopt;
  CairoPathPtr path(cairo_copy_path(cr.get()));

  image::Surface patch = image::Surface::create(bounds->width, bounds->height);
  CairoPtr out = patch.context();
  // Shifts frame coordinates so the bounds' top-left corner lands at the patch origin.
  cairo_translate(out.get(), -bounds->x, -bounds->y);
  cairo_set_line_width(out.get(), strokeWidth);
  cairo_set_line_join(out.get(), CAIRO_LINE_JOIN_ROUND);
  if (shadow) {
    CairoSurfacePtr mask(cairo_image_surface_create(CAIRO_FORMAT_A8, bounds->width, bounds->height));
    {
      CairoPtr m(cairo_create(mask.get()));
      cairo_translate(m.get(), -bounds->x, -bounds->y);
      cairo_append_path(m.get(), path.get());
      cairo_set_line_width(m.get(), strokeWidth);
      cairo_set_line_join(m.get(), CAIRO_LINE_JOIN_ROUND);
      if (outline) cairo_stroke_preserve(m.get());
      // The fill (plus the stroke, if outlined) becomes the shadow's alpha mask. The shadow lies
      // directly under the glyphs with no offset.
      cairo_fill(m.get());
    }
    blurAlpha(mask.get(), sigma);
    cairo_save(out.get());
    // The mask is already in patch coordinates, so the frame-to-patch translation is dropped
    // before masking.
    cairo_identity_matrix(out.get());
    cairo_set_source_rgb(out.get(), 0, 0, 0);
    cairo_mask_surface(out.get(), mask.get(), 0, 0);
    cairo_restore(out.get());
  }
  cairo_append_path(out.get(), path.get());
  if (outline) {
    cairo_set_source_rgb(out.get(), 0, 0, 0);
    // The black outline is stroked first. The coloured fill on the same preserved path then covers
    // the stroke's inner half.
    cairo_stroke_preserve(out.get());
  }
  // A missing colour, or one that cannot be parsed, falls back to white.
  const image::Rgb colour = image::parseHexColour(layer.color.value_or("#ffffff")).value_or(image::kWhite);
  cairo_set_source_rgb(out.get(), colour.red / 255.0, colour.green / 255.0, colour.blue / 255.0);
  cairo_fill(out.get());
  // The drawing context is released before applyOpacity edits the pixels directly.
  out.reset();
  applyOpacity(patch, layer.opacity.value_or(1));
  return std::make_pair(std::move(patch), *bounds);
}

std::optional<std::pair<image::Surface, Bounds>> imagePatch(const Layer& layer,
                                                            const image::Surface& picture,
                                                            int width, int height) {
  // Width is a percentage of frame width (default 25). Height keeps the picture's aspect ratio: an
  // 8×4 picture at 100 px wide is 50 px high.
  double w = width * layer.width.value_or(25) / 100;
  double h = w * picture.height() / std::max(1, picture.width());
  double x = 0;
  double y = 0;
  if (layer.anchor) {
    const double p = paddingOf(layer);
    // Anchored images are shrunk uniformly to fit the padded box and never enlarged.
    const double shrink = std::min({1.0, width * (1 - 2 * p / 100) / std::max(1e-9, w),
                                    height * (1 - 2 * p / 100) / std::max(1e-9, h)});
    w *= shrink;
    h *= shrink;
    const Point at = anchorPosition(*layer.anchor, p, width, height, w, h);
    x = at.x;
    y = at.y;
  } else {
    // Free images are centred on the x/y percentage point. On a 400×200 frame with width 25 at
    // (50, 25), the rectangle spans 150–250 across and 25–75 down.
    x = width * layer.x.value_or(50) / 100 - w / 2;
    y = height * layer.y.value_or(90) / 100 - h / 2;
  }
  const std::optional<Bounds> bounds = boundsIn(x, y, x + w, y + h, 0, width, height);
  if (!bounds || w <= 0 || h <= 0) return std::nullopt;
  image::Surface patch = image::Surface::create(bounds->width, bounds->height);
  {
    CairoPtr out = patch.context();
    // Keeps the sub-pixel part of the position inside the integer patch, then maps the picture's
    // pixels onto the w × h rectangle.
    cairo_translate(out.get(), x - bounds->x, y - bounds->y);
    cairo_scale(out.get(), w / picture.width(), h / picture.height());
    picture.flush();
    cairo_set_source_surface(out.get(), picture.get(), 0, 0);
    // PAD keeps the edges from fading into transparency; the rectangle bounds the picture.
    cairo_pattern_set_extend(cairo_get_source(out.get()), CAIRO_EXTEND_PAD);
    cairo_pattern_set_filter(cairo_get_source(out.get()), CAIRO_FILTER_GOOD);
    cairo_rectangle(out.get(), 0, 0, picture.width(), picture.height());
    cairo_fill(out.get());
  }
  applyOpacity(patch, layer.opacity.value_or(1));
  return std::make_pair(std::move(patch), *bounds);
}

}  // namespace

struct Overlays::Entry {
  Layer layer;
  // Decoded only for enabled image layers.
  std::optional<image::Surface> picture;  // image layers: the decoded file
  // The patch last made, for this frame size and text.
  int madeWidth = -1;
  int madeHeight = -1;
  std::string madeText;
  // Empty when the last build put nothing on the frame. That result is cached too, so such a layer
  // is not rebuilt for every frame of the same size and text.
  std::optional<image::Surface> patch;
  int patchX = 0;
  int patchY = 0;
};

Overlays::Overlays() = default;
Overlays::~Overlays() = default;

// Clearing entries_ drops the decoded pictures and patches. current_ is cleared too, because it
// holds pointers into them.
void Overlays::close() {
  entries_.clear();
  current_.clear();
}

const std::vector<OverlayPatch>& Overlays::patchesAt(int width, int height, double timeSeconds) {
  current_.clear();
  for (Entry& entry : entries_) {
    const Layer& layer = entry.layer;
    if (!layer.isEnabled() || !layer.isVisual() || !layer.activeAt(timeSeconds)) continue;
    std::string text;
    if (layer.kind == LayerKind::kText) {
      text = layer.text.value_or("");
    } else if (layer.kind == LayerKind::kSubtitles) {
      bool first = true;
      // Every cue with start ≤ t < end is shown, joined by newlines in cue order.
      for (const SubtitleCue& cue : layer.cues.value_or(std::vector<SubtitleCue>{})) {
        if (cue.start <= timeSeconds && timeSeconds < cue.end) {
          if (!first) text += '\n';
          text += cue.text;
          first = false;
        }
      }
      // The cache is left untouched, so the same cue text showing again later reuses its patch.
      if (first) continue;  // no cue shown now
    }
    // Image layers always carry empty text, so only a change of frame size rebuilds them.
    if (entry.madeWidth != width || entry.madeHeight != height || entry.madeText != text) {
      entry.patch.reset();
      std::optional<std::pair<image::Surface, Bounds>> made;
      if (layer.kind == LayerKind::kImage) {
        if (entry.picture) made = imagePatch(layer, *entry.picture, width, height);
      } else {
        made = textPatch(layer, text, width, height);
      }
      if (made) {
        entry.patch = std::move(made->first);
        entry.patchX = made->second.x;
        entry.patchY = made->second.y;
      }
      entry.madeWidth = width;
      entry.madeHeight = height;
      entry.madeText = std::move(text);
    }
    // Points into the entry's own patch. entries_ does not grow after prepareOverlays, so the
    // pointer stays valid until the patch is rebuilt or close runs.
    if (entry.patch) current_.push_back(OverlayPatch{&*entry.patch, entry.patchX, entry.patchY});
  }
  return current_;
}

void Overlays::draw(image::Surface& frame, double timeSeconds) {
  const std::vector<OverlayPatch>& patches = patchesAt(frame.width(), frame.height(), timeSeconds);
  if (patches.empty()) return;
  CairoPtr cr = frame.context();
  for (const OverlayPatch& patch : patches) {
    patch.surface->flush();
    // Each patch is painted with cairo's default OVER operator, and the rectangle limits the paint
    // to the patch's area. Later layers therefore land on top.
    cairo_set_source_surface(cr.get(), patch.surface->get(), patch.x, patch.y);
    cairo_rectangle(cr.get(), patch.x, patch.y, patch.surface->width(), patch.surface->height());
    cairo_fill(cr.get());
  }
}

std::unique_ptr<Overlays> prepareOverlays(const std::vector<Layer>& layers,
                                          const CancelToken& cancel) {
  validateLayers(layers);
  std::unique_ptr<Overlays> overlays(new Overlays());
  // Every layer gets an entry, including disabled ones, so entries keep the input order.
  overlays->entries_.reserve(layers.size());
  for (const Layer& layer : layers) {
    Overlays::Entry entry;
    entry.layer = layer;
    if (layer.isEnabled() && layer.kind == LayerKind::kImage) {
      const SharedBytes file = layer.file.value_or(nullptr);
      // File size is checked before decoding.
      if (file && file->size() > kMaxLayerFileBytes) {
        fail("Overlay images must be smaller than 16 MB.");
      }
      // A missing file is passed to the decoder as empty bytes.
      image::Surface picture = image::imageToSurface(file ? file : shareBytes(Bytes{}), {}, cancel);
      // The product is taken in 64 bits so large dimensions cannot overflow int.
      if (static_cast<std::int64_t>(picture.width()) * picture.height() > kMaxOverlayPixels) {
        fail("Overlay images must be at most 16 megapixels.");
      }
      entry.picture = std::move(picture);
    }
    overlays->entries_.push_back(std::move(entry));
  }
  return overlays;
}

image::OverlayPreparer overlayPreparer() {
  // Only the settings are used. The item facts and target frame are ignored.
  return [](const ItemFacts&, const ConversionSettings& settings,
            const TargetFrame&) -> std::unique_ptr<image::FrameOverlays> {
    const std::vector<Layer> layers = layersOf(settings);
    // Returning null when no enabled visual layer exists lets the exports skip overlays entirely.
    if (!hasEnabledVisual(layers)) return nullptr;
    return prepareOverlays(layers);
  };
}

}  // namespace zezido::layers
