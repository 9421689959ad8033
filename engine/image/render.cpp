/*
 * Turns a source item into output frames. It takes a picture from a still, a GIF frame or a
 * decoded video frame, then scales and centres it on the target frame by fit and zoom. It then
 * applies the colour edit, an optional solid background behind the picture and any overlays.
 * renderOutputFrame does this from scratch on each call. OutputFrameSequence keeps the item and
 * settings and, for video, builds a VideoFrameReader on first use that decodes frames near the
 * size they are drawn at. Errors are thrown through fail() with user-facing messages, and
 * cancellation is checked before decoding and drawing.
 */
#include "engine/image/render.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "engine/codec/jpeg.h"
#include "engine/common/error.h"
#include "engine/image/decode.h"
#include "engine/image/frame_reader.h"
#include "engine/image/still_codecs.h"
#include "engine/image/video_frame.h"

namespace zezido::image {
namespace {

// Tolerance and feather percentages are scaled by this, so 100% spans black to white and 10% is a
// radius of about 44.2.
constexpr double kLargestRgbDistance = 441.673;  // sqrt(3 × 255²)

// Halves always round upward: 2.5 gives 3 and -2.5 gives -2.
double roundHalfUp(double value) { return std::floor(value + 0.5); }

std::uint8_t channelByte(double value) {
  // Rounds first, then clamps, so 255.6 becomes 255 and -3 becomes 0.
  return static_cast<std::uint8_t>(std::clamp(roundHalfUp(value), 0.0, 255.0));
}

Rgb requireColour(std::string_view text) {
  const std::optional<Rgb> colour = parseHexColour(text);
  if (!colour) fail("Choose a valid six-digit color.");
  return *colour;
}

// The picture an output frame is drawn from.
Surface framePicture(const SourceItem& item, double timeSeconds, const CancelToken& cancel) {
  // Stills with a preview are drawn from the preview instead of the file; everything else goes
  // through grabFrame at full size with playback GIF timing.
  if (item.facts.kind == ItemKind::kImage && item.file && item.preview) {
    return imageToSurface(item.preview, {}, cancel);
  }
  return grabFrame(item, timeSeconds, std::nullopt, GifFrameTiming::kPlayback, cancel);
}

// gifZoom for "gif" outputs (when a positive number), 1 otherwise.
double frameZoom(const ConversionSettings& settings) {
  // A missing format counts as PNG; a NaN, infinite, zero or negative gifZoom falls back to 1.
  const OutputFormat format = settings.format.value_or(OutputFormat::kPng);
  if (format == OutputFormat::kGif && settings.gifZoom && std::isfinite(*settings.gifZoom) &&
      *settings.gifZoom > 0) {
    return *settings.gifZoom;
  }
  return 1;
}

struct DrawnSize {
  double width = 0;
  double height = 0;
};

// The size a picture of pictureWidth × pictureHeight is drawn at on the target frame.
DrawnSize drawnSize(const TargetFrame& target, double zoom, double pictureWidth,
                    double pictureHeight) {
  // Fill stretches to the frame and ignores aspect. Otherwise, for a 1000×1000 picture on
  // 1920×1080, cover takes the larger scale 1.92 (1920×1920, cropped) and any other fit the
  // smaller 1.08 (1080×1080 with 420-pixel side margins).
  if (target.fit == FrameFit::kFill) return {target.width * zoom, target.height * zoom};
  const double scaleX = target.width / pictureWidth;
  const double scaleY = target.height / pictureHeight;
  const double scale =
      target.fit == FrameFit::kCover ? std::max(scaleX, scaleY) : std::min(scaleX, scaleY);
  return {pictureWidth * scale * zoom, pictureHeight * scale * zoom};
}

// The output frame drawn from `picture`: fitted and zoomed, colour edit, background, overlays.
Surface drawOutputFrame(const SourceItem& item, const ConversionSettings& settings,
                        const TargetFrame& target, Surface picture, double timeSeconds,
                        FrameOverlays* overlays, const CancelToken& cancel) {
  const OutputFormat format = settings.format.value_or(OutputFormat::kPng);
  cancel.throwIfCancelled();

  Surface frame = Surface::create(target.width, target.height);
  std::optional<OutputBackground> background;
  // Only image and GIF outputs consult outputBackground; video outputs ignore it.
  if (isImageFormat(format) || format == OutputFormat::kGif) background = settings.outputBackground;
  // Non-still sources without a background get black margins; stills keep whatever Surface::create
  // left there.
  if (item.facts.kind != ItemKind::kImage && !background) frame.fill(kBlack);

  const double pictureWidth = picture.width();
  const double pictureHeight = picture.height();
  const DrawnSize drawn = drawnSize(target, frameZoom(settings), pictureWidth, pictureHeight);
  {
    CairoPtr cr = frame.context();
    // Centres the drawn picture: a 1920-high cover drawing on a 1080-high frame is offset by -420,
    // cropping both edges equally.
    cairo_translate(cr.get(), (target.width - drawn.width) / 2, (target.height - drawn.height) / 2);
    cairo_scale(cr.get(), drawn.width / pictureWidth, drawn.height / pictureHeight);
    // Flushes so pending direct writes to the picture are visible when Cairo samples it.
    picture.flush();
    cairo_set_source_surface(cr.get(), picture.get(), 0, 0);
    // PAD keeps the picture's edges from fading into the margin; the rectangle bounds it.
    cairo_pattern_set_extend(cairo_get_source(cr.get()), CAIRO_EXTEND_PAD);
    cairo_pattern_set_filter(cairo_get_source(cr.get()), kResampleFilter);
    // The rectangle is in picture coordinates because the scale is already set on the context.
    cairo_rectangle(cr.get(), 0, 0, pictureWidth, pictureHeight);
    cairo_fill(cr.get());
  }

  // Runs after drawing and before the background, so pixels the edit makes transparent then show
  // the background colour.
  applyColorEdit(frame, settings);

  // JPEG has no alpha channel, so it gets the background colour even when transparency is asked
  // for.
  if (background && (!background->transparent || format == OutputFormat::kJpg)) {
    frame.fillBehind(requireColour(background->color));
  }
  if (overlays) {
    cancel.throwIfCancelled();
    // Overlays are drawn last, above the background and untouched by the colour edit.
    overlays->draw(frame, timeSeconds);
  }
  return frame;
}

}  // namespace

std::optional<Rgb> parseHexColour(std::string_view text) {
  // Accepts only the seven-character form, case-insensitive: "#FF8000" gives (255, 128, 0);
  // shorthand like "#fff" or surrounding spaces give nullopt.
  if (text.size() != 7 || text[0] != '#') return std::nullopt;
  int values[6] = {};
  for (std::size_t i = 1; i < 7; ++i) {
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
    if (c >= '0' && c <= '9') {
      values[i - 1] = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      values[i - 1] = c - 'a' + 10;
    } else {
      return std::nullopt;
    }
  }
  return Rgb{static_cast<std::uint8_t>(values[0] * 16 + values[1]),
             static_cast<std::uint8_t>(values[2] * 16 + values[3]),
             static_cast<std::uint8_t>(values[4] * 16 + values[5])};
}

bool isGifSource(const SourceItem& item) {
  // Missing inputFormat counts as not GIF; the match is exact.
  return item.facts.inputFormat && *item.facts.inputFormat == "GIF";
}

bool hasEnabledVisualLayer(const ConversionSettings& settings) {
  if (!settings.layers) return false;
  for (const nlohmann::json& layer : *settings.layers) {
    if (!layer.is_object()) continue;
    const auto enabled = layer.find("enabled");
    // Only an explicit false disables a layer; a missing or non-boolean "enabled" counts as
    // enabled.
    if (enabled != layer.end() && enabled->is_boolean() && !enabled->get<bool>()) continue;
    const auto kind = layer.find("kind");
    if (kind == layer.end() || !kind->is_string()) continue;
    const std::string& word = kind->get_ref<const std::string&>();
    // Other kinds, non-objects and layers without a string kind never count.
    if (word == "text" || word == "image" || word == "subtitles") return true;
  }
  return false;
}

Surface grabFrame(const SourceItem& item, double timeSeconds, std::optional<int> widthPixels,
                  GifFrameTiming timing, const CancelToken& cancel) {
  cancel.throwIfCancelled();
  if (!item.file) fail("Image cannot be decoded.");
  Surface frame = [&] {
    if (item.facts.kind == ItemKind::kImage)
      return imageToSurface(item.file, item.mimeType, cancel);
    if (isGifSource(item))
      return Surface::fromRgba(item.gifFrames ? item.gifFrames->frameAt(timeSeconds, timing)
                                              : gifFrameAt(item.file, timeSeconds, timing));
    // A non-positive duration is passed as unknown.
    const std::optional<double> duration = item.facts.durationSeconds > 0
                                               ? std::optional<double>(item.facts.durationSeconds)
                                               : std::nullopt;
    return Surface::fromRgba(decodeVideoFrameAt(item.file, timeSeconds, duration, cancel));
  }();
  if (!widthPixels) return frame;
  const int width = *widthPixels;
  // Height follows the item's aspect: width 320 for 1920×1080 gives 180. A zero facts width is
  // treated as 1, and height is at least 1.
  const double height = std::max(1.0, roundHalfUp(static_cast<double>(width) * item.facts.height /
                                                  std::max(1, item.facts.width)));
  return resizeSurface(frame, width, height);
}

void applyColorEdit(Surface& surface, const ConversionSettings& settings) {
  if (!settings.colorEdit || settings.colorEdit->mode == ColorEditMode::kNone) return;
  const ColorEdit& edit = *settings.colorEdit;
  const Rgb source = requireColour(edit.source);
  // An empty replacement counts as black.
  const Rgb replacement = requireColour(edit.replacement.empty() ? "#000000" : edit.replacement);
  // Checked on every call, before the mode, so a bad percentage is reported even for an
  // unsupported mode.
  const bool validPercents = std::isfinite(edit.tolerance) && std::isfinite(edit.feather) &&
                             edit.tolerance >= 0 && edit.tolerance <= 100 && edit.feather >= 0 &&
                             edit.feather <= 100;
  if (!validPercents) fail("Color tolerance and feather must be 0–100%.");
  if (edit.mode != ColorEditMode::kTransparent && edit.mode != ColorEditMode::kReplace) {
    fail("Choose a supported color edit.");
  }
  const double radius = edit.tolerance / 100 * kLargestRgbDistance;
  const double softness = edit.feather / 100 * kLargestRgbDistance;
  surface.flush();
  for (int y = 0; y < surface.height(); ++y) {
    std::uint32_t* row = surface.row(y);
    for (int x = 0; x < surface.width(); ++x) {
      // Fully transparent pixels are skipped, so margins left empty by drawing are never
      // recoloured.
      if ((row[x] >> 24) == 0) continue;
      std::uint8_t rgba[4];
      // Distances and blending work on straight colour; the result is premultiplied again below.
      straightFromPremultiplied(row[x], rgba);
      const double dr = rgba[0] - source.red;
      const double dg = rgba[1] - source.green;
      const double db = rgba[2] - source.blue;
      const double distance = std::sqrt(dr * dr + dg * dg + db * db);
      double weight = 0;
      if (distance <= radius) {
        weight = 1;
      } else if (softness > 0) {
        // With radius 44.17 and softness 44.17, a distance of 66.25 gives weight 1 − 22.08/44.17 =
        // 0.5.
        weight = std::max(0.0, 1 - (distance - radius) / softness);
      }
      if (weight == 0) continue;  // untouched pixels keep their exact premultiplied value
      if (edit.mode == ColorEditMode::kTransparent) {
        // Transparent mode only scales alpha: with weight 0.5, alpha 200 becomes 100, and colour
        // is kept.
        rgba[3] = channelByte(rgba[3] * (1 - weight));
      } else {
        rgba[0] = channelByte(rgba[0] * (1 - weight) + replacement.red * weight);
        rgba[1] = channelByte(rgba[1] * (1 - weight) + replacement.green * weight);
        rgba[2] = channelByte(rgba[2] * (1 - weight) + replacement.blue * weight);
      }
      row[x] = premultipliedPixel(rgba[0], rgba[1], rgba[2], rgba[3]);
    }
  }
  // Tells Cairo the pixels were changed outside it.
  surface.markDirty();
}

std::optional<PictureSize> jpegPictureAsOutputFrame(const SourceItem& item,
                                                    const ConversionSettings& settings) {
  // Returns a size only for a preview-less still whose bytes sniff as JPEG, with no colour edit
  // and a readable header within image limits, when the target frame and drawn size both equal its
  // upright size.
  if (item.facts.kind != ItemKind::kImage || !item.file || item.preview) return std::nullopt;
  if (sniffStillFormat(*item.file) != StillFormat::kJpeg) return std::nullopt;
  if (settings.colorEdit && settings.colorEdit->mode != ColorEditMode::kNone) return std::nullopt;
  const std::optional<codec::JpegHeader> header = codec::readJpegHeader(*item.file);
  if (!header) return std::nullopt;
  const int width = header->uprightWidth();
  const int height = header->uprightHeight();
  if (!fitsImageLimits(width, height)) return std::nullopt;
  const TargetFrame target = targetFrame(item.facts, settings);
  const DrawnSize drawn = drawnSize(target, frameZoom(settings), width, height);
  if (target.width != width || target.height != height || drawn.width != width ||
      drawn.height != height) {
    return std::nullopt;
  }
  return PictureSize{width, height};
}

Surface renderOutputFrame(const SourceItem& item, const ConversionSettings& settings,
                          double timeSeconds, FrameOverlays* overlays, const CancelToken& cancel) {
  const TargetFrame target = targetFrame(item.facts, settings);
  // Unlike OutputFrameSequence, keeps no reader, so each video frame is decoded afresh at full
  // size.
  Surface picture = framePicture(item, timeSeconds, cancel);
  return drawOutputFrame(item, settings, target, std::move(picture), timeSeconds, overlays, cancel);
}

OutputFrameSequence::OutputFrameSequence(SourceItem item, ConversionSettings settings,
                                         FrameOverlays* overlays, CancelToken cancel,
                                         std::vector<double> plannedTimes)
    : item_(std::move(item)),
      settings_(std::move(settings)),
      overlays_(overlays),
      cancel_(std::move(cancel)),
      plannedTimes_(std::move(plannedTimes)) {}

OutputFrameSequence::~OutputFrameSequence() = default;

Surface OutputFrameSequence::render(double timeSeconds) {
  const TargetFrame target = targetFrame(item_.facts, settings_);
  // Stills and GIFs take the per-call path; only other kinds use the reader.
  if (!isVideoSource()) return renderOutputFrame(item_, settings_, timeSeconds, overlays_, cancel_);
  RgbaImage picture = videoPicture(target, timeSeconds);
  return drawOutputFrame(item_, settings_, target, Surface::fromRgba(picture), timeSeconds,
                         overlays_, cancel_);
}

RgbaImage OutputFrameSequence::renderRgba(double timeSeconds) {
  const TargetFrame target = targetFrame(item_.facts, settings_);
  if (!isVideoSource()) {
    return renderOutputFrame(item_, settings_, timeSeconds, overlays_, cancel_).toRgba();
  }
  RgbaImage picture = videoPicture(target, timeSeconds);
  // A video picture that fills the frame exactly, with nothing drawn over it, is the frame
  // itself: drawing it at scale 1 copies it, and no margin or background shows.
  const DrawnSize drawn = drawnSize(target, frameZoom(settings_), picture.width, picture.height);
  const bool edited = settings_.colorEdit && settings_.colorEdit->mode != ColorEditMode::kNone;
  if (picture.width == target.width && picture.height == target.height &&
      drawn.width == target.width && drawn.height == target.height && !edited && !overlays_) {
    cancel_.throwIfCancelled();
    return picture;
  }
  return drawOutputFrame(item_, settings_, target, Surface::fromRgba(picture), timeSeconds,
                         overlays_, cancel_)
      .toRgba();
}

bool OutputFrameSequence::isVideoSource() const {
  return item_.facts.kind != ItemKind::kImage && !isGifSource(item_);
}

RgbaImage OutputFrameSequence::videoPicture(const TargetFrame& target, double timeSeconds) {
  cancel_.throwIfCancelled();
  if (!item_.file) fail("Image cannot be decoded.");
  // The picture comes scaled to the size it is drawn at, so drawing it is (nearly) a copy. A
  // picture drawn larger than its display size comes at that size and is enlarged as before.
  const PictureSizer sizer = [target, zoom = frameZoom(settings_)](PictureSize display) {
    const DrawnSize drawn = drawnSize(target, zoom, display.width, display.height);
    if (drawn.width > display.width || drawn.height > display.height) return display;
    return PictureSize{std::max(1, static_cast<int>(roundHalfUp(drawn.width))),
                       std::max(1, static_cast<int>(roundHalfUp(drawn.height)))};
  };
  // The reader is built on the first video frame and reused across calls. The planned times are
  // moved into it once, with that call's sizer, and plannedTimes_ is left empty afterwards.
  if (!reader_) {
    const std::optional<double> duration = item_.facts.durationSeconds > 0
                                               ? std::optional<double>(item_.facts.durationSeconds)
                                               : std::nullopt;
    reader_ = std::make_unique<VideoFrameReader>(item_.file, duration, cancel_);
    if (!plannedTimes_.empty()) reader_->prepare(std::move(plannedTimes_), sizer);
  }
  return reader_->frameAt(timeSeconds, sizer);
}

}  // namespace zezido::image
