#pragma once
// The conversion settings model: what one item's output will be, how a change ("patch") is merged
// into it, the catalogue of output formats, and the small computations every converter shares
// (validated quality, target frame, encoder quality, bitrates, GIF rate and loop, icon sizes).
//
// Converters only read settings. The settings panels, presets and the assistant change them only
// through patches merged with settingsAfterPatch. Every function here is pure: no I/O, no shared
// state, thread-safe. Validations throw zezido::EngineError (kind "Error") whose message is the
// exact user-facing text.
//
// Units: times in seconds (double), sizes in pixels, bitrates in bits per second, quality 1-100.
// "Round" always means round half up (x.5 goes to the next integer).
//
// JSON. Every record here has a JSON form with the field names below (lower camel case) and the
// closed word sets as their lower-case words ("mp4", "contain", "forever", ...):
// - A settings record writes an absent field as a missing key and a present one as key + value;
//   reading gives back exactly the same record. Reading treats a null value as absent.
// - A patch (SettingsPatch) is a settings object in which null means "make this field absent"
//   and a missing key means "leave it as it is".
// - Unknown keys, wrong value types and words outside a closed set are refused with an
//   EngineError naming the field: the page and the workspace are built together with this model,
//   so a key we do not know is a fault to surface, not data to carry along.
// - Whole numbers are written as JSON integers, other numbers as JSON reals.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zezido {

// ---------------------------------------------------------------------------------------------
// Closed word sets. Value 0 is never a valid value; a value-initialised enum fails the
// validations that check the word (targetFrame, gifLoopCount, ...).

// The twelve output formats, in the order of the format table.
enum class OutputFormat {
  kMp4 = 1,  // "mp4": MP4, H.264 + AAC
  kWebm,     // "webm": WebM, VP9 + Opus
  kGif,      // "gif": GIF89a, no sound
  kPng,      // "png"
  kJpg,      // "jpg"
  kWebp,     // "webp": libwebp
  kAvif,     // "avif": libavif with libaom
  kIco,      // "ico": ICO holding PNG images
  kMp3,      // "mp3": LAME, constant bitrate
  kWav,      // "wav": signed 16-bit little-endian PCM
  kM4a,      // "m4a": MP4 container, AAC
  kOgg,      // "ogg": Ogg, Opus
};

enum class ResizeMode { kOriginal = 1, kWidth, kHeight, kBoth };  // "original" ... "both"
enum class FrameFit { kContain = 1, kCover, kFill };              // "contain", "cover", "fill"
enum class IconFit { kContain = 1, kCover };                      // "contain", "cover"
// "original", "quality", "custom"
enum class VideoBitrateMode { kOriginal = 1, kQuality, kCustom };
enum class AudioPreset { kOriginal = 1, kSmall, kBalanced, kHigh, kCustom };
enum class GifLoop { kForever = 1, kOnce, kRepeat };             // "forever", "once", "repeat"
enum class ImageMode { kSingle = 1, kSequence };                 // "single", "sequence"
enum class FramePosition { kPreview = 1, kTime, kNumber };       // "preview", "time", "number"
enum class ColorEditMode { kNone = 1, kTransparent, kReplace };  // "none", "transparent", "replace"
// The kind of a source item: "video" (a video track, or an animated GIF), "audio", "image"
// (a still, or a single-frame GIF).
enum class ItemKind { kVideo = 1, kAudio, kImage };

// The lower-case word of a value; "" for a value outside the set.
std::string_view wordOf(OutputFormat value);
std::string_view wordOf(ResizeMode value);
std::string_view wordOf(FrameFit value);
std::string_view wordOf(IconFit value);
std::string_view wordOf(VideoBitrateMode value);
std::string_view wordOf(AudioPreset value);
std::string_view wordOf(GifLoop value);
std::string_view wordOf(ImageMode value);
std::string_view wordOf(FramePosition value);
std::string_view wordOf(ColorEditMode value);
std::string_view wordOf(ItemKind value);

// The value of an exact lower-case word; nullopt for any other text.
template <class Enum>
std::optional<Enum> parseWord(std::string_view word);

// ---------------------------------------------------------------------------------------------
// Output formats

enum class OutputKind { kVideo = 1, kAnimation, kStillImage, kIconBundle, kAudio };

struct OutputFormatInfo {
  OutputFormat format;
  std::string_view word;  // "mp4"
  OutputKind output;
  std::string_view mimeType;   // "video/mp4"
  std::string_view menuLabel;  // "MP4 video · H.264"
};

