#pragma once
// Several items made into one output, and one still or GIF made into a video clip.
//
// joinMedia plays the items one after another, each with its own trim, mute, settings and
// layers, plus shared layers on the joined timeline, and writes one video ("mp4", "webm"), one
// animated GIF, or one audio file ("wav", "m4a", "ogg", "mp3"). encodeVisualClip is the same
// routine for a single still or animated GIF. combineImages is the slideshow of 2 to 30 stills,
// each shown for its own duration, as MP4, WebM or GIF. joinedSizeEstimate gives the size of a
// joined output before anything is encoded.
//
// Thread rules: every function runs on the calling thread (a job thread) and keeps no state
// between calls; the video codecs and the scaler use the thread budget. The cancel token may
// fire from any thread: it is checked before every item, every frame and every slide (a fired
// signal fails with its cancellation error; the slideshow's is AbortError "Aborted").
// Items are processed strictly one after another; an item's sound is mixed whole before its
// frames are drawn.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/common/cancel.h"
#include "engine/export/export_types.h"
#include "engine/layers/layer.h"
#include "engine/settings/settings.h"

namespace zezido::join {

// Limits of joined outputs.
inline constexpr int kMaxJoinItems = 30;
inline constexpr double kMaxJoinVideoSeconds = 60;
inline constexpr double kMaxJoinAudioSeconds = 120;
inline constexpr double kMaxJoinGifSeconds = 15;
inline constexpr std::int64_t kMaxJoinFramePixels = 2'097'152;
inline constexpr int kDefaultMaxSide = 1920;
inline constexpr std::int64_t kDefaultMaxBytes = 104'857'600;
inline constexpr double kDefaultStillSeconds = 1;
inline constexpr double kMinStillSeconds = 0.1;
inline constexpr double kMaxStillSeconds = 10;

// One item of a join or slideshow: the source as a converter reads it, and its settings.
struct JoinItem {
  ExportItem item;
  ConversionSettings settings;
};

enum class JoinKind { kVideo = 1, kAudio };

// "video": 2 to 30 items, every one a video, audio or still, at least one video or still;
// "audio": 2 to 30 items, all audio; nothing otherwise.
std::optional<JoinKind> selectionJoinKind(std::span<const ItemFacts> items);
std::optional<JoinKind> selectionJoinKind(std::span<const JoinItem> items);

// True when the item has audio and is not muted, or has an enabled audio layer.
bool joinedAudio(const ItemFacts& item, const ConversionSettings& settings);

// The default frame of a join for an item of W × H: scale a = min(1, L1 ÷ W, L2 ÷ H,
// √(2,097,152 ÷ (W × H))) with L1 = 640, L2 = 960 for GIF and both `maxSide` otherwise; each
// side max(2, floor(side × a ÷ step) × step), step 1 for GIF and 2 otherwise; fit "contain".
TargetFrame joinFrameSize(const ItemFacts& item, bool gif, int maxSide = kDefaultMaxSide);
// Fails with "Choose GIF dimensions up to 640 × 960 pixels." (GIF: a side below 2, wider than
// 640 or higher than 960) or "Choose even video dimensions up to ${maxSide}px and 2
// megapixels." (a side below 2, odd or above maxSide, or more than 2,097,152 pixels).
void joinFrameCheck(const TargetFrame& frame, bool gif, int maxSide = kDefaultMaxSide);

// bits/s: min(3,000,000, max(40,000, width × height × 4)).
std::int64_t joinBitrate(int width, int height);

// What joinedSizeEstimate reads of a joined output record.
struct JoinedOutputRecord {
  OutputFormat format = OutputFormat::kMp4;
  int width = 0;
  int height = 0;
  double duration = 0;  // seconds
  bool audio = false;   // the output carries sound
  ConversionSettings settings;  // gifFps for "gif"
};
// Bytes. "gif": round(W × H × ceil(duration × gifFrameRate) × 0.32) + 1024; otherwise
// round((v + a) × duration ÷ 8) + (44 for "wav", else 1024) with v = joinBitrate for "mp4" and
// "webm" (else 0) and a = 1,536,000 for "wav", 128,000 for other formats (0 without audio).
std::int64_t joinedSizeEstimate(const JoinedOutputRecord& record);

struct JoinWindow {
  double start = 0;
  double end = 0;
};

struct JoinOptions {
  std::optional<TargetFrame> frame;     // default: joinFrameSize of the first video, else still
  std::optional<JoinWindow> window;     // the exported part of the joined timeline; default all
  std::vector<layers::Layer> layers;    // shared layers, timed on the joined timeline
  double layerOrigin = 0;               // joined time of the shared layers' time 0
  std::optional<ConversionSettings> gif;  // gifFps, gifColors, gifDither, gifLoop, gifRepeat
  std::optional<double> fps;            // video frame rate, an integer 1-30; default 30
  std::optional<std::int64_t> bitrate;  // video bits/s; default joinBitrate of the frame
  std::optional<std::string> background;  // #rrggbb behind pictures; default black
  bool transparent = false;             // GIF with transparency
  bool reference = false;  // the comparison rendition: twice the bitrate, always an audio track
  bool single = false;     // one item made into a visual clip
  int threads = 0;         // codec and scaler threads; 0: one per core
};

// The joined output (algorithm in join.cpp). Fails with the join's messages (limits, trims,
// frame, tracks, encoders, output checks), the converters' messages and the signal's
// cancellation error.
ConversionOutput joinMedia(std::span<const JoinItem> items, OutputFormat format,
                           const ExportProgress& onProgress = {},
                           const CancelToken& signal = CancelToken(),
                           std::int64_t maxBytes = kDefaultMaxBytes, int maxSide = kDefaultMaxSide,
                           double defaultStillSeconds = kDefaultStillSeconds,
                           const JoinOptions& options = {});

// A still or an animated GIF as an "mp4" or "webm" clip (else "Choose MP4 or WebM output."):
// joinMedia of the one item with `single`, the item's target frame and its output background's
// colour (black without one). A still lasts its sequenceSeconds (1 s by default).
ConversionOutput encodeVisualClip(const ExportItem& item, const ConversionSettings& settings,
                                  const ExportProgress& onProgress = {},
                                  const CancelToken& signal = CancelToken(), int threads = 0);

struct SlideshowOptions {
  OutputFormat format = OutputFormat::kGif;  // "mp4", "webm" or "gif"
  double width = 0;
  double height = 0;
  double fps = 10;
  double quality = 75;
  FrameFit fit = FrameFit::kContain;
  std::string background = "#ffffff";  // #rrggbb
  bool transparent = false;
  std::optional<int> colors;     // GIF colours; 256 when absent
  std::optional<bool> dither;    // true when absent
  std::optional<double> repeat;  // GIF repeat count 1-100
  bool loop = true;              // GIF loops forever when no repeat is given
  double seconds = 1;            // a still's duration without its own sequenceSeconds
  int threads = 0;
};

// The slideshow of 2 to 30 stills; the output carries its total duration. Fails with "Choose
// 2–30 still images.", "Use 0.1–10 seconds per image, up to 60 seconds total.", "Choose
// dimensions up to 1920px and 2 megapixels.", "Choose valid slideshow settings.", "Image
// slideshows do not currently include audio layers.", "GIF slideshows are limited to 640 × 960
// pixels.", "GIF repeat count must be 1–100.", "Video dimensions must be even numbers.", "This
// browser cannot encode the selected video format.", "Combined output exceeds the 100 MB
// limit.", "Combined video did not pass independent output checks.", the renderers' messages,
// and AbortError "Aborted".
ConversionOutput combineImages(std::span<const JoinItem> items, const SlideshowOptions& options,
                               const ExportProgress& onProgress = {},
                               const CancelToken& signal = CancelToken());

}  // namespace zezido::join
