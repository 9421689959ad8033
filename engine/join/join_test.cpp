/*
 * Tests for joining: the pure rules (frame size and its check, bitrate, size estimate, join kind,
 * joined audio), the refusals made before any source is opened, real joins whose output is probed
 * or decoded and sampled pixel by pixel, visual clips made through exportItem, and slideshows.
 * Items come from the helpers below: synthetic clips from makeClip, solid PNG stills, or
 * facts-only items whose bytes cannot be read. Every expected failure is compared as the error's
 * printed text. Tests that need an encoder skip when it is unavailable, so a missing codec shows
 * as a skip rather than a failure.
 */
#include "engine/join/join.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/common/error.h"
#include "engine/export/export_item.h"
#include "engine/gif/gif_source.h"
#include "engine/gif/gif_test_support.h"
#include "engine/image/image_test_support.h"
#include "engine/image/render.h"
#include "engine/image/still_codecs.h"
#include "engine/media/testing/clip_maker.h"
#include "engine/probe/probe.h"

namespace zezido::join {
namespace {

using image::testing::Pixel;
using image::testing::pixelNear;
using media::testing::AudioTrackSpec;
using media::testing::ClipSpec;
using media::testing::VideoTrackSpec;

// Opaque RGBA colours, compared against decoded pixels with a tolerance through pixelNear.
constexpr Pixel kRed{255, 0, 0, 255};
constexpr Pixel kGreen{0, 255, 0, 255};
constexpr Pixel kBlackPixel{0, 0, 0, 255};
constexpr Pixel kWhitePixel{255, 255, 255, 255};

// GTEST_SKIP returns from the function it is written in, so this is a macro used directly in a
// test body. A helper function would only return from itself and the test would run on.
#define SKIP_WITHOUT(spec) \
  if (!media::testing::encodersAvailable(spec)) GTEST_SKIP() << "encoder missing"

// An item built the way intake builds one: probe facts and the source bytes.
ExportItem mediaItem(SharedBytes bytes, std::string name) {
  // The facts come from probing the bytes themselves, so the test items carry what the decoder
  // reports and not values typed by hand.
  const ProbeResult probe = probeMedia(bytes);
  ExportItem item;
  item.file = std::move(bytes);
  item.name = std::move(name);
  item.facts.durationSeconds = probe.duration;
  item.facts.inputFormat = probe.inputFormat;
  // Audio is the starting kind; a single video track is enough to make the item a video.
  item.facts.kind = ItemKind::kAudio;
  // Each video track overwrites the size and rate, so with several video tracks the last one's
  // facts remain.
  for (const TrackInfo& track : probe.tracks) {
    if (track.type == TrackType::kVideo) {
      item.facts.kind = ItemKind::kVideo;
      item.facts.width = track.width.value_or(0);
      item.facts.height = track.height.value_or(0);
      item.facts.frameRate = track.frameRate;
    } else if (!item.facts.audio) {
      item.facts.audio = true;
      item.facts.audioRate = track.sampleRate;
      item.facts.audioChannels = track.channels;
    }
  }
  return item;
}

// Starts from the defaults for the item's duration and width, then sets the format. The format
// passed to joinMedia is what decides the joined output.
JoinItem joined(ExportItem item, OutputFormat format = OutputFormat::kMp4) {
  ConversionSettings settings = defaultSettings(item.facts.durationSeconds, item.facts.width);
  settings.format = format;
  return JoinItem{std::move(item), std::move(settings)};
}

JoinItem clip(const ClipSpec& spec, std::string name) {
  // The clip is encoded in memory from its spec and shared, so a copied JoinItem points at the
  // same bytes.
  return joined(mediaItem(shareBytes(media::testing::makeClip(spec)), std::move(name)));
}

// A solid PNG still lasting `seconds` in joins (nullopt: the default duration).
JoinItem still(Pixel colour, int width, int height, std::optional<double> seconds,
               std::string name = "still.png") {
  ExportItem item;
  // Only the facts set below describe the still. durationSeconds keeps its default, and
  // sequenceSeconds alone says how long the still lasts in a join.
  item.file = shareBytes(image::encodePng(image::testing::solidImage(width, height, colour)));
  item.name = std::move(name);
  item.mimeType = "image/png";
  item.facts.kind = ItemKind::kImage;
  item.facts.width = width;
  item.facts.height = height;
  item.facts.inputFormat = "PNG";
  item.facts.sequenceSeconds = seconds;
  JoinItem result = joined(std::move(item));
  // The still's own settings name PNG output; the tests rely on joinMedia and combineImages
  // ignoring it in favour of their own format argument.
  result.settings.format = OutputFormat::kPng;
  return result;
}

// Facts only: enough for every check made before a source is opened.
JoinItem factsOnly(ItemKind kind, double seconds, bool audio, std::string name) {
  ExportItem item;
  // Bytes that no decoder accepts: if a refusal test ever reached the point of opening a source,
  // it would fail with a decoding error instead of the expected message.
  item.file = shareBytes(bytesFromString("not media"));
  item.name = std::move(name);
  item.facts.kind = kind;
  // Stills carry no media duration; their length is sequenceSeconds, set below.
  item.facts.durationSeconds = kind == ItemKind::kImage ? 0 : seconds;
  item.facts.audio = audio;
  if (kind != ItemKind::kAudio) {
    item.facts.width = 320;
    item.facts.height = 240;
  }
  // Audio items get no size; video and stills get 320 × 240, a frame that passes joinFrameCheck.
  if (kind == ItemKind::kImage) item.facts.sequenceSeconds = seconds;
  return joined(std::move(item));
}

ClipSpec silentVideo(int width, int height, int frames, int rate = 25) {
  // One key frame per second of video, since the interval equals the frame rate; 25 frames at 25
  // frames/s last 1 s.
  return ClipSpec{.muxer = "mp4",
                  .video = {VideoTrackSpec{.width = width, .height = height, .frameRate = rate,
                                           .frameCount = frames, .keyFrameInterval = rate}}};
}

ClipSpec tone(double seconds, int rate = 8000, int channels = 1) {
  // 16-bit PCM in WAV, mono at 8 kHz by default. The joined output is expected to be resampled to
  // 48 kHz stereo, as the first WAV join checks.
  return ClipSpec{.muxer = "wav",
                  .audio = {AudioTrackSpec{.encoder = "pcm_s16le", .sampleRate = rate,
                                           .channels = channels, .seconds = seconds}}};
}

// Returns "" on success, or the error's printed form, such as "Error: …" or "AbortError:
// Cancelled". Exceptions of other types are not caught and fail the test.
std::string failureOf(const std::function<void()>& work) {
  try {
    work();
  } catch (const EngineError& error) {
    return error.printed();
  }
  return "";
}

image::SourceItem decodedOutput(const ConversionOutput& output) {
  // Probing the output again means width, height, duration and audio describe what the encoder
  // actually wrote.
  const ExportItem item = mediaItem(output.blob, "output");
  return image::SourceItem{item.facts, item.file, "", nullptr, nullptr};
}

Pixel centrePixel(const image::SourceItem& video, double seconds) {
  // Centre at integer halves: for 64 × 48 that is pixel (32, 24).
  const RgbaImage frame = image::grabFrame(video, seconds).toRgba();
  return image::testing::pixelAt(frame, frame.width / 2, frame.height / 2);
}

// ---- the rules that need no encoding -------------------------------------------------------

TEST(JoinRules, FrameSizeAndItsCheck) {
  // Only width and height are set; joinFrameSize reads nothing else for these rows.
  const auto facts = [](int width, int height) {
    ItemFacts item;
    item.width = width;
    item.height = height;
    return item;
  };
  struct SizeRow {
    int width, height;
    bool gif;
    int maxSide;
    TargetFrame expected;
  };
  // Worked example, 4000 × 3000 at maxSide 1920: a = min(1, 0.48, 0.64, √(2,097,152 ÷ 12,000,000)
  // ≈ 0.418) ≈ 0.418, so the sides become 1672.2 → 1672 and 1254.1 → 1254 after flooring to even
  // numbers. For GIF 1000 × 3000, 960 ÷ 3000 = 0.32 gives 320 × 960. For 641 × 361 as GIF, a = 640
  // ÷ 641 and 361 × a ≈ 360.4 floors to 360 with step 1. For 1 × 1, each floor gives 0, so max(2,
  // 0) = 2.
  const std::vector<SizeRow> sizes = {
      {3840, 2160, false, 1920, {1920, 1080, FrameFit::kContain}},  // the side limit
      {4000, 3000, false, 1920, {1672, 1254, FrameFit::kContain}},  // the 2-megapixel rule wins
      {4000, 3000, true, 1920, {640, 480, FrameFit::kContain}},     // GIF: 640 wide
      {1000, 3000, true, 1920, {320, 960, FrameFit::kContain}},     // GIF: 960 high
      {641, 361, false, 1920, {640, 360, FrameFit::kContain}},      // even sides, never upscaled
      {641, 361, true, 1920, {640, 360, FrameFit::kContain}},       // GIF: scaled to 640 wide
      {1, 1, false, 1920, {2, 2, FrameFit::kContain}},              // at least 2
      {1280, 720, false, 960, {960, 540, FrameFit::kContain}},      // another largest side
  };
  for (const SizeRow& row : sizes) {
    SCOPED_TRACE(std::to_string(row.width) + "x" + std::to_string(row.height));
    EXPECT_EQ(joinFrameSize(facts(row.width, row.height), row.gif, row.maxSide), row.expected);
  }

  const std::string gifMessage = "Error: Choose GIF dimensions up to 640 × 960 pixels.";
  const std::string videoMessage = "Error: Choose even video dimensions up to 1920px and 2 megapixels.";
  struct CheckRow {
    TargetFrame frame;
    bool gif;
    std::string message;
  };
  // The GIF rows check only the 2–640 and 2–960 bounds; evenness and the pixel count apply only to
  // video. 1920 × 1094 is even and within the side limit but holds 2,100,480 pixels, above
  // 2,097,152. 1672 × 1254 holds 2,096,688 pixels, just under that limit.
  const std::vector<CheckRow> checks = {
      {{640, 960}, true, ""},
      {{641, 480}, true, gifMessage},
      {{640, 961}, true, gifMessage},
      {{1, 10}, true, gifMessage},
      {{3, 3}, true, ""},  // GIF sides may be odd
      {{1920, 1080}, false, ""},
      {{1921, 1080}, false, videoMessage},  // odd
      {{1922, 1080}, false, videoMessage},  // above the side limit
      {{1920, 1094}, false, videoMessage},  // 2,100,480 pixels
      {{1672, 1254}, false, ""},
      {{0, 2}, false, videoMessage},
  };
  for (const CheckRow& row : checks) {
    SCOPED_TRACE(std::to_string(row.frame.width) + "x" + std::to_string(row.frame.height));
    EXPECT_EQ(failureOf([&] { joinFrameCheck(row.frame, row.gif); }), row.message);
  }
  // The message names the maxSide that was passed, here 960, because the text is built from it.
  EXPECT_EQ(failureOf([] { joinFrameCheck({1000, 500}, false, 960); }),
            "Error: Choose even video dimensions up to 960px and 2 megapixels.");
}

TEST(JoinRules, BitrateAndSizeEstimate) {
  // 1280 × 720 × 4 = 3,686,400 is capped at 3,000,000; 10 × 10 × 4 = 400 is raised to the 40,000
  // floor.
  EXPECT_EQ(joinBitrate(1280, 720), 3'000'000);  // 3,686,400 capped
  EXPECT_EQ(joinBitrate(640, 360), 921'600);
  EXPECT_EQ(joinBitrate(10, 10), 40'000);

  ConversionSettings gifSettings;
  gifSettings.gifFps = 12;
  struct Row {
    JoinedOutputRecord record;
    std::int64_t bytes;
  };
  // The GIF row: 2.05 × 12 = 24.6 becomes 25 frames by the ceiling, and 76,800 × 25 × 0.32 =
  // 614,400 plus 1024. The WebM row has no audio: 921,600 × 10 ÷ 8 = 1,152,000 plus 1024. The M4A
  // row has no video term: 128,000 × 8 ÷ 8 = 128,000 plus 1024.
  const std::vector<Row> rows = {
      // round(320 × 240 × ceil(2.05 × 12) × 0.32) + 1024
      {{OutputFormat::kGif, 320, 240, 2.05, false, gifSettings}, 615'424},
      // round((921,600 + 128,000) × 10 ÷ 8) + 1024
      {{OutputFormat::kMp4, 640, 360, 10, true, {}}, 1'313'024},
      {{OutputFormat::kWebm, 640, 360, 10, false, {}}, 1'153'024},
      // round(1,536,000 × 2.5 ÷ 8) + 44
      {{OutputFormat::kWav, 0, 0, 2.5, true, {}}, 480'044},
      {{OutputFormat::kM4a, 0, 0, 8, true, {}}, 129'024},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(wordOf(row.record.format)));
    EXPECT_EQ(joinedSizeEstimate(row.record), row.bytes);
  }
}

TEST(JoinRules, SelectionKindAndJoinedAudio) {
  // Only the kind is set on each ItemFacts, so these rows test the count and kind rules alone.
  const auto kinds = [](std::vector<ItemKind> list) {
    std::vector<ItemFacts> facts;
    for (const ItemKind kind : list) facts.push_back(ItemFacts{.kind = kind});
    return selectionJoinKind(std::span<const ItemFacts>(facts));
  };
  using K = ItemKind;
  EXPECT_EQ(kinds({K::kVideo, K::kAudio}), JoinKind::kVideo);
  EXPECT_EQ(kinds({K::kImage, K::kImage}), JoinKind::kVideo);
  EXPECT_EQ(kinds({K::kAudio, K::kAudio, K::kAudio}), JoinKind::kAudio);
  EXPECT_EQ(kinds({K::kVideo}), std::nullopt);
  EXPECT_EQ(kinds({}), std::nullopt);
  // 30 is kMaxJoinItems: 30 items are accepted and 31 fall outside the 2–30 range.
  EXPECT_EQ(kinds(std::vector<K>(30, K::kImage)), JoinKind::kVideo);
  EXPECT_EQ(kinds(std::vector<K>(31, K::kImage)), std::nullopt);

  ItemFacts withSound{.kind = ItemKind::kVideo, .audio = true};
  ItemFacts silent{.kind = ItemKind::kVideo, .audio = false};
  ConversionSettings muted;
  muted.mute = true;
  ConversionSettings audioLayer;
  // A layer counts as audio by its "kind" field. The copy below differs only in "enabled" = false,
  // which is how a disabled layer is written.
  audioLayer.layers = std::vector<nlohmann::json>{
      {{"kind", "audio"}, {"start", 0}, {"end", 1}, {"gain", 1}, {"offset", 0}}};
  ConversionSettings disabledLayer = audioLayer;
  disabledLayer.layers->front()["enabled"] = false;
  // Default settings are not muted, so the item's own sound is enough. Muting removes it, and a
  // silent item gains sound only from an enabled audio layer.
  EXPECT_TRUE(joinedAudio(withSound, {}));
  EXPECT_FALSE(joinedAudio(withSound, muted));
  EXPECT_FALSE(joinedAudio(silent, {}));
  EXPECT_TRUE(joinedAudio(silent, audioLayer));
  EXPECT_FALSE(joinedAudio(silent, disabledLayer));
}

// Every refusal made before a source is read: the items carry facts and unreadable bytes.
TEST(JoinRules, RefusalsBeforeAnySourceIsRead) {
  // Each row below breaks a single rule, so the message shows which check fires. The rows only
  // pass if every one of these checks runs before any source's bytes are opened.
  const JoinItem video40 = factsOnly(ItemKind::kVideo, 40, true, "a.mp4");
  const JoinItem silent5 = factsOnly(ItemKind::kVideo, 5, false, "silent.mp4");
  const JoinItem audio5 = factsOnly(ItemKind::kAudio, 5, true, "b.wav");
  const JoinItem still12 = factsOnly(ItemKind::kImage, 12, false, "long.png");
  const JoinItem still1 = factsOnly(ItemKind::kImage, 1, false, "one.png");
  JoinItem badTrim = factsOnly(ItemKind::kVideo, 5, true, "trimmed.mp4");
  badTrim.settings.end = 5.5;
  JoinItem backwards = factsOnly(ItemKind::kVideo, 5, true, "backwards.mp4");
  backwards.settings.start = 3;
  backwards.settings.end = 3;
  // 12 s of a 30 frames/s GIF rate with a 1 s still makes 13 s, within the 15 s GIF limit, so the
  // 300-frame limit refuses this row and not the duration.
  JoinItem fastGif = factsOnly(ItemKind::kVideo, 12, false, "fast.mp4");
  fastGif.settings.gifFps = 30;

  JoinOptions window;
  window.window = JoinWindow{2, 2};
  JoinOptions pastEnd;
  pastEnd.window = JoinWindow{0, 10.5};
  JoinOptions fps31;
  fps31.fps = 31;
  JoinOptions fractionalFps;
  fractionalFps.fps = 29.97;
  JoinOptions bigFrame;
  bigFrame.frame = TargetFrame{1921, 1080, FrameFit::kContain};

  struct Row {
    const char* name;
    std::vector<JoinItem> items;
    OutputFormat format;
    JoinOptions options;
    std::string message;
  };
  // Limits apply to the sum of item durations: 40 + 40 = 80 s exceeds 60 s for video and 15 s for
  // GIF. Four items make 160 s, above the 120 s audio limit. The format word in the message is
  // upper case. A still of 12 s is beyond kMaxStillSeconds and is reported as its trim. The window
  // {0, 10.5} ends past the 5 + 5 = 10 s joined timeline.
  const std::vector<Row> rows = {
      {"40 s + 40 s as MP4", {video40, video40}, OutputFormat::kMp4, {},
       "Error: Join up to 60 seconds total for MP4 output."},
      {"40 s + 40 s as WebM", {video40, video40}, OutputFormat::kWebm, {},
       "Error: Join up to 60 seconds total for WEBM output."},
      {"40 s + 40 s as GIF", {video40, video40}, OutputFormat::kGif, {},
       "Error: Join up to 15 seconds total for GIF output."},
      {"four 40 s clips as WAV", {video40, video40, video40, video40}, OutputFormat::kWav, {},
       "Error: Join up to 120 seconds total for WAV output."},
      {"two silent videos as WAV", {silent5, silent5}, OutputFormat::kWav, {},
       "Error: The selection contains no audible tracks."},
      {"two silent videos as MP3", {silent5, silent5}, OutputFormat::kMp3, {},
       "Error: The selection contains no audible tracks."},
      {"a still of 12 s", {still12, silent5}, OutputFormat::kMp4, {},
       "Error: Invalid trim range for long.png."},
      {"a trim past the end", {badTrim, silent5}, OutputFormat::kMp4, {},
       "Error: Invalid trim range for trimmed.mp4."},
      {"an empty trim", {silent5, backwards}, OutputFormat::kMp4, {},
       "Error: Invalid trim range for backwards.mp4."},
      {"one item", {silent5}, OutputFormat::kMp4, {}, "Error: Select 2–30 video, audio, or image files."},
      {"31 items", std::vector<JoinItem>(31, still1), OutputFormat::kMp4, {},
       "Error: Select 2–30 video, audio, or image files."},
      {"audio only as MP4", {audio5, audio5}, OutputFormat::kMp4, {},
       "Error: Select at least one video or image for video output."},
      {"an empty window", {silent5, silent5}, OutputFormat::kMp4, window,
       "Error: Choose a valid joined trim."},
      {"a window past the end", {silent5, silent5}, OutputFormat::kMp4, pastEnd,
       "Error: Choose a valid joined trim."},
      {"frame rate 31", {silent5, silent5}, OutputFormat::kMp4, fps31,
       "Error: Frame rate must be an integer from 1 to 30."},
      {"a fractional frame rate", {silent5, silent5}, OutputFormat::kMp4, fractionalFps,
       "Error: Frame rate must be an integer from 1 to 30."},
      {"GIF of 330 frames", {fastGif, still1}, OutputFormat::kGif, {},
       "Error: GIF exports are limited to 300 frames. Shorten the trim or lower the frame rate."},
      {"an odd frame", {silent5, silent5}, OutputFormat::kMp4, bigFrame,
       "Error: Choose even video dimensions up to 1920px and 2 megapixels."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(failureOf([&] { joinMedia(row.items, row.format, {}, {}, kDefaultMaxBytes,
                                        kDefaultMaxSide, kDefaultStillSeconds, row.options); }),
              row.message);
  }

  // The token is fired before the call, so the cancellation check ahead of the first item fails
  // the join before any unreadable source is touched.
  CancelSource cancel;
  cancel.cancel();
  EXPECT_EQ(failureOf([&] {
              const std::vector<JoinItem> items{silent5, silent5};
              joinMedia(items, OutputFormat::kMp4, {}, cancel.token());
            }),
            "AbortError: Cancelled");
}

TEST(JoinRules, SlideshowRefusals) {
  // Real 4 × 4 PNGs: the slideshow checks here run on items that could be decoded, unlike the
  // facts-only join items.
  const JoinItem still1 = still(kRed, 4, 4, std::nullopt);
  const JoinItem still12 = still(kRed, 4, 4, 12.0);
  SlideshowOptions gif;
  gif.format = OutputFormat::kGif;
  gif.width = 16;
  gif.height = 16;
  SlideshowOptions wideGif = gif;
  wideGif.width = 642;
  SlideshowOptions oddVideo = gif;
  oddVideo.format = OutputFormat::kMp4;
  oddVideo.width = 15;
  // 1920 × 1082 with GIF format gets the general dimension message and not the GIF one, so the
  // size rule is checked before the GIF limit.
  SlideshowOptions huge = gif;
  huge.width = 1920;
  huge.height = 1082;
  SlideshowOptions badColour = gif;
  badColour.background = "white";
  SlideshowOptions badFps = gif;
  badFps.fps = 0;
  SlideshowOptions badQuality = gif;
  badQuality.quality = 101;
  SlideshowOptions badRepeat = gif;
  badRepeat.repeat = 101;
  // The stills have no sequenceSeconds, so this default applies to each: 13 × 5 = 65 s exceeds the
  // 60 s total, while each slide stays within 0.1–10 s.
  SlideshowOptions fiveSeconds = gif;
  fiveSeconds.seconds = 5;
  JoinItem withAudioLayer = still1;
  withAudioLayer.settings.layers = std::vector<nlohmann::json>{
      {{"kind", "audio"}, {"start", 0}, {"end", 1}, {"gain", 1}, {"offset", 0}}};
  const JoinItem video = factsOnly(ItemKind::kVideo, 1, false, "clip.mp4");

  const std::string durations = "Error: Use 0.1–10 seconds per image, up to 60 seconds total.";
  struct Row {
    const char* name;
    std::vector<JoinItem> items;
    SlideshowOptions options;
    std::string message;
  };
  // A video among stills, or a count outside 2–30, gets the same message. The colour must be
  // #rrggbb, so the name "white" is refused. Frame rate 0 and quality 101 fall into the general
  // settings message, while a repeat of 101 has its own.
  const std::vector<Row> rows = {
      {"one still", {still1}, gif, "Error: Choose 2–30 still images."},
      {"31 stills", std::vector<JoinItem>(31, still1), gif, "Error: Choose 2–30 still images."},
      {"a video", {still1, video}, gif, "Error: Choose 2–30 still images."},
      {"a still of 12 s", {still1, still12}, gif, durations},
      {"13 stills of 5 s", std::vector<JoinItem>(13, still1), fiveSeconds, durations},
      {"too many pixels", {still1, still1}, huge,
       "Error: Choose dimensions up to 1920px and 2 megapixels."},
      {"a named colour", {still1, still1}, badColour, "Error: Choose valid slideshow settings."},
      {"0 frames/s", {still1, still1}, badFps, "Error: Choose valid slideshow settings."},
      {"quality 101", {still1, still1}, badQuality, "Error: Choose valid slideshow settings."},
      {"an audio layer", {still1, withAudioLayer}, gif,
       "Error: Image slideshows do not currently include audio layers."},
      {"a wide GIF", {still1, still1}, wideGif, "Error: GIF slideshows are limited to 640 × 960 pixels."},
      {"repeat 101", {still1, still1}, badRepeat, "Error: GIF repeat count must be 1–100."},
      {"an odd video", {still1, still1}, oddVideo, "Error: Video dimensions must be even numbers."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(failureOf([&] { combineImages(row.items, row.options); }), row.message);
  }
}

// ---- joins that encode -----------------------------------------------------------------------

TEST(JoinMedia, FortySecondClipsJoinAsWav) {
  // 40 s of audio each: 80 s in total is above the 60 s video limit but within the 120 s audio
  // limit.
  const ClipSpec spec = tone(40);
  SKIP_WITHOUT(spec);
  const JoinItem a = clip(spec, "a.wav");
  const std::vector<JoinItem> items{a, a};
  std::vector<double> progress;
  const ConversionOutput output =
      joinMedia(items, OutputFormat::kWav, [&](double fraction) { progress.push_back(fraction); });
  EXPECT_EQ(output.mimeType, "audio/wav");
  const ProbeResult probe = probeMedia(output.blob);
  ASSERT_EQ(probe.tracks.size(), 1u);
  EXPECT_EQ(probe.tracks[0].type, TrackType::kAudio);
  EXPECT_EQ(probe.tracks[0].sampleRate, 48000);
  EXPECT_EQ(probe.tracks[0].channels, 2);
  // The probe allows 0.05 s of container rounding, but output.duration must be exactly 80, the sum
  // of the two trims.
  EXPECT_NEAR(probe.duration, 80, 0.05);
  ASSERT_TRUE(output.duration);
  EXPECT_DOUBLE_EQ(*output.duration, 80);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 1.0);
}

TEST(JoinMedia, StillSilentVideoAndAudioMakeAnMp4WithSoundAndABlackAudioPart) {
  // 25 frames at 25 frames/s: the silent video lasts 1 s, like the still and the tone, so each
  // item holds one second of the result.
  const ClipSpec video = silentVideo(64, 48, 25);
  const ClipSpec audio = tone(1);
  SKIP_WITHOUT(video);
  SKIP_WITHOUT(audio);
  const std::vector<JoinItem> items{still(kRed, 64, 48, 1.0), clip(video, "silent.mp4"),
                                    clip(audio, "tone.wav")};
  const ConversionOutput output = joinMedia(items, OutputFormat::kMp4);
  EXPECT_EQ(output.mimeType, "video/mp4");
  const image::SourceItem result = decodedOutput(output);
  EXPECT_TRUE(result.facts.audio);  // the audio file is audible
  EXPECT_EQ(result.facts.width, 64);
  EXPECT_EQ(result.facts.height, 48);
  // The three 1 s items follow one another: still, then video, then the audio item's part.
  EXPECT_NEAR(result.facts.durationSeconds, 3, 0.15);
  EXPECT_TRUE(pixelNear(centrePixel(result, 0.5), kRed, 40));
  const Pixel middle = centrePixel(result, 1.5);  // the gradient of the video
  EXPECT_FALSE(pixelNear(middle, kBlackPixel, 30));
  EXPECT_FALSE(pixelNear(middle, kRed, 40));
  // The audio item has no picture, so its second shows the default black background.
  EXPECT_TRUE(pixelNear(centrePixel(result, 2.5), kBlackPixel, 12));
}

TEST(JoinMedia, TheFirstVideoOrStillSetsTheFrame) {
  const ClipSpec uhd = silentVideo(3840, 2160, 2);
  SKIP_WITHOUT(uhd);
  struct Row {
    const char* name;
    std::vector<JoinItem> items;
    int width, height;
  };
  // Neither row passes a frame, so each result's size comes from joinFrameSize. 3840 × 2160 scales
  // by 0.5 to 1920 × 1080. With no video at all, the first still of 4000 × 3000 gives 1672 × 1254.
  const std::vector<Row> rows = {
      // The still comes first, but the first video decides.
      {"a 4K first video", {still(kGreen, 40, 40, 0.1), clip(uhd, "uhd.mp4")}, 1920, 1080},
      {"a 4000 × 3000 first still", {still(kGreen, 4000, 3000, 0.1), still(kRed, 40, 40, 0.1)}, 1672, 1254},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ConversionOutput output = joinMedia(row.items, OutputFormat::kMp4);
    const image::SourceItem result = decodedOutput(output);
    EXPECT_EQ(result.facts.width, row.width);
    EXPECT_EQ(result.facts.height, row.height);
    EXPECT_FALSE(result.facts.audio);
    // At 0.05 s the first item, a green still of 0.1 s, is on screen in both rows; contain-fitted,
    // its centre lands on the frame's centre.
    EXPECT_TRUE(pixelNear(centrePixel(result, 0.05), kGreen, 40));
  }
}

TEST(JoinMedia, AWindowStartsInsideTheSecondItem) {
  // The first item lasts 4 s; the second plays from 2 s of its own time, so the window 5–10 s
  // starts 1 s into the second item's trim, at its own 3 s.
  const ClipSpec spec = silentVideo(64, 48, 300, 25);  // 12 s of a moving gradient
  SKIP_WITHOUT(spec);
  JoinItem second = clip(spec, "long.mp4");
  second.settings.start = 2;
  second.settings.end = 11;
  const std::vector<JoinItem> items{still(kRed, 64, 48, 4.0), second};
  JoinOptions options;
  options.window = JoinWindow{5, 10};
  const ConversionOutput output = joinMedia(items, OutputFormat::kMp4, {}, {}, kDefaultMaxBytes,
                                            kDefaultMaxSide, kDefaultStillSeconds, options);
  ASSERT_TRUE(output.duration);
  EXPECT_DOUBLE_EQ(*output.duration, 5);
  const image::SourceItem result = decodedOutput(output);
  EXPECT_NEAR(result.facts.durationSeconds, 5, 0.15);
  const image::SourceItem source{second.item.facts, second.item.file, "", nullptr, nullptr};
  // Output time t should match the source at 3 + t. A frame 1 s earlier or later in the moving
  // gradient must differ more, which pins the offset. The extra 0.02 s keeps each grab inside a
  // 0.04 s frame instead of on a frame boundary.
  for (const double at : {0.0, 2.0, 4.0}) {
    SCOPED_TRACE(at);
    const RgbaImage frame = image::grabFrame(result, at + 0.02).toRgba();
    const double right = image::testing::meanDifference(frame, image::grabFrame(source, 3 + at + 0.02).toRgba());
    const double early = image::testing::meanDifference(frame, image::grabFrame(source, 2 + at + 0.02).toRgba());
    const double late = image::testing::meanDifference(frame, image::grabFrame(source, 4 + at + 0.02).toRgba());
    EXPECT_LT(right, early);
    EXPECT_LT(right, late);
  }
  // The still's red never shows.
  EXPECT_FALSE(pixelNear(centrePixel(result, 0.02), kRed, 60));
}

TEST(JoinMedia, GifJoinHasItsFramesDelaysAndLoop) {
  // No options.gif is given, so the GIF frame rate and loop are taken from the first item's
  // settings.
  JoinItem first = still(kRed, 40, 30, 0.5);
  first.settings.gifFps = 10;
  first.settings.gifLoop = GifLoop::kRepeat;
  first.settings.gifRepeat = 3;
  const std::vector<JoinItem> items{first, still(kGreen, 40, 30, 0.25)};
  const ConversionOutput output = joinMedia(items, OutputFormat::kGif);
  EXPECT_EQ(output.mimeType, "image/gif");
  // giflib reads the raw file, so frame count, delays (in hundredths of a second) and the loop
  // count are checked as written.
  const Bytes bytes(output.blob->begin(), output.blob->end());
  const gif::testing::ReadGif read = gif::testing::readWithGiflib(bytes);
  EXPECT_EQ(read.width, 40);
  EXPECT_EQ(read.height, 30);
  EXPECT_EQ(read.loopCount, 3);
  // 5 frames of the red still and 3 of the green one (the last 5 cs long).
  ASSERT_EQ(read.frames.size(), 8u);
  std::vector<int> delays;
  for (const auto& frame : read.frames) delays.push_back(frame.control.DelayTime);
  // 0.5 s at 10 frames/s makes five frames of 10 cs. The green 0.25 s is 2.5 frames, so it gets
  // three frames with the last one only 5 cs, keeping the total at 0.75 s.
  EXPECT_EQ(delays, (std::vector<int>{10, 10, 10, 10, 10, 10, 10, 5}));
  gif::AnimatedGifSource source(output.blob, gif::GifTiming::kExact);
  // Exact timing sums the written delays: 7 × 10 cs + 5 cs = 0.75 s.
  EXPECT_NEAR(source.durationSeconds(), 0.75, 0.001);
  const RgbaImage red = source.frameAt(0.2);
  const RgbaImage green = source.frameAt(0.6);
  EXPECT_TRUE(pixelNear(image::testing::pixelAt(red, 20, 15), kRed, 40));
  EXPECT_TRUE(pixelNear(image::testing::pixelAt(green, 20, 15), kGreen, 40));
}

TEST(JoinMedia, ACancelDuringTheFramesStopsTheJoin) {
  // Two 2 s stills, so the first item covers the first half of the progress. Both the video and
  // the GIF paths are checked.
  const std::vector<JoinItem> items{still(kRed, 32, 32, 2.0), still(kGreen, 32, 32, 2.0)};
  for (const OutputFormat format : {OutputFormat::kMp4, OutputFormat::kGif}) {
    SCOPED_TRACE(std::string(wordOf(format)));
    CancelSource cancel;
    double last = 0;
    const std::string failure = failureOf([&] {
      joinMedia(items, format, [&](double fraction) {
        last = fraction;
        if (fraction > 0.3) cancel.cancel();
      }, cancel.token());
    });
    EXPECT_EQ(failure, "AbortError: Cancelled");
    // The cancel fires inside the progress callback; the next per-frame check throws, so no later
    // progress is reported.
    EXPECT_LT(last, 0.5);  // stopped at the next frame, in the first item's second half
  }
}

TEST(JoinMedia, Mp3IsEncodedFromTheJoinedWav) {
  const ClipSpec spec = tone(1.5);
  SKIP_WITHOUT(spec);
  // Two 1.5 s tones; the 3 s result shows that both parts reach the MP3.
  const std::vector<JoinItem> items{clip(spec, "a.wav"), clip(spec, "b.wav")};
  const ConversionOutput output = joinMedia(items, OutputFormat::kMp3);
  EXPECT_EQ(output.mimeType, "audio/mpeg");
  const ProbeResult probe = probeMedia(output.blob);
  ASSERT_EQ(probe.tracks.size(), 1u);
  EXPECT_EQ(probe.tracks[0].type, TrackType::kAudio);
  EXPECT_NEAR(probe.duration, 3, 0.1);
}

TEST(JoinMedia, SharedTextLayerDrawsOnTheJoinedTimeline) {
  const std::vector<JoinItem> items{still(kBlackPixel, 64, 48, 1.0), still(kBlackPixel, 64, 48, 1.0)};
  JoinOptions options;
  // A white box of text from 0.5 s to 1.5 s of the window, which starts at 0.5 s of the join.
  options.window = JoinWindow{0.5, 2};
  // Shared layers are timed from layerOrigin: layer time 0.5–1.0 s is joined 1.0–1.5 s, which is
  // window 0.5–1.0 s.
  options.layerOrigin = 0.5;
  layers::Layer text = layers::newLayerBase(2);
  text.kind = layers::LayerKind::kText;
  text.text = "HHHH";
  text.start = 0.5;
  text.end = 1.0;
  text.size = 30;
  text.color = "#ffffff";
  text.anchor = "middle-center";
  text.shadow = false;
  options.layers = {text};
  const ConversionOutput output = joinMedia(items, OutputFormat::kMp4, {}, {}, kDefaultMaxBytes,
                                            kDefaultMaxSide, kDefaultStillSeconds, options);
  const image::SourceItem result = decodedOutput(output);
  // Joined 1.0–1.5 s is window 0.5–1.0 s: the layer's own 0.5–1.0 s.
  const auto whiteShare = [&](double at) {
    const RgbaImage frame = image::grabFrame(result, at).toRgba();
    int white = 0;
    // Steps by 4 through RGBA and reads only the red channel. On the black stills, a red value
    // above 200 can only come from the white text.
    for (std::size_t i = 0; i < frame.pixels.size(); i += 4) white += frame.pixels[i] > 200 ? 1 : 0;
    return white;
  };
  // The samples at 0.2 and 1.25 s lie outside window 0.5–1.0 s and must hold no text; 0.75 s lies
  // inside it.
  EXPECT_EQ(whiteShare(0.2), 0);
  EXPECT_GT(whiteShare(0.75), 20);
  EXPECT_EQ(whiteShare(1.25), 0);
}

TEST(JoinMedia, SharedAudioLayerPlaysAtItsJoinedTime) {
  const ClipSpec toneSpec = tone(3, 48000, 2);
  SKIP_WITHOUT(toneSpec);
  // Two silent stills of 1.5 s; the shared tone lies at joined 1–2.5 s, the window starts at
  // 0.5 s and the layers' origin is the window start, so the tone plays from window 0.5 s.
  const std::vector<JoinItem> items{still(kRed, 16, 16, 1.5), still(kGreen, 16, 16, 1.5)};
  layers::Layer layer = layers::newLayerBase(3);
  layer.kind = layers::LayerKind::kAudio;
  layer.file = shareBytes(media::testing::makeClip(toneSpec));
  layer.start = 0.5;
  layer.end = 2;
  layer.gain = 1;
  layer.offset = 0;
  JoinOptions options;
  options.layers = {layer};
  options.window = JoinWindow{0.5, 3};
  options.layerOrigin = 0.5;
  const ConversionOutput output = joinMedia(items, OutputFormat::kWav, {}, {}, kDefaultMaxBytes,
                                            kDefaultMaxSide, kDefaultStillSeconds, options);
  const ProbeResult probe = probeMedia(output.blob);
  EXPECT_NEAR(probe.duration, 2.5, 0.02);
  // 16-bit stereo PCM at 48 kHz after the 44-byte header: the loudness of 0.1 s windows.
  const auto loudness = [&](double from) {
    // The offset of 44 skips the WAV header; the samples are read as interleaved 16-bit stereo at
    // 48 kHz.
    const auto* samples = reinterpret_cast<const std::int16_t*>(output.blob->data() + 44);
    const auto first = static_cast<std::size_t>(from * 48000) * 2;
    double peak = 0;
    // The index is frames × 2 for the two channels, and 4800 frames are 0.1 s at 48 kHz. The peak
    // is normalised to 0–1 by 32768.
    for (std::size_t i = first; i < first + 4800 * 2; ++i) peak = std::max(peak, std::abs(samples[i] / 32768.0));
    return peak;
  };
  EXPECT_LT(loudness(0.2), 0.01);  // before the layer
  EXPECT_GT(loudness(0.8), 0.1);   // inside the first still's part
  EXPECT_GT(loudness(1.2), 0.1);   // across into the second still's part
  EXPECT_LT(loudness(2.2), 0.01);  // after the layer's end
}

// ---- visual clips through exportItem ----------------------------------------------------------

TEST(VisualClip, TransparentPngMarginsTakeTheBackground) {
  ExportItem item;
  // A 64 × 36 picture contained in a 64 × 64 frame leaves 14 rows of margin above and below it.
  item.file = image::testing::pngWithTransparency(64, 36);  // blue, top-left quarter clear
  item.name = "clear.png";
  item.mimeType = "image/png";
  item.facts.kind = ItemKind::kImage;
  item.facts.width = 64;
  item.facts.height = 36;
  item.facts.inputFormat = "PNG";
  ConversionSettings settings = defaultSettings(0, 64);
  settings.format = OutputFormat::kMp4;
  settings.resizeMode = ResizeMode::kBoth;
  settings.width = 64;
  // With both sides set and fit "contain", the picture keeps its shape and the rest of the frame
  // is background.
  settings.height = 64;  // margins above and below the picture
  settings.fit = FrameFit::kContain;
  struct Row {
    const char* name;
    std::optional<OutputBackground> background;
    Pixel behind;
  };
  const std::vector<Row> rows = {
      {"no background", std::nullopt, kBlackPixel},
      {"white background", OutputBackground{"#ffffff", false}, kWhitePixel},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ConversionSettings withBackground = settings;
    withBackground.outputBackground = row.background;
    const ConversionOutput output = exportItem(item, withBackground);
    EXPECT_EQ(output.mimeType, "video/mp4");
    const image::SourceItem result = decodedOutput(output);
    EXPECT_EQ(result.facts.width, 64);
    EXPECT_EQ(result.facts.height, 64);
    EXPECT_FALSE(result.facts.audio);
    EXPECT_NEAR(result.facts.durationSeconds, 1, 0.1);  // the default still duration
    const RgbaImage frame = image::grabFrame(result, 0.5).toRgba();
    // (32, 4) lies in the top margin. (8, 20) is picture pixel (8, 6), inside the clear top-left
    // quarter. (48, 40) is picture pixel (48, 26), outside that quarter, so it is blue. Clear
    // areas and margins must both show the background, or black without one.
    EXPECT_TRUE(pixelNear(image::testing::pixelAt(frame, 32, 4), row.behind, 12)) << "margin";
    EXPECT_TRUE(pixelNear(image::testing::pixelAt(frame, 8, 20), row.behind, 12)) << "clear quarter";
    EXPECT_TRUE(pixelNear(image::testing::pixelAt(frame, 48, 40), Pixel{0, 0, 255, 255}, 40)) << "picture";
  }
}

TEST(VisualClip, AnimatedGifBecomesAVideoOfItsTrim) {
  // A GIF of 4 frames of 0.25 s: red, green, red, green.
  const JoinItem red = still(kRed, 32, 32, std::nullopt);
  const JoinItem green = still(kGreen, 32, 32, std::nullopt);
  const std::vector<JoinItem> stills{red, green, red, green};
  SlideshowOptions options;
  options.format = OutputFormat::kGif;
  options.width = 32;
  options.height = 32;
  options.seconds = 0.25;
  // Four slides of 0.25 s make a 1 s GIF that alternates red and green; the checks below confirm
  // this before it is used as a source.
  const ConversionOutput animated = combineImages(stills, options);
  {
    gif::AnimatedGifSource check(animated.blob, gif::GifTiming::kPlayback);
    ASSERT_TRUE(pixelNear(image::testing::pixelAt(check.frameAt(0.35), 16, 16), kGreen, 40));
    ASSERT_TRUE(pixelNear(image::testing::pixelAt(check.frameAt(0.65), 16, 16), kRed, 40));
  }

  ExportItem item;
  item.file = animated.blob;
  item.name = "anim.gif";
  item.mimeType = "image/gif";
  // A GIF is given the video kind with a duration, so exportItem treats it as an animation with a
  // trim and not as a single still.
  item.facts.kind = ItemKind::kVideo;
  item.facts.width = 32;
  item.facts.height = 32;
  item.facts.durationSeconds = 1;
  item.facts.inputFormat = "GIF";
  ConversionSettings settings = defaultSettings(1, 32);
  settings.format = OutputFormat::kWebm;
  // The trim 0.25–1 s starts on the second (green) frame and lasts 0.75 s.
  settings.start = 0.25;
  settings.end = 1;
  const ConversionOutput output = exportItem(item, settings);
  EXPECT_EQ(output.mimeType, "video/webm");
  const image::SourceItem result = decodedOutput(output);
  EXPECT_NEAR(result.facts.durationSeconds, 0.75, 0.1);
  // Output time t shows source time 0.25 + t: 0.1 → 0.35 s (green), 0.4 → 0.65 s (red), 0.6 → 0.85
  // s (green).
  EXPECT_TRUE(pixelNear(centrePixel(result, 0.1), kGreen, 50));
  EXPECT_TRUE(pixelNear(centrePixel(result, 0.4), kRed, 50));
  EXPECT_TRUE(pixelNear(centrePixel(result, 0.6), kGreen, 50));
}

// ---- slideshows -------------------------------------------------------------------------------

TEST(Slideshow, ThirtyStillsOfTwoSecondsAreAcceptedAndThirtyOneAreNot) {
  const JoinItem red = still(kRed, 8, 8, 2.0);
  const JoinItem green = still(kGreen, 8, 8, 2.0);
  std::vector<JoinItem> items;
  // Thirty 2 s slides total 60 s, exactly the slideshow limit, so this is the largest accepted
  // case on both count and duration.
  for (int i = 0; i < 30; ++i) items.push_back(i % 2 == 0 ? red : green);
  SlideshowOptions options;
  options.format = OutputFormat::kGif;
  options.width = 16;
  options.height = 16;
  options.repeat = 2;
  std::vector<double> progress;
  const ConversionOutput output =
      combineImages(items, options, [&](double fraction) { progress.push_back(fraction); });
  ASSERT_TRUE(output.duration);
  // The output duration is the sum of the slide durations: 30 × 2 s.
  EXPECT_DOUBLE_EQ(*output.duration, 60);
  EXPECT_EQ(output.mimeType, "image/gif");
  const Bytes bytes(output.blob->begin(), output.blob->end());
  const gif::testing::ReadGif read = gif::testing::readWithGiflib(bytes);
  ASSERT_EQ(read.frames.size(), 30u);
  // One GIF frame per slide with a delay of 2 s = 200 cs; frames are not repeated at the fps.
  EXPECT_EQ(read.frames[0].control.DelayTime, 200);
  EXPECT_EQ(read.loopCount, 2);
  // Progress is reported once per slide, so there are 30 reports.
  EXPECT_EQ(progress.size(), 30u);
  gif::AnimatedGifSource source(output.blob, gif::GifTiming::kExact);
  EXPECT_TRUE(pixelNear(image::testing::pixelAt(source.frameAt(1), 8, 8), kRed, 40));
  EXPECT_TRUE(pixelNear(image::testing::pixelAt(source.frameAt(3), 8, 8), kGreen, 40));

  items.push_back(red);
  EXPECT_EQ(failureOf([&] { combineImages(items, options); }), "Error: Choose 2–30 still images.");
}

TEST(Slideshow, VideoSlidesHoldTheirDurationsOverTheBackground) {
  SlideshowOptions options;
  options.format = OutputFormat::kMp4;
  options.width = 64;
  options.height = 32;
  options.fps = 10;
  options.background = "#FFFFFF";  // any case
  options.seconds = 0.5;
  // A square red still in a wide frame: white bars at the sides.
  const std::vector<JoinItem> items{still(kRed, 16, 16, std::nullopt), still(kGreen, 16, 16, 1.0)};
  const ConversionOutput output = combineImages(items, options);
  ASSERT_TRUE(output.duration);
  EXPECT_DOUBLE_EQ(*output.duration, 1.5);
  const image::SourceItem result = decodedOutput(output);
  EXPECT_EQ(result.facts.width, 64);
  // The frame is the requested 64 × 32 and not the 16 × 16 size of the stills.
  EXPECT_EQ(result.facts.height, 32);
  EXPECT_NEAR(result.facts.durationSeconds, 1.5, 0.15);
  EXPECT_TRUE(pixelNear(centrePixel(result, 0.25), kRed, 40));
  EXPECT_TRUE(pixelNear(centrePixel(result, 1.0), kGreen, 40));
  const RgbaImage frame = image::grabFrame(result, 1.0).toRgba();
  // A 16 × 16 still contained in 64 × 32 scales to 32 × 32 centred at columns 16–47, so column 4
  // lies in the white side bar.
  EXPECT_TRUE(pixelNear(image::testing::pixelAt(frame, 4, 16), kWhitePixel, 12));

  // A fired token makes the slideshow fail with "Aborted", where joinMedia's cancellation reads
  // "Cancelled".
  CancelSource cancel;
  cancel.cancel();
  EXPECT_EQ(failureOf([&] { combineImages(items, options, {}, cancel.token()); }),
            "AbortError: Aborted");
}

}  // namespace
}  // namespace zezido::join
