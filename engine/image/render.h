#pragma once
// Pictures of an item: the frame at a time (grabFrame), the output frame that every image, GIF
// and video converter renders (renderOutputFrame) and the colour edit.
//
// Thread rules: the functions are thread-safe; the SourceItem's buffers are shared and immutable.
// A FrameOverlays object is used by one thread at a time (one export renders its frames in order).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/common/bytes.h"
#include "engine/common/cancel.h"
#include "engine/image/collaborators.h"
#include "engine/image/frame_reader.h"
#include "engine/image/surface.h"
#include "engine/settings/settings.h"

namespace zezido::image {

// What the image pipeline reads of a workspace item.
struct SourceItem {
  ItemFacts facts;
  SharedBytes file;      // the source bytes
  std::string mimeType;  // the file's media type; may be empty (the bytes decide)
  // A still's displayable rendition made at intake (any format decodeImage reads); null when
  // there is none. When present it is what the output frame is drawn from.
  SharedBytes preview;
  // GIF files: the frames of the source opened at intake; null draws from a freshly opened one.
  std::shared_ptr<const GifFrameSource> gifFrames;
};

// Whether a source is an animated GIF file or a single-frame GIF still: inputFormat "GIF".
bool isGifSource(const SourceItem& item);

// The frame of `item` at `timeSeconds` as a surface:
//  - a still: its file decoded at natural size;
//  - a GIF file: the frame the GIF shows at that time (`timing` picks the delay rule);
//  - a video: the frame shown at that time (clamped into the media), at the track's display size;
// then, when `widthPixels` is given, resized to width × max(1, round(width × item height ÷
// max(1, item width))). Fails with "No video frame in this file.", "No frame at this time." and
// the decoders' messages; AbortError "Cancelled" on cancel.
Surface grabFrame(const SourceItem& item, double timeSeconds,
                  std::optional<int> widthPixels = std::nullopt,
                  GifFrameTiming timing = GifFrameTiming::kPlayback,
                  const CancelToken& cancel = CancelToken());

// The visual layers of an item, prepared once for a whole export (images decoded, text laid
// out) and drawn on every output frame. The layers feature provides the implementation.
class FrameOverlays {
 public:
  virtual ~FrameOverlays() = default;
  // Draws the enabled visual layers active at `timeSeconds` on top of `frame` (target size).
  virtual void draw(Surface& frame, double timeSeconds) = 0;
};
// Prepares the overlays of `settings.layers` for frames of `frame` size; returns null when no
// enabled visual layer exists.
using OverlayPreparer = std::function<std::unique_ptr<FrameOverlays>(
    const ItemFacts& item, const ConversionSettings& settings, const TargetFrame& frame)>;

// True when `settings.layers` holds an enabled layer of a visual kind (text, image, subtitles).
bool hasEnabledVisualLayer(const ConversionSettings& settings);

// The output frame of `item` under `settings` at `timeSeconds`: a surface of targetFrame's size
// with the picture fitted ("contain", "cover", "fill"), zoomed by gifZoom for "gif", the colour
// edit applied, the background painted behind (image and GIF formats), then `overlays` (when
// given) drawn on top. Video sources without a background get black margins; stills keep
// transparent ones. Fails with targetFrame's, grabFrame's and the colour edit's messages.
Surface renderOutputFrame(const SourceItem& item, const ConversionSettings& settings,
                          double timeSeconds, FrameOverlays* overlays = nullptr,
                          const CancelToken& cancel = CancelToken());

// The upright size of `item`'s JPEG picture when renderOutputFrame(item, settings, t) without
// overlays is exactly that picture as decodeJpeg gives it: a still whose bytes are a JPEG (read
// from its header, not decoded), drawn at its own size (so no fit, zoom or resize moves a
// pixel), with no colour edit. A JPEG picture is opaque, so neither the background nor cairo's
// premultiplied pixels change it. nullopt otherwise. Fails only as targetFrame does.
std::optional<PictureSize> jpegPictureAsOutputFrame(const SourceItem& item,
                                                    const ConversionSettings& settings);

// The output frames of one item at rising times (an animated GIF, an image sequence): each
// render(t) is renderOutputFrame(item, settings, t, overlays, cancel), with one difference for
// video sources: their frames come from one VideoFrameReader that decodes the video once in
// order, scaled from YUV straight to the size they are drawn at (renderOutputFrame resizes the
// full display-size picture instead, so the two differ only by the resampling filter, and not
// at all when the picture is drawn at its display size or larger). Other
// sources render through renderOutputFrame itself. Same failures as renderOutputFrame. One
// thread at a time; `overlays` (when given) must outlive the sequence.
class OutputFrameSequence {
 public:
  // `plannedTimes`, when given, are the times render will be called with, in order: a video is
  // then decoded and scaled ahead on the reader's thread while the caller works on earlier
  // frames. Other times still render correctly: the reader drops the plan and decodes again
  // from the start.
  OutputFrameSequence(SourceItem item, ConversionSettings settings,
                      FrameOverlays* overlays = nullptr, CancelToken cancel = CancelToken(),
                      std::vector<double> plannedTimes = {});
  ~OutputFrameSequence();
  OutputFrameSequence(const OutputFrameSequence&) = delete;
  OutputFrameSequence& operator=(const OutputFrameSequence&) = delete;

  Surface render(double timeSeconds);
  // render(timeSeconds).toRgba(), skipping the drawing when the video picture is the frame.
  RgbaImage renderRgba(double timeSeconds);

 private:
  bool isVideoSource() const;
  RgbaImage videoPicture(const TargetFrame& target, double timeSeconds);

  SourceItem item_;
  ConversionSettings settings_;
  FrameOverlays* overlays_ = nullptr;
  CancelToken cancel_;
  std::vector<double> plannedTimes_;
  std::unique_ptr<VideoFrameReader> reader_;  // made on the first video frame
};

// The colour edit of `settings` applied to the whole surface in place (nothing for no edit or
// mode "none"). Fails with "Choose a valid six-digit color.", "Color tolerance and feather must
// be 0–100%." or "Choose a supported color edit.".
void applyColorEdit(Surface& surface, const ConversionSettings& settings);

// #rrggbb (either case) → colour; nullopt for any other text.
std::optional<Rgb> parseHexColour(std::string_view text);

}  // namespace zezido::image
