/*
 * Maps each settings enum to a lowercase word and back, and keeps the table of output formats with
 * their MIME types and menu labels. It derives first settings for an item from its facts and the
 * available encoders, and merges partial patches into existing settings. It then validates and
 * computes what encoding needs: the target frame, quality values, bitrates, GIF timing and icon
 * sizes. The same facts also shape the output-format menu. Invalid values are reported through
 * fail with a message for the user; only formatInfo throws std::invalid_argument.
 */
#include "engine/settings/settings.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "engine/common/error.h"
#include "engine/settings/settings_fields.h"

namespace zezido {
namespace {

// ---- words ----------------------------------------------------------------------------------

template <class Enum>
struct Words;

// The count must equal the number of pairs: fewer entries than the count pad the table with
// value-initialized pairs that have an empty word, and more do not compile.
#define ZEZIDO_WORDS(Enum, count, ...)                                                          \
  template <>                                                                                   \
  struct Words<Enum> {                                                                          \
    static constexpr std::array<std::pair<Enum, std::string_view>, count> table{{__VA_ARGS__}}; \
  };

// Each word is unique within its table, so wordOf and parseWord invert each other. FrameFit and
// IconFit share "contain" and "cover" only across separate tables.
ZEZIDO_WORDS(ResizeMode, 4, {ResizeMode::kOriginal, "original"}, {ResizeMode::kWidth, "width"},
             {ResizeMode::kHeight, "height"}, {ResizeMode::kBoth, "both"})
ZEZIDO_WORDS(FrameFit, 3, {FrameFit::kContain, "contain"}, {FrameFit::kCover, "cover"},
             {FrameFit::kFill, "fill"})
ZEZIDO_WORDS(IconFit, 2, {IconFit::kContain, "contain"}, {IconFit::kCover, "cover"})
ZEZIDO_WORDS(VideoBitrateMode, 3, {VideoBitrateMode::kOriginal, "original"},
             {VideoBitrateMode::kQuality, "quality"}, {VideoBitrateMode::kCustom, "custom"})
ZEZIDO_WORDS(AudioPreset, 5, {AudioPreset::kOriginal, "original"}, {AudioPreset::kSmall, "small"},
             {AudioPreset::kBalanced, "balanced"}, {AudioPreset::kHigh, "high"},
             {AudioPreset::kCustom, "custom"})
ZEZIDO_WORDS(GifLoop, 3, {GifLoop::kForever, "forever"}, {GifLoop::kOnce, "once"},
             {GifLoop::kRepeat, "repeat"})
ZEZIDO_WORDS(ImageMode, 2, {ImageMode::kSingle, "single"}, {ImageMode::kSequence, "sequence"})
ZEZIDO_WORDS(FramePosition, 3, {FramePosition::kPreview, "preview"}, {FramePosition::kTime, "time"},
             {FramePosition::kNumber, "number"})
ZEZIDO_WORDS(ColorEditMode, 3, {ColorEditMode::kNone, "none"},
             {ColorEditMode::kTransparent, "transparent"}, {ColorEditMode::kReplace, "replace"})
ZEZIDO_WORDS(ItemKind, 3, {ItemKind::kVideo, "video"}, {ItemKind::kAudio, "audio"},
             {ItemKind::kImage, "image"})
#undef ZEZIDO_WORDS

constexpr std::array<OutputFormatInfo, 12> kFormats{{
    {OutputFormat::kMp4, "mp4", OutputKind::kVideo, "video/mp4", "MP4 video · H.264"},
    {OutputFormat::kWebm, "webm", OutputKind::kVideo, "video/webm", "WebM video"},
    {OutputFormat::kGif, "gif", OutputKind::kAnimation, "image/gif", "Animated GIF · no audio"},
    {OutputFormat::kPng, "png", OutputKind::kStillImage, "image/png", "PNG image"},
    {OutputFormat::kJpg, "jpg", OutputKind::kStillImage, "image/jpeg", "JPEG image"},
    {OutputFormat::kWebp, "webp", OutputKind::kStillImage, "image/webp", "WebP · web optimized"},
    {OutputFormat::kAvif, "avif", OutputKind::kStillImage, "image/avif", "AVIF · web optimized"},
    {OutputFormat::kIco, "ico", OutputKind::kIconBundle, "image/vnd.microsoft.icon",
     "ICO · multi-size icon"},
    {OutputFormat::kMp3, "mp3", OutputKind::kAudio, "audio/mpeg", "MP3 audio"},
    {OutputFormat::kWav, "wav", OutputKind::kAudio, "audio/wav", "WAV · audio only"},
    {OutputFormat::kM4a, "m4a", OutputKind::kAudio, "audio/mp4", "M4A audio · AAC"},
    {OutputFormat::kOgg, "ogg", OutputKind::kAudio, "audio/ogg", "Ogg audio · Opus"},
}};

// A linear search of the enum's table. A value missing from the table, such as an out-of-range
// cast, gives an empty view, which targetFrame uses to reject an unknown fit.
template <class Enum>
std::string_view lookupWord(Enum value) {
  for (const auto& [candidate, word] : Words<Enum>::table) {
    if (candidate == value) return word;
  }
  return {};
}

// The match is exact and case-sensitive: "Width" does not parse as ResizeMode::kWidth.
template <class Enum>
std::optional<Enum> lookupValue(std::string_view word) {
  for (const auto& [candidate, candidateWord] : Words<Enum>::table) {
    if (candidateWord == word) return candidate;
  }
  return std::nullopt;
}

std::string lowerCase(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char keeps bytes above 127 from reaching tolower as negative values.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string upperCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// ---- numbers --------------------------------------------------------------------------------

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Half up: x.5 goes to the next integer. floor(x + 0.5) is wrong for the largest double below
// 0.5, so compare the fraction instead. NaN and infinities pass through.
double roundHalfUp(double value) {
  const double whole = std::floor(value);
  // For negative values the fraction is still measured upward from the floor: -2.5 has floor -3
  // and fraction 0.5, so it rounds to -2. For NaN and infinities the difference is NaN, so the
  // comparison fails and the floor, equal to the input, is returned.
  return value - whole >= 0.5 ? whole + 1 : whole;
}

// Infinities fail the isfinite test, so only finite integral values such as 3.0 pass; 2.5 and NaN
// do not.
bool isWholeNumber(double value) { return std::isfinite(value) && value == std::floor(value); }

bool isEvenFormat(const std::optional<OutputFormat>& format) {
  // An unset format counts as not even.
  return format == OutputFormat::kMp4 || format == OutputFormat::kWebm;
}

// The side rounding of target frames and aspect-locked edits: even sides of at least 2 for video
// containers, whole sides of at least 1 otherwise. NaN stays NaN, so a missing size still fails
// the dimension check later instead of turning into a small valid frame.
double roundSide(double value, bool even) {
  if (std::isnan(value)) return value;
  // Values are halved, rounded and doubled: 361 gives 180.5, then 181, then 362. Anything that
  // rounds below 2, including 0 or a negative value, becomes 2.
  if (even) return std::max(2.0, roundHalfUp(value / 2) * 2);
  return std::max(1.0, roundHalfUp(value));
}

// Math.min semantics: NaN wins.
double minOrNaN(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return kNaN;
  return std::min(a, b);
}

// 641 becomes 640. Negative values move away from zero: -3 becomes -4.
int evenFloor(double value) { return static_cast<int>(std::floor(value / 2) * 2); }

// Every size iconSizeList accepts; a requested size outside this set fails.
constexpr std::array<int, 7> kIconSizes{16, 24, 32, 48, 64, 128, 256};
constexpr std::array<int, 4> kDefaultIconSizes{16, 32, 48, 256};

// These bounds are in bits per second; the user message for custom video bitrates states them in
// kb/s.
constexpr std::int64_t kMinVideoBitrate = 40'000;
constexpr std::int64_t kMaxVideoBitrate = 20'000'000;
constexpr std::int64_t kMinAudioBitrate = 16'000;
constexpr std::int64_t kMaxAudioBitrate = 320'000;
constexpr std::int64_t kDefaultAudioBitrate = 128'000;

}  // namespace

// ---- words ----------------------------------------------------------------------------------

std::string_view wordOf(OutputFormat value) {
  // Output formats take their words from kFormats rather than a Words table, so the format word
  // and the menu metadata come from one place.
  for (const auto& info : kFormats) {
    if (info.format == value) return info.word;
  }
  return {};
}
std::string_view wordOf(ResizeMode value) { return lookupWord(value); }
std::string_view wordOf(FrameFit value) { return lookupWord(value); }
std::string_view wordOf(IconFit value) { return lookupWord(value); }
std::string_view wordOf(VideoBitrateMode value) { return lookupWord(value); }
std::string_view wordOf(AudioPreset value) { return lookupWord(value); }
std::string_view wordOf(GifLoop value) { return lookupWord(value); }
std::string_view wordOf(ImageMode value) { return lookupWord(value); }
std::string_view wordOf(FramePosition value) { return lookupWord(value); }
std::string_view wordOf(ColorEditMode value) { return lookupWord(value); }
std::string_view wordOf(ItemKind value) { return lookupWord(value); }

// Like the other parsers, this is case-sensitive: "MP4" does not parse; callers lowercase first
// where needed.
template <>
std::optional<OutputFormat> parseWord<OutputFormat>(std::string_view word) {
  for (const auto& info : kFormats) {
    if (info.word == word) return info.format;
  }
  return std::nullopt;
}
template <>
std::optional<ResizeMode> parseWord<ResizeMode>(std::string_view word) {
  return lookupValue<ResizeMode>(word);
}
template <>
std::optional<FrameFit> parseWord<FrameFit>(std::string_view word) {
  return lookupValue<FrameFit>(word);
}
template <>
std::optional<IconFit> parseWord<IconFit>(std::string_view word) {
  return lookupValue<IconFit>(word);
}
template <>
std::optional<VideoBitrateMode> parseWord<VideoBitrateMode>(std::string_view word) {
  return lookupValue<VideoBitrateMode>(word);
}
template <>
std::optional<AudioPreset> parseWord<AudioPreset>(std::string_view word) {
  return lookupValue<AudioPreset>(word);
}
template <>
std::optional<GifLoop> parseWord<GifLoop>(std::string_view word) {
  return lookupValue<GifLoop>(word);
}
template <>
std::optional<ImageMode> parseWord<ImageMode>(std::string_view word) {
  return lookupValue<ImageMode>(word);
}
template <>
std::optional<FramePosition> parseWord<FramePosition>(std::string_view word) {
  return lookupValue<FramePosition>(word);
}
template <>
std::optional<ColorEditMode> parseWord<ColorEditMode>(std::string_view word) {
  return lookupValue<ColorEditMode>(word);
}
template <>
std::optional<ItemKind> parseWord<ItemKind>(std::string_view word) {
  return lookupValue<ItemKind>(word);
}

std::string_view fieldName(SettingsField field) {
  std::string_view name;
  // Every field is visited, so when a field appears more than once the last key wins. A field with
  // no entry leaves the name empty.
  settings_detail::visitSettingsFields([&](SettingsField candidate, std::string_view key, auto) {
    if (candidate == field) name = key;
  });
  return name;
}

// ---- formats --------------------------------------------------------------------------------

std::span<const OutputFormatInfo> outputFormats() { return kFormats; }

const OutputFormatInfo& formatInfo(OutputFormat format) {
  for (const auto& info : kFormats) {
    if (info.format == format) return info;
  }
  // A value outside kFormats is a programming error, so this throws std::invalid_argument instead
  // of a user-facing EngineError.
  throw std::invalid_argument("formatInfo: not an output format");
}

bool isImageFormat(OutputFormat format) {
  return format == OutputFormat::kPng || format == OutputFormat::kJpg ||
         format == OutputFormat::kWebp || format == OutputFormat::kAvif ||
         format == OutputFormat::kIco;
}
bool isJoinVideo(OutputFormat format) {
  return format == OutputFormat::kMp4 || format == OutputFormat::kWebm;
}
bool isJoinVisual(OutputFormat format) {
  return isJoinVideo(format) || format == OutputFormat::kGif;
}
bool isJoinAudio(OutputFormat format) {
  return format == OutputFormat::kWav || format == OutputFormat::kMp3 ||
         format == OutputFormat::kM4a || format == OutputFormat::kOgg;
}
bool isAudioOnlyContainer(OutputFormat format) {
  // MP3 is audio only but not in this set.
  return format == OutputFormat::kWav || format == OutputFormat::kM4a ||
         format == OutputFormat::kOgg;
}

// ---- defaults -------------------------------------------------------------------------------

ConversionSettings defaultSettings(double durationSeconds, std::optional<int> sourceWidth) {
  // The dereference is reached only when value_or returned non-zero, which means the optional
  // holds a value. A missing or zero width becomes 640.
  const int width = sourceWidth.value_or(0) == 0 ? 640 : *sourceWidth;
  ConversionSettings settings;
  settings.format = OutputFormat::kWebm;
  settings.start = 0;
  settings.end = durationSeconds;
  // Width is capped at 1080, floored to even and kept at least 2: 1921 gives 1080, 641 gives 640
  // and 1 gives 2.
  settings.width = std::max(2, evenFloor(std::min(width, 1080)));
  settings.resizeMode = ResizeMode::kOriginal;
  settings.fit = FrameFit::kContain;
  settings.quality = 75;
  settings.gifFps = 10;
  settings.gifColors = 256;
  settings.gifLoop = GifLoop::kForever;
  settings.gifRepeat = 1;
  settings.gifDither = true;
  settings.mute = false;
  return settings;
}

InitialSettings initialSettings(const ItemFacts& item, const EncodeCapabilities& capabilities) {
  const std::string inputFormat = item.inputFormat.value_or("");
  // The lowercased form is used to match containers, while the raw inputFormat is used for the GIF
  // test and in the notice text.
  const std::string container = lowerCase(inputFormat);
  InitialSettings result;
  ConversionSettings& settings = result.settings;

  if (item.kind == ItemKind::kImage) {
    settings = defaultSettings(0, item.width);
    // Images keep WebP or AVIF when their source is one of these; anything else starts as PNG.
    settings.format = container == "webp"   ? OutputFormat::kWebp
                      : container == "avif" ? OutputFormat::kAvif
                                            : OutputFormat::kPng;
    return result;
  }
  if (item.kind == ItemKind::kAudio) {
    // Audio items have no picture width, so 640 is passed as the width.
    settings = defaultSettings(item.durationSeconds, 640);
    settings.format = OutputFormat::kWav;
    return result;
  }
  // The test is case-sensitive on the raw format, so only "GIF" exactly takes this branch.
  if (inputFormat == "GIF") {  // an animated GIF
    settings = defaultSettings(item.durationSeconds, item.width);
    settings.format = OutputFormat::kGif;
    settings.resizeMode = ResizeMode::kWidth;
    settings.mute = true;
    double limit = std::min(640.0, static_cast<double>(item.width));
    // Width is also limited so that the height stays within 960 at the source ratio. For example,
    // 400 × 1000 gives min(400, 384) = 384. The height check avoids dividing by zero.
    if (item.height > 0) limit = std::min(limit, 960.0 * item.width / item.height);
    // The result is floored but not made even, since GIF has no even-side rule.
    settings.width = std::max(2.0, std::floor(limit));
    return result;
  }

  settings = defaultSettings(item.durationSeconds, item.width);
  // An item without audio needs only the video encoder; with audio it also needs the matching
  // audio encoder.
  const bool mp4Encodes = capabilities.h264 && (!item.audio || capabilities.aac);
  const bool webmEncodes = capabilities.vp9 && (!item.audio || capabilities.opus);
  if (container == "mp4" && mp4Encodes) {
    settings.format = OutputFormat::kMp4;
  } else if (container == "webm" && webmEncodes) {
    settings.format = OutputFormat::kWebm;
  } else if (mp4Encodes || webmEncodes) {
    // MP4 wins when both are possible. A MOV source with H.264 and AAC available gives a notice
    // naming MOV, followed by "MP4 was selected instead."
    settings.format = mp4Encodes ? OutputFormat::kMp4 : OutputFormat::kWebm;
    result.formatNotice = "Original " + inputFormat + " output is unavailable here; " +
                          upperCase(wordOf(*settings.format)) + " was selected instead.";
  } else {
    // With no usable video encoder, WebM is still set as a placeholder, and the notice points the
    // user to other outputs.
    settings.format = OutputFormat::kWebm;
    result.formatNotice =
        "No compatible video encoder is available here. Try an image, GIF, or supported audio "
        "output.";
  }
  return result;
}

// ---- patches --------------------------------------------------------------------------------

ConversionSettings settingsAfterPatch(const ItemFacts& item, const ConversionSettings& current,
                                      const SettingsPatch& patch,
                                      std::optional<TargetFrame> currentFrame) {
  const ConversionSettings& set = patch.values;
  ConversionSettings merged = current;
  // For each field the clears run first, then any value set in the patch. So a field both cleared
  // and set in one patch ends up with the set value.
  settings_detail::visitSettingsFields([&](SettingsField field, std::string_view, auto member) {
    for (SettingsField cleared : patch.cleared) {
      if (cleared == field) (merged.*member).reset();
    }
    if ((set.*member).has_value()) merged.*member = set.*member;
  });

  // Locking (or switching a locked record to "both") remembers the ratio of the frame the user
  // sees now, or of the sides given in the same patch.
  if (set.aspectLocked == true ||
      (set.resizeMode == ResizeMode::kBoth && merged.aspectLocked == true)) {
    // The frame comes from the caller when given. Otherwise it is computed from the settings
    // before the patch, falling back to their raw width and height, or 0, when that computation
    // fails validation.
    double frameWidth = 0;
    double frameHeight = 0;
    if (currentFrame) {
      frameWidth = currentFrame->width;
      frameHeight = currentFrame->height;
    } else {
      try {
        const TargetFrame frame = targetFrame(item, current);
        frameWidth = frame.width;
        frameHeight = frame.height;
      } catch (const EngineError&) {
        frameWidth = current.width.value_or(0);
        frameHeight = current.height.value_or(0);
      }
    }
    // Sides in the patch take precedence over the frame. A 1280 × 720 frame gives about 1.778,
    // while a missing frame with no sides gives 0/0.
    const double ratio = set.width.value_or(frameWidth) / set.height.value_or(frameHeight);
    // A ratio that is not a positive finite number (no frame yet) cannot be remembered, and is
    // not representable in JSON; the lock then follows the source's own ratio.
    if (std::isfinite(ratio) && ratio > 0) {
      merged.aspectRatio = ratio;
    } else {
      merged.aspectRatio.reset();
    }
  }

  if (merged.aspectLocked == true && merged.resizeMode == ResizeMode::kBoth &&
      set.width.has_value() != set.height.has_value()) {
    // Without a remembered ratio, the source ratio is used. std::max(1, …) keeps a zero height
    // from dividing by zero.
    const double ratio =
        merged.aspectRatio.value_or(static_cast<double>(item.width) / std::max(1, item.height));
    if (std::isfinite(ratio) && ratio > 0) {
      const bool even = isEvenFormat(merged.format);
      // Only positive sides are used. For example, MP4 with ratio 16/9 and width 1001 gives
      // 563.06, which halves to 281.53, rounds to 282 and becomes a height of 564; a non-even
      // format gives 563.
      if (set.width && *set.width > 0) merged.height = roundSide(*set.width / ratio, even);
      if (set.height && *set.height > 0) merged.width = roundSide(*set.height * ratio, even);
    }
  }

  // This is applied only when the patch itself sets ICO, not when ICO was already the format.
  if (set.format == OutputFormat::kIco) merged.imageMode = ImageMode::kSingle;

  if (set.format == OutputFormat::kGif) {
    const double width = merged.width.value_or(640);
    // An unset or NaN width becomes 640, and a larger width is capped at 640.
    merged.width = std::isnan(width) ? 640 : std::min(640.0, width);
    merged.resizeMode = ResizeMode::kWidth;
    merged.mute = true;
  }

  if ((set.format == OutputFormat::kMp4 || set.format == OutputFormat::kWebm) &&
      merged.resizeMode == ResizeMode::kOriginal && (item.width % 2 != 0 || item.height % 2 != 0)) {
    merged.resizeMode = ResizeMode::kWidth;
    // Only the width is set here; targetFrame later derives an even height. For example, 640 × 361
    // keeps width 640 and gets height 362.
    merged.width = std::max(2, evenFloor(item.width));
  }
  return merged;
}

// ---- computations ---------------------------------------------------------------------------

double validatedQuality(const ConversionSettings& settings) {
  const double quality = settings.quality.value_or(75);
  // An unset quality counts as 75. NaN and infinities fail the finite test.
  if (!std::isfinite(quality) || quality < 1 || quality > 100) {
    fail("Quality must be between 1 and 100.");
  }
  return quality;
}

TargetFrame targetFrame(const ItemFacts& item, const ConversionSettings& settings) {
  const std::optional<OutputFormat>& format = settings.format;
  if (format == OutputFormat::kIco) {
    // iconSizeList sorts in ascending order, so back() is the largest chosen icon size. An invalid
    // list fails there first.
    const int side = iconSizeList(settings).back();
    const FrameFit fit =
        settings.iconFit == IconFit::kCover ? FrameFit::kCover : FrameFit::kContain;
    return {side, side, fit};
  }

  const bool even = isEvenFormat(format);
  const double sourceWidth = item.width;
  const double sourceHeight = item.height;
  // An unset mode behaves like width mode.
  const ResizeMode mode = settings.resizeMode.value_or(ResizeMode::kWidth);
  // A missing width stays NaN, so the side check below fails instead of inventing a size.
  double width = settings.width.value_or(kNaN);
  double height = settings.height
                      ? *settings.height
                      : roundSide(width * sourceHeight / std::max(1.0, sourceWidth), even);
  bool knownMode = true;
  const bool preventUpscale = settings.preventUpscale == true;
  switch (mode) {
    case ResizeMode::kOriginal:
      // Source sides are taken as they are, without rounding. For MP4 or WebM an odd source side
      // therefore fails the even check below.
      width = sourceWidth;
      height = sourceHeight;
      break;
    case ResizeMode::kWidth:
      if (preventUpscale) width = minOrNaN(width, sourceWidth);
      // Height follows the width at the source ratio. For example, 1920 × 1080 with width 1000
      // gives 562.5, which halves to 281.25, rounds to 281 and becomes 562 for video formats.
      // Upscaling is capped only in width and height modes.
      height = roundSide(width * sourceHeight / std::max(1.0, sourceWidth), even);
      break;
    case ResizeMode::kHeight:
      if (preventUpscale) height = minOrNaN(height, sourceHeight);
      width = roundSide(height * sourceWidth / std::max(1.0, sourceHeight), even);
      break;
    case ResizeMode::kBoth:
      break;
    default:
      knownMode = false;
  }

  const bool largeStill = item.kind == ItemKind::kImage &&
                          (format == OutputFormat::kPng || format == OutputFormat::kJpg);
  // The larger limits apply only to image items written as PNG or JPEG.
  const double sideLimit = largeStill ? 16'384 : 7'680;
  const double pixelLimit = largeStill ? 64'000'000 : 24'000'000;
  const auto validSide = [&](double side) {
    return isWholeNumber(side) && side >= 1 && side <= sideLimit;
  };
  // Each side must be a whole number from 1 to the limit, and the area must also fit. For example,
  // 7680 × 4320 passes the side test but has 33,177,600 pixels, which exceeds 24 million.
  if (!knownMode || !validSide(width) || !validSide(height) || width * height > pixelLimit) {
    fail(largeStill ? "JPEG and PNG output supports up to 16,384px per side and 64 megapixels. "
                      "Choose a smaller output size."
                    : "Use valid dimensions up to 7680px and 24 megapixels.");
  }
  // This check is reached, for example, in both mode with odd sides or in original mode with an
  // odd source.
  if (even && (std::fmod(width, 2) != 0 || std::fmod(height, 2) != 0)) {
    fail("Video dimensions must be even numbers.");
  }
  const FrameFit fit = settings.fit.value_or(FrameFit::kContain);
  // A fit value outside the FrameFit table has no word and is rejected.
  if (wordOf(fit).empty()) fail("Choose fit, crop or stretch.");
  // Only both mode can distort the aspect ratio, so fit applies there and the other modes report
  // contain.
  return {static_cast<int>(width), static_cast<int>(height),
          mode == ResizeMode::kBoth ? fit : FrameFit::kContain};
}

double encoderQuality(const ConversionSettings& settings) {
  const double quality = validatedQuality(settings);
  if (settings.format == OutputFormat::kWebp || settings.format == OutputFormat::kAvif) {
    // WebP and AVIF map quality linearly, so 75 gives 0.75.
    return quality / 100;
  }
  // Other formats map 1–100 onto 0.208–1.0, so 75 gives 0.8.
  return 0.2 + quality * 0.008;
}

int codecQualityPercent(const ConversionSettings& settings) {
  // Quality 75 gives 80 for JPEG but 75 for WebP.
  return static_cast<int>(roundHalfUp(encoderQuality(settings) * 100));
}

std::int64_t videoBitrateFor(const ItemFacts& item, const ConversionSettings& settings) {
  const VideoBitrateMode mode = settings.videoBitrateMode.value_or(VideoBitrateMode::kOriginal);
  if (mode == VideoBitrateMode::kCustom) {
    const double bitrate = settings.videoBitrate.value_or(kNaN);
    // A custom bitrate must be a whole number of bits per second within the bounds; an unset one
    // is NaN and fails.
    if (!isWholeNumber(bitrate) || bitrate < kMinVideoBitrate || bitrate > kMaxVideoBitrate) {
      fail("Video bitrate must be between 40 and 20000 kb/s.");
    }
    return static_cast<std::int64_t>(bitrate);
  }
  // An unset mode counts as original. The source bitrate is reused only when it lies within the
  // bounds; otherwise the estimate below is used.
  if (mode != VideoBitrateMode::kQuality && item.videoBitrate &&
      *item.videoBitrate >= kMinVideoBitrate && *item.videoBitrate <= kMaxVideoBitrate) {
    return *item.videoBitrate;
  }
  const TargetFrame frame = targetFrame(item, settings);
  const double q = validatedQuality(settings) / 100;
  // The estimate is pixels × 30 × (0.015 + 0.22q²). For example, 640 × 360 at quality 75 gives
  // 230,400 × 30 × 0.13875 = 959,040 bits/s.
  const double bitrate =
      roundHalfUp(static_cast<double>(frame.width) * frame.height * 30 * (0.015 + 0.22 * q * q));
  return std::clamp(static_cast<std::int64_t>(bitrate), kMinVideoBitrate, kMaxVideoBitrate);
}

std::int64_t audioBitrateFor(const ItemFacts& item, const ConversionSettings& settings) {
  // An explicit audio bitrate is returned as is; only the source bitrate goes through the range
  // test.
  if (settings.audioBitrate) return *settings.audioBitrate;
  if (item.audioBitrate && *item.audioBitrate >= kMinAudioBitrate &&
      *item.audioBitrate <= kMaxAudioBitrate) {
    return *item.audioBitrate;
  }
  return kDefaultAudioBitrate;
}

int gifFrameRate(const ConversionSettings& settings) {
  // An unset rate counts as 10 frames per second.
  const double fps = settings.gifFps.value_or(10);
  if (!isWholeNumber(fps) || fps < 1 || fps > 30) {
    fail("GIF frame rate must be an integer from 1 to 30.");
  }
  return static_cast<int>(fps);
}

std::optional<int> gifLoopCount(const ConversionSettings& settings) {
  // Forever gives 0, once gives no count, and repeat gives 1–100. An invalid repeat, or a value
  // outside the enum, leaves the switch and fails.
  switch (settings.gifLoop.value_or(GifLoop::kForever)) {
    case GifLoop::kForever:
      return 0;
    case GifLoop::kOnce:
      return std::nullopt;
    case GifLoop::kRepeat: {
      const double repeat = settings.gifRepeat.value_or(1);
      if (isWholeNumber(repeat) && repeat >= 1 && repeat <= 100) return static_cast<int>(repeat);
      break;
    }
  }
  fail("GIF repeat count must be 1–100.");
}

std::vector<int> iconSizeList(const ConversionSettings& settings) {
  // Without a list, the default four sizes are used. The list is sorted and duplicates are
  // removed, so {256, 16, 16} becomes {16, 256}. An explicit empty list fails.
  std::vector<int> sizes = settings.iconSizes.value_or(
      std::vector<int>(kDefaultIconSizes.begin(), kDefaultIconSizes.end()));
  std::sort(sizes.begin(), sizes.end());
  sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
  const bool allKnown = std::all_of(sizes.begin(), sizes.end(), [](int size) {
    return std::find(kIconSizes.begin(), kIconSizes.end(), size) != kIconSizes.end();
  });
  if (sizes.empty() || !allKnown) fail("Choose icon sizes from 16–256 pixels.");
  return sizes;
}

// ---- format catalogue -----------------------------------------------------------------------

CatalogueItem catalogueItem(const ItemFacts& item, const ConversionSettings& settings) {
  // An unknown input format becomes an empty string, which never counts as "(Original)" in the
  // menu.
  return {item.kind, item.width, item.audio, item.inputFormat.value_or(""), settings.format};
}

FormatCatalogue formatCatalogue(std::span<const CatalogueItem> items, MenuScope scope,
                                const EncodeCapabilities& capabilities) {
  FormatCatalogue catalogue;
  // No items gives a catalogue with no groups.
  if (items.empty()) return catalogue;
  const auto all = [&](auto predicate) {
    return std::all_of(items.begin(), items.end(), predicate);
  };
  const bool allPicture = all([](const CatalogueItem& item) { return item.width > 0; });
  const bool allAudio = all([](const CatalogueItem& item) { return item.audio; });
  const bool allStill =
      all([](const CatalogueItem& item) { return item.kind == ItemKind::kImage; });
  const bool anyStill = std::any_of(items.begin(), items.end(), [](const CatalogueItem& item) {
    return item.kind == ItemKind::kImage;
  });
  const bool oneFormat =
      all([&](const CatalogueItem& item) { return item.format == items[0].format; });
  // A slideshow needs the selection scope and at least two items, all of them images.
  const bool slideshow = scope == MenuScope::kSelection && items.size() >= 2 && allStill;

  // Each file needs its own format when the items currently differ in format, or when they are
  // neither all visual nor all with audio.
  catalogue.perFileFormats = !oneFormat || (!allPicture && !allAudio);

  const auto choice = [](OutputFormat format) {
    return FormatChoice{format, std::string(formatInfo(format).menuLabel)};
  };
  if (allPicture || slideshow) {
    FormatGroup video{"Video", {}};
    // MP4 and WebM are listed whatever the encoder capabilities. The "(Original)" suffix needs
    // every item's lowercased input format to equal the word, for example all sources "MP4".
    for (OutputFormat format : {OutputFormat::kMp4, OutputFormat::kWebm}) {
      FormatChoice entry = choice(format);
      const bool original = all(
          [&](const CatalogueItem& item) { return lowerCase(item.inputFormat) == wordOf(format); });
      if (original) entry.label += " (Original)";
      video.choices.push_back(std::move(entry));
    }
    // GIF is offered for slideshows, or when no item is a still image.
    if (slideshow || !anyStill) video.choices.push_back(choice(OutputFormat::kGif));
    catalogue.groups.push_back(std::move(video));
  }
  if (allPicture) {
    FormatGroup image{"Image", {}};
    for (OutputFormat format : {OutputFormat::kPng, OutputFormat::kJpg, OutputFormat::kWebp,
                                OutputFormat::kAvif, OutputFormat::kIco}) {
      image.choices.push_back(choice(format));
    }
    catalogue.groups.push_back(std::move(image));
  }
  if (allAudio) {
    // MP3 and WAV are always offered, M4A only with AAC and Ogg only with Opus.
    FormatGroup audio{"Audio", {choice(OutputFormat::kMp3), choice(OutputFormat::kWav)}};
    if (capabilities.aac) audio.choices.push_back(choice(OutputFormat::kM4a));
    if (capabilities.opus) audio.choices.push_back(choice(OutputFormat::kOgg));
    catalogue.groups.push_back(std::move(audio));
  }
  return catalogue;
}

}  // namespace zezido