// All twelve formats, in table order ("mp4", "webm", "gif", "png", "jpg", "webp", "avif", "ico",
// "mp3", "wav", "m4a", "ogg").
std::span<const OutputFormatInfo> outputFormats();
// Throws std::invalid_argument for a value outside the set (a programming fault).
const OutputFormatInfo& formatInfo(OutputFormat format);

// A video source exported to an image format with imageMode "sequence" gives a ZIP of stills.
inline constexpr std::string_view kImageSequenceMimeType = "application/zip";

bool isImageFormat(OutputFormat format);  // png, jpg, webp, avif, ico
bool isJoinVideo(OutputFormat format);    // mp4, webm
bool isJoinVisual(OutputFormat format);   // mp4, webm, gif
bool isJoinAudio(OutputFormat format);    // wav, mp3, m4a, ogg
// The audio-only containers of the conversion path: wav, m4a, ogg ("mp3" takes the MP3 path).
bool isAudioOnlyContainer(OutputFormat format);

// ---------------------------------------------------------------------------------------------
// The settings record

// The canvas colour behind the picture for image and GIF outputs. Always exchanged whole.
struct OutputBackground {
  std::string color = "#ffffff";  // #rrggbb
  bool transparent = false;
  bool operator==(const OutputBackground&) const = default;
};

// A colour made transparent or replaced in still-image outputs. The defaults are the record a
// first edit starts from. Always exchanged whole.
struct ColorEdit {
  ColorEditMode mode = ColorEditMode::kNone;
  std::string source = "#ffffff";       // #rrggbb
  std::string replacement = "#000000";  // #rrggbb
  double tolerance = 8;                 // percent 0-100
  double feather = 0;                   // percent 0-100
  bool operator==(const ColorEdit&) const = default;
};

// What one item's output will be. Every field may be absent; the comment gives the meaning of
// absent. Numbers the model validates itself (width, height, quality, videoBitrate, gifFps,
// gifRepeat) are held as double so that a fractional or out-of-range value coming from the page is
// refused by the validation with its own message instead of being rounded on the way in.
struct ConversionSettings {
  std::optional<OutputFormat> format;    // always present in an item's settings
  std::optional<double> start;           // trim start, seconds >= 0; 0 at creation
  std::optional<double> end;             // trim end, seconds > start; source duration at creation
  std::optional<bool> mute;              // drop the source's own audio; absent = false
  std::optional<ResizeMode> resizeMode;  // absent = "width"
  std::optional<double> width;           // target width, pixels (modes "width", "both")
  std::optional<double> height;          // target height; absent = derived from width
  std::optional<FrameFit> fit;           // mode "both" only; absent = "contain"
  std::optional<bool> preventUpscale;    // modes "width"/"height": never exceed the source side
  std::optional<bool> aspectLocked;      // mode "both": editing one side recomputes the other
  std::optional<double> aspectRatio;     // width / height remembered while locked
  std::optional<double> quality;         // 1-100, fractions allowed; absent = 75
  std::optional<bool> webpLossless;      // absent = false
  std::optional<VideoBitrateMode> videoBitrateMode;  // absent = "original"
  std::optional<double> videoBitrate;        // bits/s, integer 40,000-20,000,000 for "custom"
  std::optional<AudioPreset> audioPreset;    // a panel choice; absent = "original"
  std::optional<std::int64_t> audioBitrate;  // bits/s 16,000-320,000; absent = see audioBitrateFor
  std::optional<int> audioSampleRate;  // Hz; absent = the source's rate (Opus outputs use 48000)
  std::optional<int> audioChannels;    // 1 or 2; absent = the source's count
  std::optional<double> gifFps;        // integer 1-30; absent = 10
  std::optional<int> gifColors;        // 2, 4, ..., 256; absent = 256
  std::optional<bool> gifDither;       // ordered dithering; absent = true
  std::optional<GifLoop> gifLoop;      // absent = "forever"
  std::optional<double> gifRepeat;     // integer 1-100 with "repeat"; absent = 1
  std::optional<double> gifZoom;       // 1-4, about the centre; absent = 1
  std::optional<OutputBackground> outputBackground;  // absent = none
  std::optional<ColorEdit> colorEdit;                // absent = mode "none"
  std::optional<ImageMode> imageMode;                // absent = "single"
  std::optional<FramePosition> framePosition;        // absent = "preview"
  std::optional<double> frameTime;  // seconds, with "time"; absent = preview position, then start
  std::optional<std::int64_t> frameNumber;    // >= 0, with "number"
  std::optional<double> sequenceFps;          // images/s 0.1-30; absent = 1
  std::optional<std::vector<int>> iconSizes;  // any of 16, 24, 32, 48, 64, 128, 256
  std::optional<IconFit> iconFit;             // absent = "contain"
  // At most 12 layer records, held as their JSON objects; engine/layers/layer.h gives their
  // typed form (layersOf, setLayers) and validation. Absent = no layers.
  std::optional<std::vector<nlohmann::json>> layers;

  bool operator==(const ConversionSettings&) const = default;
};

// Names every field of ConversionSettings (for patches that make a field absent).
enum class SettingsField {
  kFormat = 1,
  kStart,
  kEnd,
  kMute,
  kResizeMode,
  kWidth,
  kHeight,
  kFit,
  kPreventUpscale,
  kAspectLocked,
  kAspectRatio,
  kQuality,
  kWebpLossless,
  kVideoBitrateMode,
  kVideoBitrate,
  kAudioPreset,
  kAudioBitrate,
  kAudioSampleRate,
  kAudioChannels,
  kGifFps,
  kGifColors,
  kGifDither,
  kGifLoop,
  kGifRepeat,
  kGifZoom,
  kOutputBackground,
  kColorEdit,
  kImageMode,
  kFramePosition,
  kFrameTime,
  kFrameNumber,
  kSequenceFps,
  kIconSizes,
  kIconFit,
  kLayers,
};
// The field's JSON key ("resizeMode").
std::string_view fieldName(SettingsField field);

// A change to settings: the fields present in `values` are written over the current record;
// the fields listed in `cleared` are made absent (a field both cleared and given a value takes the
// value). "The patch sets X" in the rules means: `values` holds X.
struct SettingsPatch {
  ConversionSettings values;
  std::vector<SettingsField> cleared;

  SettingsPatch() = default;
  // Implicit on purpose: a patch that only writes values reads as the values themselves,
  // settingsAfterPatch(item, current, ConversionSettings{.width = 640}).
  SettingsPatch(ConversionSettings setValues) : values(std::move(setValues)) {}
  SettingsPatch(ConversionSettings setValues, std::vector<SettingsField> clearFields)
      : values(std::move(setValues)), cleared(std::move(clearFields)) {}
  bool operator==(const SettingsPatch&) const = default;
};

// The output frame size and fitting that a converter renders.
struct TargetFrame {
  int width = 0;   // pixels
  int height = 0;  // pixels
  FrameFit fit = FrameFit::kContain;
  bool operator==(const TargetFrame&) const = default;
};

// The facts about a source item that the settings rules read (the workspace item carries them
// beside its settings). JSON keys are the item record's own field names; reading ignores keys
// that are not facts (the item record has many more), and a missing or null optional is absent.
struct ItemFacts {
  ItemKind kind = ItemKind::kVideo;
  int width = 0;  // display size; 0 for audio
  int height = 0;
  double durationSeconds = 0;    // JSON "duration"; 0 for stills
  bool audio = false;            // the source has an audio track
  std::optional<int> audioRate;  // Hz of the first audio track
  std::optional<int> audioChannels;
  std::optional<std::int64_t> audioBitrate;  // bits/s measured by the probe
  std::optional<std::int64_t> videoBitrate;  // bits/s measured by the probe
  std::optional<double> frameRate;           // average frames per second
  // The probe's container name ("MP4", "QuickTime File Format", ...), "GIF" for GIF files, or the
  // still-image type in capitals ("PNG", "JPG", "WEBP", "AVIF", "HEIC").
  std::optional<std::string> inputFormat;
  double cursorSeconds = 0;               // JSON "cursor": the preview position
  std::optional<double> sequenceSeconds;  // a still's duration in joins and slideshows
  bool operator==(const ItemFacts&) const = default;
};

// Answers of the platform's encoder capability queries, taken by value so that this model does
// not depend on the probe. The caller fills them from the cached queries; a query that failed
// counts as false.
struct EncodeCapabilities {
  bool h264 = false;  // the video encoder accepts H.264 at 1280 x 720
  bool vp9 = false;   // the video encoder accepts VP9 at 1280 x 720
  bool aac = false;   // the audio encoder accepts AAC at 48,000 Hz stereo
  bool opus = false;  // the audio encoder accepts Opus at 48,000 Hz stereo
  bool operator==(const EncodeCapabilities&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Defaults and patches

// format "webm", start 0, end = duration, width = max(2, min(sourceWidth or 640, 1080) rounded
// down to even), resizeMode "original", fit "contain", quality 75, gifFps 10, gifColors 256,
// gifLoop "forever", gifRepeat 1, gifDither true, mute false; everything else absent.
// A sourceWidth of nullopt or 0 counts as 640.
ConversionSettings defaultSettings(double durationSeconds, std::optional<int> sourceWidth);

// The settings a new item starts with, and the notice that says why a video's output format
// differs from its source (absent when it does not).
struct InitialSettings {
  ConversionSettings settings;
  std::optional<std::string> formatNotice;
  bool operator==(const InitialSettings&) const = default;
};

// Initial settings per source kind: animated GIF (kind video, inputFormat "GIF") -> "gif";
// single-frame GIF and stills -> "png" ("webp"/"avif" kept for WebP/AVIF stills); audio -> "wav";
// video -> its own container when that is "mp4"/"webm" and encodable here, else "mp4", else
// "webm", with the notice "Original <inputFormat> output is unavailable here; <FORMAT> was
// selected instead." or "No compatible video encoder is available here. Try an image, GIF, or
// supported audio output.".
InitialSettings initialSettings(const ItemFacts& item, const EncodeCapabilities& capabilities);

// The item's new settings after merging `patch` into `current` (the item's settings), with the
// aspect-lock, "ico", "gif" and odd-source "mp4"/"webm" rules. `currentFrame` is the item's
// current target frame; when omitted it is targetFrame(item, current), or, when that fails, the
// record's own width and height (0 when absent). Never throws for bad values: they are kept and
// refused later by the validations.
ConversionSettings settingsAfterPatch(const ItemFacts& item, const ConversionSettings& current,
                                      const SettingsPatch& patch,
                                      std::optional<TargetFrame> currentFrame = std::nullopt);

// ---------------------------------------------------------------------------------------------
// Shared computations (each throws EngineError with its message)

// quality, 75 when absent; "Quality must be between 1 and 100." unless finite and 1-100.
double validatedQuality(const ConversionSettings& settings);

// The output frame. Fails with "JPEG and PNG output supports up to 16,384px per side and 64
// megapixels. Choose a smaller output size." (still image to png/jpg), "Use valid dimensions up to
// 7680px and 24 megapixels." (otherwise), "Video dimensions must be even numbers." (mp4/webm),
// "Choose fit, crop or stretch.", or the icon-size message for "ico".
TargetFrame targetFrame(const ItemFacts& item, const ConversionSettings& settings);

// 0.01-1: quality / 100 for webp and avif, 0.2 + quality * 0.008 otherwise.
double encoderQuality(const ConversionSettings& settings);
// The integer a WebP/AVIF codec takes: encoderQuality * 100, rounded.
int codecQualityPercent(const ConversionSettings& settings);

// bits/s. "custom": videoBitrate (else "Video bitrate must be between 40 and 20000 kb/s.");
// "original"/absent with a measured bitrate of 40,000-20,000,000: that; otherwise
// round(W * H * 30 * (0.015 + 0.22 * q^2)) clamped to 40,000-20,000,000.
std::int64_t videoBitrateFor(const ItemFacts& item, const ConversionSettings& settings);
// bits/s: audioBitrate, else the measured bitrate when 16,000-320,000, else 128,000.
std::int64_t audioBitrateFor(const ItemFacts& item, const ConversionSettings& settings);

// gifFps (10 when absent); "GIF frame rate must be an integer from 1 to 30." otherwise.
int gifFrameRate(const ConversionSettings& settings);
// 0 = loop forever; a count = repeat that many times; nullopt = play once (no loop instruction).
// "GIF repeat count must be 1–100." for an unknown gifLoop or a bad gifRepeat.
std::optional<int> gifLoopCount(const ConversionSettings& settings);

// iconSizes (16, 32, 48, 256 when absent), duplicates removed, ascending;
// "Choose icon sizes from 16–256 pixels." when empty or holding another size.
std::vector<int> iconSizeList(const ConversionSettings& settings);

// ---------------------------------------------------------------------------------------------
// Format catalogue: what the format menu offers for one item or a selection.

// One item as the catalogue sees it.
struct CatalogueItem {
  ItemKind kind = ItemKind::kVideo;
  int width = 0;  // above 0: the item has a picture
  bool audio = false;
  std::string inputFormat;             // container name; "(Original)" when it is the format
  std::optional<OutputFormat> format;  // the item's current settings.format
};
CatalogueItem catalogueItem(const ItemFacts& item, const ConversionSettings& settings);

// Whether the menu acts on one focused item or on the selection of a batch. A selection of two
// or more stills with no focused item is a slideshow.
enum class MenuScope { kFocusedItem = 1, kSelection };

struct FormatChoice {
  OutputFormat format;
  std::string label;  // the menu label, with " (Original)" where it applies
  bool operator==(const FormatChoice&) const = default;
};
struct FormatGroup {
  std::string label;  // "Video", "Image", "Audio"
  std::vector<FormatChoice> choices;
  bool operator==(const FormatGroup&) const = default;
};
struct FormatCatalogue {
  // The disabled entry "Per-file formats" (empty value) comes first.
  bool perFileFormats = false;
  std::vector<FormatGroup> groups;
  bool operator==(const FormatCatalogue&) const = default;
};
inline constexpr std::string_view kPerFileFormatsLabel = "Per-file formats";

// An empty selection gives an empty catalogue.
FormatCatalogue formatCatalogue(std::span<const CatalogueItem> items, MenuScope scope,
                                const EncodeCapabilities& capabilities);

// ---------------------------------------------------------------------------------------------
// JSON (see the top of this file). from_json throws EngineError on malformed input.

void to_json(nlohmann::json& json, const ConversionSettings& settings);
void from_json(const nlohmann::json& json, ConversionSettings& settings);
void to_json(nlohmann::json& json, const SettingsPatch& patch);
void from_json(const nlohmann::json& json, SettingsPatch& patch);
void to_json(nlohmann::json& json, const OutputBackground& background);
void from_json(const nlohmann::json& json, OutputBackground& background);
void to_json(nlohmann::json& json, const ColorEdit& edit);
void from_json(const nlohmann::json& json, ColorEdit& edit);
void to_json(nlohmann::json& json, const TargetFrame& frame);
void from_json(const nlohmann::json& json, TargetFrame& frame);
void to_json(nlohmann::json& json, const ItemFacts& item);
void from_json(const nlohmann::json& json, ItemFacts& item);
void to_json(nlohmann::json& json, const EncodeCapabilities& capabilities);
void from_json(const nlohmann::json& json, EncodeCapabilities& capabilities);
// {"settings": {...}, "formatNotice": "..."} (formatNotice missing when absent)
void to_json(nlohmann::json& json, const InitialSettings& initial);
// {"placeholder": {"value": "", "label": "Per-file formats", "disabled": true} (only when
//  perFileFormats), "groups": [{"label": "Video", "options": [{"value": "mp4", "label": "..."}]}]}
void to_json(nlohmann::json& json, const FormatCatalogue& catalogue);

// The closed word sets as JSON strings.
void to_json(nlohmann::json& json, OutputFormat value);
void from_json(const nlohmann::json& json, OutputFormat& value);
void to_json(nlohmann::json& json, ResizeMode value);
void from_json(const nlohmann::json& json, ResizeMode& value);
void to_json(nlohmann::json& json, FrameFit value);
void from_json(const nlohmann::json& json, FrameFit& value);
void to_json(nlohmann::json& json, IconFit value);
void from_json(const nlohmann::json& json, IconFit& value);
void to_json(nlohmann::json& json, VideoBitrateMode value);
void from_json(const nlohmann::json& json, VideoBitrateMode& value);
void to_json(nlohmann::json& json, AudioPreset value);
void from_json(const nlohmann::json& json, AudioPreset& value);
void to_json(nlohmann::json& json, GifLoop value);
void from_json(const nlohmann::json& json, GifLoop& value);
void to_json(nlohmann::json& json, ImageMode value);
void from_json(const nlohmann::json& json, ImageMode& value);
void to_json(nlohmann::json& json, FramePosition value);
void from_json(const nlohmann::json& json, FramePosition& value);
void to_json(nlohmann::json& json, ColorEditMode value);
void from_json(const nlohmann::json& json, ColorEditMode& value);
void to_json(nlohmann::json& json, ItemKind value);
void from_json(const nlohmann::json& json, ItemKind& value);

}  // namespace zezido
