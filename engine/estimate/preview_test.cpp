/*
 * Runs measuredPreview and measureSections against real encodes of generated clips and stills, and
 * against converters that record or script each requested section. The placement tests use a
 * linear converter, so the expected sections and the extrapolated estimate are exact arithmetic.
 * The preview tests check which sections were encoded, what is shown as original, output and clip,
 * and which estimate method results. Cancellation is fired before the call, during a transcode and
 * during a codec-worker encode. The last test compares the estimate with a real export of a looped
 * recording.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "engine/common/error.h"
#include "engine/estimate/estimate.h"
#include "engine/export/item_from_file.h"
#include "engine/image/collaborators.h"
#include "engine/image/frame_times.h"
#include "engine/image/still_codecs.h"
#include "engine/media/memory_io.h"
#include "engine/media/testing/clip_maker.h"

namespace zezido {
namespace {

using media::testing::AudioTrackSpec;
using media::testing::ClipSpec;
using media::testing::VideoTrackSpec;

// Every encode capability flag is set, so intake rules out no format.
constexpr EncodeCapabilities kEverything{true, true, true, true};

// Skips the test when the clip generator lacks an encoder the spec needs. It expands to an if
// statement, so it must stand as a statement of its own.
#define SKIP_WITHOUT(spec) \
  if (!media::testing::encodersAvailable(spec)) GTEST_SKIP() << "encoder missing"

// A small H.264 clip with an AAC track: `seconds` long at `fps` frames per second.
ClipSpec videoSpec(double seconds, int fps = 5, int width = 160, int height = 120) {
  // The key-frame interval equals the frame rate, one key frame a second. The frame count is
  // duration × fps rounded, e.g. 60 s at 4 fps is 240 frames.
  return ClipSpec{.muxer = "mp4",
                  .video = {VideoTrackSpec{.width = width,
                                           .height = height,
                                           .frameRate = fps,
                                           .frameCount = static_cast<int>(std::lround(seconds * fps)),
                                           .keyFrameInterval = fps}},
                  .audio = {AudioTrackSpec{.seconds = seconds}}};
}

// Builds the export item and its default settings from the bytes, with every encoder allowed.
IntakeItem intake(Bytes bytes, std::string name, std::string mime) {
  return itemFromFile(shareBytes(std::move(bytes)), std::move(name), std::move(mime), kEverything);
}

// A gradient still as PNG bytes.
Bytes gradientPng(int width, int height) {
  // Red rises with x, green with y, and blue cycles with x + y; alpha is always opaque.
  RgbaImage picture(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* pixel = picture.at(x, y);
      pixel[0] = static_cast<std::uint8_t>(x * 255 / width);
      pixel[1] = static_cast<std::uint8_t>(y * 255 / height);
      pixel[2] = static_cast<std::uint8_t>((x + y) % 256);
      pixel[3] = 255;
    }
  }
  return image::encodePng(picture);
}

// Records a failure when the media is missing or not PNG. A missing one returns an empty image, so
// the caller's size checks fail instead of dereferencing nothing.
RgbaImage pngPicture(const std::optional<PreviewMedia>& media) {
  EXPECT_TRUE(media);
  if (!media) return {};
  EXPECT_EQ(media->mimeType, "image/png");
  return image::decodePng(*media->bytes);
}

// A section as [start, end) seconds on the source timeline.
struct Section {
  double start;
  double end;
};

// Converts through exportItem and writes down every section it was asked for.
class RecordingConverter {
 public:
  // Every call is appended in order, so tests can check the sequence: played clip, picture, then
  // measured sections. An unset end is recorded as -1. The lambda captures this, so the converter
  // must outlive the returned options.
  PreviewOptions options() {
    PreviewOptions options;
    options.convert = [this](const ExportItem& item, const ConversionSettings& settings,
                             const CancelToken& signal) {
      sections.push_back({settings.start.value_or(0), settings.end.value_or(-1)});
      // The real export runs without a progress callback, and its byte count is kept beside the
      // section.
      ConversionOutput output = exportItem(item, settings, {}, signal);
      bytes.push_back(output.bytes);
      return output;
    };
    return options;
  }
  std::vector<Section> sections;
  std::vector<std::int64_t> bytes;
};

// The counts must match exactly; times match within 1e-9 s, since the middle positions come from
// floating-point arithmetic.
void expectSections(const std::vector<Section>& actual, const std::vector<Section>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t k = 0; k < expected.size(); ++k) {
    EXPECT_NEAR(actual[k].start, expected[k].start, 1e-9) << k;
    EXPECT_NEAR(actual[k].end, expected[k].end, 1e-9) << k;
  }
}

// ---------------------------------------------------------------------------------------------
// Section placement, with a converter that answers 1000 bytes per second plus 100.

TEST(MeasureSections, PlacesSectionsAtStartMiddleAndEndAroundTheFirst) {
  // In the trim 10–20 row, the start 10 lies on the first section and is skipped, the middle is
  // (10 + 20 − 0.75) ÷ 2 = 14.625, and the end is 19.25. In the audio row, 0 lies a full second
  // from 1 and is encoded, the middle 3.625 then makes three, and the end is never tried.
  const struct {
    const char* name;
    OutputFormat format;
    double start, end;
    Section first;
    std::vector<Section> encoded;
  } cases[] = {
      {"60 s mp4 from 0", OutputFormat::kMp4, 0, 60, {0, 2}, {{29.625, 30.375}, {59.25, 60}}},
      // 29.625 lies exactly half a section from 30: skipped.
      {"60 s mp4 from the middle", OutputFormat::kMp4, 0, 60, {30, 32}, {{0, 0.75}, {59.25, 60}}},
      {"60 s mp4 at the end", OutputFormat::kMp4, 0, 60, {58, 60}, {{0, 0.75}, {29.625, 30.375}}},
      {"trim 10-20", OutputFormat::kWebm, 10, 20, {10, 12}, {{14.625, 15.375}, {19.25, 20}}},
      {"4.5 s", OutputFormat::kMp4, 0, 4.5, {0, 2}, {{1.875, 2.625}, {3.75, 4.5}}},
      // GIF sections are 1 s long; 5.5 lies half a second from 5.
      {"12 s gif", OutputFormat::kGif, 0, 12, {5, 6}, {{0, 1}, {11, 12}}},
      {"audio", OutputFormat::kM4a, 0, 8, {1, 6}, {{0, 0.75}, {3.625, 4.375}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExportItem item;
    item.facts.durationSeconds = 60;
    ConversionSettings settings;
    settings.format = c.format;
    settings.start = c.start;
    settings.end = c.end;
    std::vector<Section> sections;
    PreviewOptions options;
    // Answers 1000 bytes per second plus 100 for whatever section it gets, so the estimate can be
    // recomputed from the sections alone.
    options.convert = [&](const ExportItem&, const ConversionSettings& section, const CancelToken&) {
      sections.push_back({*section.start, *section.end});
      ConversionOutput output;
      output.bytes = std::llround((*section.end - *section.start) * 1000) + 100;
      return output;
    };
    // The first section is sized by the same rule but never passed to the converter, so only the
    // encoded list should appear in sections.
    const auto firstBytes = std::llround((c.first.end - c.first.start) * 1000) + 100;
    const SizeEstimate estimate =
        measureSections(item, settings, {c.first.start, c.first.end, firstBytes}, {}, options);
    expectSections(sections, c.encoded);
    double bytes = static_cast<double>(firstBytes);
    double seconds = c.first.end - c.first.start;
    for (const Section& s : c.encoded) {
      bytes += std::llround((s.end - s.start) * 1000) + 100;
      seconds += s.end - s.start;
    }
    // The summed bytes over the summed seconds, times the trim; in the first row the seconds are 2
    // + 0.75 + 0.75 = 3.5.
    EXPECT_DOUBLE_EQ(estimate.low, bytes / seconds * (c.end - c.start));
    EXPECT_EQ(estimate.high, estimate.low);
    EXPECT_EQ(estimate.method, measuredSectionsMethod(3));
  }
}

TEST(MeasureSections, AShortTrimIsTheFirstMeasurementItself) {
  // Spans of 1, 3 and exactly 4 s are all short, so the first measurement comes back as exact and
  // the converter is never called.
  for (double end : {1.0, 3.0, 4.0}) {
    ExportItem item;
    item.facts.durationSeconds = 10;
    ConversionSettings settings;
    settings.format = OutputFormat::kMp4;
    settings.start = 0;
    settings.end = end;
    PreviewOptions options;
    int calls = 0;
    options.convert = [&](const ExportItem&, const ConversionSettings&, const CancelToken&) {
      ++calls;
      return ConversionOutput{};
    };
    const SizeEstimate estimate = measureSections(item, settings, {0, end, 12345}, {}, options);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(estimate, (SizeEstimate{12345, 12345, std::string(kShortClipMethod)}));
  }
}

// ---------------------------------------------------------------------------------------------
// Video outputs

TEST(MeasuredPreview, AThreeSecondVideoIsEncodedWhole) {
  const ClipSpec spec = videoSpec(3);
  SKIP_WITHOUT(spec);
  const IntakeItem source = intake(media::testing::makeClip(spec), "clip.mp4", "video/mp4");
  for (OutputFormat format : {OutputFormat::kMp4, OutputFormat::kWebm}) {
    SCOPED_TRACE(std::string(wordOf(format)));
    ConversionSettings settings = source.settings;
    settings.format = format;
    RecordingConverter converter;
    // The trim is unset, so the 3 s clip is within the 4 s limit and encoded whole in one call;
    // position 1.5 only picks the shown frames.
    const PreviewResult result =
        measuredPreview(source.item, settings, 1.5, CancelToken(), converter.options());
    ASSERT_FALSE(result.error) << *result.error;
    expectSections(converter.sections, {{0, 3}});
    EXPECT_EQ(result.start, 0);
    EXPECT_EQ(result.end, 3);
    ASSERT_TRUE(result.clip);
    EXPECT_EQ(result.clip->mimeType, format == OutputFormat::kMp4 ? "video/mp4" : "video/webm");
    ASSERT_TRUE(result.estimate);
    EXPECT_EQ(result.estimate->method, kShortClipMethod);
    // With one encode, the estimate, the recorded byte count and the played clip's size are the
    // same number.
    EXPECT_EQ(result.estimate->low, static_cast<double>(converter.bytes[0]));
    EXPECT_EQ(result.estimate->low, static_cast<double>(result.clip->bytes->size()));
    const RgbaImage original = pngPicture(result.original);
    EXPECT_EQ(original.width, 160);
    EXPECT_EQ(original.height, 120);
    const RgbaImage output = pngPicture(result.output);
    EXPECT_EQ(output.width, 160);
    EXPECT_EQ(output.height, 120);
  }
}

TEST(MeasuredPreview, ASixtySecondVideoMeasuresThreeSectionsAndExtrapolates) {
  const ClipSpec spec = videoSpec(60, 4);
  SKIP_WITHOUT(spec);
  const IntakeItem source = intake(media::testing::makeClip(spec), "long.mp4", "video/mp4");
  ConversionSettings settings = source.settings;
  settings.format = OutputFormat::kMp4;
  settings.resizeMode = ResizeMode::kWidth;
  // Width 80 from a 160×120 source, so the output frame below is expected at 80×60.
  settings.width = 80;
  RecordingConverter converter;
  // Position 0 plays 0–2 s. measureSections then skips the start and encodes the middle
  // 29.625–30.375 and the end 59.25–60, 3.5 s in all.
  const PreviewResult result =
      measuredPreview(source.item, settings, 0, CancelToken(), converter.options());
  ASSERT_FALSE(result.error) << *result.error;
  expectSections(converter.sections, {{0, 2}, {29.625, 30.375}, {59.25, 60}});
  EXPECT_EQ(result.start, 0);
  EXPECT_EQ(result.end, 2);
  ASSERT_TRUE(result.estimate);
  EXPECT_EQ(result.estimate->method,
            "Measured 3 encoded sections · approximate; scene complexity varies");
  const double measured =
      static_cast<double>(converter.bytes[0] + converter.bytes[1] + converter.bytes[2]);
  EXPECT_DOUBLE_EQ(result.estimate->low, measured / 3.5 * 60);
  EXPECT_EQ(result.estimate->high, result.estimate->low);
  // The output picture is the encoded clip's, at the output size.
  const RgbaImage output = pngPicture(result.output);
  EXPECT_EQ(output.width, 80);
  EXPECT_EQ(output.height, 60);
}

TEST(MeasuredPreview, AConversionFailureIsTheErrorBesideTheOriginal) {
  const ClipSpec spec = videoSpec(2);
  SKIP_WITHOUT(spec);
  const IntakeItem source = intake(media::testing::makeClip(spec), "clip.mp4", "video/mp4");
  ConversionSettings settings = source.settings;
  settings.format = OutputFormat::kMp4;
  settings.videoBitrateMode = VideoBitrateMode::kCustom;
  // 5 kb/s lies outside the 40–20000 kb/s range the export accepts, so the real export fails.
  settings.videoBitrate = 5;
  // Default options, so the real export runs and its message becomes the preview's error.
  const PreviewResult result = measuredPreview(source.item, settings, 0.5);
  ASSERT_TRUE(result.error);
  EXPECT_EQ(*result.error, "Video bitrate must be between 40 and 20000 kb/s.");
  // The original, grabbed on its own thread, is kept beside the error; everything derived from the
  // conversion stays empty.
  EXPECT_TRUE(result.original);
  EXPECT_FALSE(result.output);
  EXPECT_FALSE(result.clip);
  EXPECT_FALSE(result.estimate);
  EXPECT_FALSE(result.start);
}

// A still to video: the whole clip, its first frame, its exact size. The converter stands in for
// the still-image video encoder with a clip of the target size.
TEST(MeasuredPreview, AStillVideoIsExact) {
  const ClipSpec clipSpec = videoSpec(2, 5, 64, 48);
  SKIP_WITHOUT(clipSpec);
  const SharedBytes clip = shareBytes(media::testing::makeClip(clipSpec));
  const IntakeItem still = intake(gradientPng(64, 48), "still.png", "image/png");
  ConversionSettings settings = still.settings;
  settings.format = OutputFormat::kMp4;
  PreviewOptions options;
  // Passing the intake's preview makes the original that exact media instead of a grabbed frame.
  options.stillPreview = PreviewMedia{still.inspected->preview, still.inspected->previewMimeType};
  int calls = 0;
  // Returns the same prepared 2 s clip for any request. The call count shows the whole clip is
  // encoded once and nothing else is measured.
  options.convert = [&](const ExportItem&, const ConversionSettings&, const CancelToken&) {
    ++calls;
    return ConversionOutput{clip, "video/mp4", static_cast<std::int64_t>(clip->size()), 2.0};
  };
  const PreviewResult result = measuredPreview(still.item, settings, 0, CancelToken(), options);
  ASSERT_FALSE(result.error) << *result.error;
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(result.original, options.stillPreview);
  // The output is the clip's frame at 0, decoded at the clip's 64×48.
  const RgbaImage output = pngPicture(result.output);
  EXPECT_EQ(output.width, 64);
  EXPECT_EQ(output.height, 48);
  EXPECT_FALSE(result.clip);
  EXPECT_EQ(result.estimate, (SizeEstimate{static_cast<double>(clip->size()),
                                           static_cast<double>(clip->size()),
                                           std::string(kStillVideoMethod)}));
}

// ---------------------------------------------------------------------------------------------
// GIF outputs

TEST(MeasuredPreview, GifLimitsAreThePreviewErrorWithoutEncoding) {
  const ClipSpec spec = videoSpec(20, 2);
  SKIP_WITHOUT(spec);
  const IntakeItem source = intake(media::testing::makeClip(spec), "clip.mp4", "video/mp4");
  const struct {
    const char* name;
    double end;
    int fps;
  } cases[] = {{"20 s", 20, 10}, {"15.01 s", 15.01, 1}, {"301 frames", 10.01, 30}};
  // 20 s exceeds 15 s, and 15.01 s exceeds it even at 1 fps. 10.01 s at 30 fps is ceil(300.3) =
  // 301 frames, one over the 300 limit.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConversionSettings settings = source.settings;
    settings.format = OutputFormat::kGif;
    settings.start = 0;
    settings.end = c.end;
    settings.gifFps = c.fps;
    RecordingConverter converter;
    const PreviewResult result =
        measuredPreview(source.item, settings, 3, CancelToken(), converter.options());
    ASSERT_TRUE(result.error);
    EXPECT_EQ(*result.error, kGifLimitMessage);
    // No section was requested, so the limits are checked before any encode; the original is still
    // grabbed.
    EXPECT_TRUE(converter.sections.empty());
    EXPECT_TRUE(result.original);
    EXPECT_FALSE(result.output);
    EXPECT_FALSE(result.estimate);
  }
}

TEST(MeasuredPreview, GifSectionsAndTheFrameAtThePosition) {
  const ClipSpec spec = videoSpec(12, 4);
  SKIP_WITHOUT(spec);
  const IntakeItem source = intake(media::testing::makeClip(spec), "clip.mp4", "video/mp4");
  // The 2–5 s trim is within 4 s, so it plays whole, and the 3–3.1 s picture GIF is the only other
  // encode. At position 5 the clip is 5–6, and the middle candidate 5.5 lies half a second from 5
  // and is skipped. At 11.95 the clip is clamped to 11–12, the picture GIF is cut to 11.95–12 by
  // the trim end, and 0–1 plus the middle 5.5–6.5 make three measurements.
  const struct {
    const char* name;
    double start, end, position;
    std::vector<Section> sections;  // clip, picture, then the measured ones
    std::string method;
  } cases[] = {
      {"whole short trim", 2, 5, 3, {{2, 5}, {3, 3.1}}, std::string(kShortClipMethod)},
      {"one second at the position", 0, 12, 5, {{5, 6}, {5, 5.1}, {0, 1}, {11, 12}},
       measuredSectionsMethod(3)},
      {"cut at the trim end", 0, 12, 11.95, {{11, 12}, {11.95, 12}, {0, 1}, {5.5, 6.5}},
       measuredSectionsMethod(3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConversionSettings settings = source.settings;
    settings.format = OutputFormat::kGif;
    settings.start = c.start;
    settings.end = c.end;
    settings.gifFps = 4;
    RecordingConverter converter;
    const PreviewResult result =
        measuredPreview(source.item, settings, c.position, CancelToken(), converter.options());
    ASSERT_FALSE(result.error) << *result.error;
    expectSections(converter.sections, c.sections);
    ASSERT_TRUE(result.clip);
    EXPECT_EQ(result.clip->mimeType, "image/gif");
    EXPECT_EQ(result.start, c.sections[0].start);
    EXPECT_EQ(result.end, c.sections[0].end);
    ASSERT_TRUE(result.estimate);
    EXPECT_EQ(result.estimate->method, c.method);
    const RgbaImage output = pngPicture(result.output);
    // The output frame keeps the source size.
    EXPECT_EQ(output.width, 160);
    EXPECT_EQ(output.height, 120);
  }
}

// ---------------------------------------------------------------------------------------------
// Audio outputs

TEST(MeasuredPreview, AudioPlaysAFiveSecondSectionAndOggAsWav) {
  // An 8 s, 48 kHz audio-only MP4 with no video track.
  const ClipSpec spec{.muxer = "mp4", .audio = {AudioTrackSpec{.sampleRate = 48000, .seconds = 8}}};
  SKIP_WITHOUT(spec);
  const IntakeItem source = intake(media::testing::makeClip(spec), "tone.m4a", "audio/mp4");
  // Ogg plays as its WAV copy, so its clip is audio/wav with its own note; the other formats play
  // the encoded section itself.
  const struct {
    OutputFormat format;
    const char* clipMime;
    std::string_view note;
  } formats[] = {
      {OutputFormat::kWav, "audio/wav", kAudioPreviewNote},
      {OutputFormat::kM4a, "audio/mp4", kAudioPreviewNote},
      {OutputFormat::kMp3, "audio/mpeg", kAudioPreviewNote},
      {OutputFormat::kOgg, "audio/wav", kOggPreviewNote},
  };
  // At position 1 the 0–8 trim plays 1–6, and at 7.5 the start is clamped to 8 − 2 = 6. The 2–6
  // trim is 4 s, short for both the played section and the estimate.
  const struct {
    double start, end, position;
    Section section;
    std::string method;
  } trims[] = {
      {0, 8, 1, {1, 6}, measuredSectionsMethod(3)},
      // Two seconds before the end at the latest.
      {0, 8, 7.5, {6, 8}, measuredSectionsMethod(3)},
      {2, 6, 5, {2, 6}, std::string(kShortClipMethod)},
  };
  for (const auto& f : formats) {
    for (const auto& t : trims) {
      SCOPED_TRACE(std::string(wordOf(f.format)) + " at " + std::to_string(t.position));
      ConversionSettings settings = source.settings;
      settings.format = f.format;
      settings.start = t.start;
      settings.end = t.end;
      RecordingConverter converter;
      const PreviewResult result =
          measuredPreview(source.item, settings, t.position, CancelToken(), converter.options());
      ASSERT_FALSE(result.error) << *result.error;
      ASSERT_FALSE(converter.sections.empty());
      // Only the first recorded conversion is the played section; later ones are measurements, and
      // the WAV copy of Ogg does not go through the converter.
      expectSections({converter.sections[0]}, {t.section});
      EXPECT_EQ(result.start, t.section.start);
      EXPECT_EQ(result.end, t.section.end);
      ASSERT_TRUE(result.clip);
      EXPECT_EQ(result.clip->mimeType, f.clipMime);
      if (f.format == OutputFormat::kOgg) {
        EXPECT_EQ(asText(*result.clip->bytes).substr(0, 4), "RIFF");
        // The played copy is the decoded Opus section: 48 kHz 16-bit stereo of its length.
        const double seconds = (static_cast<double>(result.clip->bytes->size()) - 44) / (48000 * 4);
        EXPECT_NEAR(seconds, t.section.end - t.section.start, 0.05);
      }
      EXPECT_EQ(result.note, std::string(f.note));
      // An audio-only source has no picture, so neither an original nor an output frame is made.
      EXPECT_FALSE(result.original);
      EXPECT_FALSE(result.output);
      ASSERT_TRUE(result.estimate);
      EXPECT_EQ(result.estimate->method, t.method);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Image outputs

TEST(MeasuredPreview, ImagesOfAStillAreTheEncodedPictureExactly) {
  const IntakeItem still = intake(gradientPng(96, 64), "still.png", "image/png");
  const struct {
    OutputFormat format;
    const char* outputMime;
    bool outputIsTheFile;
  } cases[] = {
      {OutputFormat::kPng, "image/png", true},
      {OutputFormat::kJpg, "image/jpeg", true},
      {OutputFormat::kWebp, "image/png", false},
      {OutputFormat::kAvif, "image/png", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(wordOf(c.format)));
    ConversionSettings settings = still.settings;
    settings.format = c.format;
    // The direct export gives the reference bytes and size; for PNG and JPEG the preview must
    // encode to the very same bytes.
    const ConversionOutput exported = exportItem(still.item, settings);
    PreviewOptions options;
    options.stillPreview = PreviewMedia{still.inspected->preview, still.inspected->previewMimeType};
    // No converter is set, so the preview runs the real export as well.
    const PreviewResult result = measuredPreview(still.item, settings, 0, CancelToken(), options);
    ASSERT_FALSE(result.error) << *result.error;
    EXPECT_EQ(result.original, options.stillPreview);
    ASSERT_TRUE(result.output);
    EXPECT_EQ(result.output->mimeType, c.outputMime);
    // PNG and JPEG are shown as the file itself, while WebP and AVIF are decoded to PNG at the
    // source size.
    if (c.outputIsTheFile) {
      EXPECT_EQ(*result.output->bytes, *exported.blob);
    } else {
      const RgbaImage picture = pngPicture(result.output);
      EXPECT_EQ(picture.width, 96);
      EXPECT_EQ(picture.height, 64);
    }
    EXPECT_EQ(result.estimate, (SizeEstimate{static_cast<double>(exported.bytes),
                                             static_cast<double>(exported.bytes),
                                             std::string(kStillImageMethod)}));
    EXPECT_FALSE(result.clip);
  }
}

TEST(MeasuredPreview, AnIconShowsItsLargestPicture) {
  // A 300×300 still exported at three icon sizes, so the largest entry is 128×128.
  const IntakeItem still = intake(gradientPng(300, 300), "logo.png", "image/png");
  ConversionSettings settings = still.settings;
  settings.format = OutputFormat::kIco;
  settings.iconSizes = std::vector<int>{16, 48, 128};
  const ConversionOutput exported = exportItem(still.item, settings);
  const PreviewResult result = measuredPreview(still.item, settings, 0);
  ASSERT_FALSE(result.error) << *result.error;
  const RgbaImage largest = pngPicture(result.output);
  EXPECT_EQ(largest.width, 128);
  EXPECT_EQ(largest.height, 128);
  // The estimate must equal the size of the whole ICO file from the direct export.
  EXPECT_EQ(result.estimate, (SizeEstimate{static_cast<double>(exported.bytes),
                                           static_cast<double>(exported.bytes),
                                           std::string(kIconMethod)}));
  // Without a still preview the original is the decoded still as PNG.
  const RgbaImage original = pngPicture(result.original);
  EXPECT_EQ(original.width, 300);
}

TEST(MeasuredPreview, FramesOfAVideoAndImageSequences) {
  const ClipSpec spec = videoSpec(4, 5);
  SKIP_WITHOUT(spec);
  const IntakeItem source = intake(media::testing::makeClip(spec), "clip.mp4", "video/mp4");

  // A frame picked by time: the preview shows that frame whatever the position.
  ConversionSettings single = source.settings;
  single.format = OutputFormat::kPng;
  single.framePosition = FramePosition::kTime;
  single.frameTime = 2.4;
  const ConversionOutput frame = exportItem(source.item, single);
  // Position 0.2 is replaced by the frame time 2.4 that the settings pick, so the output matches
  // the export at 2.4.
  const PreviewResult picked = measuredPreview(source.item, single, 0.2);
  ASSERT_FALSE(picked.error) << *picked.error;
  EXPECT_EQ(*picked.output->bytes, *frame.blob);
  EXPECT_EQ(picked.estimate, (SizeEstimate{static_cast<double>(frame.bytes),
                                           static_cast<double>(frame.bytes),
                                           std::string(kVideoFrameImageMethod)}));

  // A sequence: the frame at the position, times the number of frames.
  ConversionSettings sequence = source.settings;
  sequence.format = OutputFormat::kJpg;
  sequence.imageMode = ImageMode::kSequence;
  // Two frames a second over the 4 s clip; the count below checks that this yields 8 frame times.
  sequence.sequenceFps = 2;
  // The reference is the same settings in single mode at the position, which is what the preview
  // encodes for a sequence.
  ConversionSettings atPosition = sequence;
  atPosition.imageMode = ImageMode::kSingle;
  atPosition.framePosition = FramePosition::kTime;
  atPosition.frameTime = 1.2;
  const ConversionOutput sample = exportItem(source.item, atPosition);
  const PreviewResult sampled = measuredPreview(source.item, sequence, 1.2);
  ASSERT_FALSE(sampled.error) << *sampled.error;
  EXPECT_EQ(sampled.output->mimeType, "image/jpeg");
  EXPECT_EQ(*sampled.output->bytes, *sample.blob);
  const auto frames = image::sequenceTimes(source.item.facts, sequence).size();
  EXPECT_EQ(frames, 8u);
  // The estimate is the one picture's bytes × 8.
  EXPECT_EQ(sampled.estimate,
            (SizeEstimate{static_cast<double>(sample.bytes) * 8, static_cast<double>(sample.bytes) * 8,
                          std::string(kSequenceMethod)}));
}

// ---------------------------------------------------------------------------------------------
// Cancellation

TEST(MeasuredPreview, AFiredSignalFailsWithCancelled) {
  const ClipSpec spec = videoSpec(2);
  SKIP_WITHOUT(spec);
  const IntakeItem source = intake(media::testing::makeClip(spec), "clip.mp4", "video/mp4");
  CancelSource cancel;
  // Fired before the call, so the first cancel check throws before any work.
  cancel.cancel();
  try {
    measuredPreview(source.item, source.settings, 0, cancel.token());
    FAIL() << "no failure";
  } catch (const EngineError& error) {
    EXPECT_EQ(error.printed(), "AbortError: Cancelled");
  }
}

// Cancelling while the transcode runs stops the transcode itself (it never hands back an
// output), and the preview fails with the engine's cancellation.
TEST(MeasuredPreview, ACancelReachesTheRunningTranscode) {
  const ClipSpec spec = videoSpec(20, 25, 320, 240);
  SKIP_WITHOUT(spec);
  const IntakeItem source = intake(media::testing::makeClip(spec), "clip.mp4", "video/mp4");
  ConversionSettings settings = source.settings;
  settings.format = OutputFormat::kWebm;
  settings.start = 0;
  settings.end = 4;  // encoded whole: one long transcode
  CancelSource cancel;
  bool finished = false;
  std::string exportFailure;
  PreviewOptions options;
  // Cancels from the export's own progress callback once progress is positive, so the cancel lands
  // mid-transcode.
  options.convert = [&](const ExportItem& item, const ConversionSettings& section,
                        const CancelToken& signal) {
    try {
      ConversionOutput output = exportItem(
          item, section, [&](double fraction) {
            if (fraction > 0) cancel.cancel();
          },
          signal);
      finished = true;
      return output;
    } catch (const EngineError& error) {
      // The export's abort is recorded, then rethrown for the preview to replace with its own
      // cancellation.
      exportFailure = error.printed();
      throw;
    }
  };
  try {
    measuredPreview(source.item, settings, 1, cancel.token(), options);
    FAIL() << "no failure";
  } catch (const EngineError& error) {
    EXPECT_EQ(error.printed(), "AbortError: Cancelled");
  }
  EXPECT_FALSE(finished);
  // The transcode's message differs from the preview's, which shows the cancel reached the running
  // conversion and not only a later check.
  EXPECT_EQ(exportFailure, "AbortError: Conversion has been canceled.");
}

// The same for a WebP picture in the codec worker: the worker is stopped mid-encode.
TEST(MeasuredPreview, ACancelStopsTheCodecWorker) {
  // A noisy picture large enough that encoding it takes far longer than the cancel below.
  RgbaImage noise(3000, 2000);
  // A linear congruential generator seeded with 12345 fills every byte from the top eight bits of
  // its 32-bit state, which wraps modulo 2^32.
  std::uint32_t state = 12345;
  for (std::uint8_t& byte : noise.pixels) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<std::uint8_t>(state >> 24);
  }
  // Alpha is then set opaque on every pixel.
  for (int y = 0; y < noise.height; ++y) {
    for (int x = 0; x < noise.width; ++x) noise.at(x, y)[3] = 255;
  }
  const IntakeItem still = intake(image::encodePng(noise), "noise.png", "image/png");
  ConversionSettings settings = still.settings;
  settings.format = OutputFormat::kWebp;
  settings.webpLossless = true;
  CancelSource cancel;
  std::mutex mutex;
  std::condition_variable started;
  bool converting = false;
  bool finished = false;
  PreviewOptions options;
  // With the still preview supplied, no grab thread runs, so the encode is the only work to
  // cancel.
  options.stillPreview = PreviewMedia{still.inspected->preview, still.inspected->previewMimeType};
  options.convert = [&](const ExportItem& item, const ConversionSettings& section,
                        const CancelToken& signal) {
    {
      // Setting the flag under the lock before notifying means the canceller cannot miss the
      // wakeup.
      std::lock_guard lock(mutex);
      converting = true;
    }
    started.notify_all();
    ConversionOutput output = exportItem(item, section, {}, signal);
    finished = true;
    return output;
  };
  // Waits until the conversion has begun, then 50 ms more, so the cancel lands inside the worker's
  // encode.
  std::thread canceller([&] {
    std::unique_lock lock(mutex);
    started.wait(lock, [&] { return converting; });
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel.cancel();
  });
  try {
    measuredPreview(still.item, settings, 0, cancel.token(), options);
    // ADD_FAILURE rather than FAIL: FAIL returns at once, and destroying the still-joinable
    // canceller thread would call std::terminate.
    ADD_FAILURE() << "no failure";
  } catch (const EngineError& error) {
    EXPECT_EQ(error.printed(), "AbortError: Cancelled");
  }
  canceller.join();
  EXPECT_FALSE(finished);
}

// ---------------------------------------------------------------------------------------------
// A real recording: the measured estimate against the size of the real export.

// 30 s of the shared street recording: its video packets copied four times in a row (each pass
// starts on a key frame), cut at 30 s by the trim.
SharedBytes loopedRecording(const std::filesystem::path& path, int passes) {
  // Returns null on any read, demux or mux failure, which the test's assertion then reports.
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  const SharedBytes file = shareBytes(Bytes(std::istreambuf_iterator<char>(in), {}));
  media::MemoryOutput sink;
  AVFormatContext* raw = nullptr;
  // Muxes MP4 into memory through the sink's IO.
  if (avformat_alloc_output_context2(&raw, nullptr, "mp4", nullptr) < 0) return nullptr;
  const media::OutputFormatPtr output(raw);
  output->pb = sink.io();
  AVStream* stream = nullptr;
  std::int64_t offset = 0;
  // Each pass opens the file afresh and copies only the packets of its best video stream.
  for (int pass = 0; pass < passes; ++pass) {
    media::MemoryInput input(file, "unreadable sample");
    AVFormatContext* context = input.context();
    const int index = av_find_best_stream(context, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (index < 0) return nullptr;
    AVStream* source = context->streams[index];
    // The output stream and header are created once, from the first pass's codec parameters.
    // Clearing codec_tag leaves the tag to the MP4 muxer.
    if (!stream) {
      stream = avformat_new_stream(output.get(), nullptr);
      avcodec_parameters_copy(stream->codecpar, source->codecpar);
      stream->codecpar->codec_tag = 0;
      stream->time_base = source->time_base;
      if (avformat_write_header(output.get(), nullptr) < 0) return nullptr;
    }
    const media::PacketPtr packet = media::makePacket();
    std::int64_t last = 0;
    while (av_read_frame(context, packet.get()) >= 0) {
      if (packet->stream_index == index) {
        // Timestamps are rescaled first, so the offset added after, and the end tracked in last,
        // are in the output time base.
        av_packet_rescale_ts(packet.get(), source->time_base, stream->time_base);
        packet->pts += offset;
        packet->dts += offset;
        last = std::max(last, packet->pts + packet->duration);
        packet->stream_index = 0;
        if (av_interleaved_write_frame(output.get(), packet.get()) < 0) return nullptr;
      }
      av_packet_unref(packet.get());
    }
    // The next pass starts where this one's latest pts + duration ended, so timestamps keep rising
    // across passes.
    offset = last;
  }
  if (av_write_trailer(output.get()) < 0) return nullptr;
  // Detached from the sink before its bytes are taken.
  output->pb = nullptr;
  return shareBytes(sink.take());
}

TEST(MeasuredPreview, MeasuredMp4EstimateIsCloseToTheExport) {
  // An environment variable can name the media folder; without the file the test is skipped.
  const char* folder = std::getenv("ZEZIDO_SHARED_MEDIA");
  const std::filesystem::path path =
      std::filesystem::path(folder ? folder : "/work/shared/media") / "city_720p_h264.mp4";
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "sample media absent: " << path;
  const SharedBytes recording = loopedRecording(path, 4);
  ASSERT_TRUE(recording);
  IntakeItem source = itemFromFile(recording, "city.mp4", "video/mp4", kEverything);
  ASSERT_GE(source.item.facts.durationSeconds, 30);
  ConversionSettings settings = source.settings;
  settings.format = OutputFormat::kMp4;
  settings.start = 0;
  settings.end = 30;
  // Position 15 plays 15–17 s. The start 0 is encoded, the middle 14.625 lies 0.375 s from 15 and
  // is skipped, and the end 29.25–30 completes three sections.
  const PreviewResult preview = measuredPreview(source.item, settings, 15);
  ASSERT_FALSE(preview.error) << *preview.error;
  ASSERT_TRUE(preview.estimate);
  EXPECT_EQ(preview.estimate->method, measuredSectionsMethod(3));
  const ConversionOutput exported = exportItem(source.item, settings);
  const double ratio = preview.estimate->low / static_cast<double>(exported.bytes);
  // x264's one-pass rate control starts every encode below its target and reaches it over the
  // first seconds, so sections of 0.75-2 s weigh less per second than the whole export: on this
  // recording the three sections read about 15 % low (ffmpeg's own encodes of the same sections
  // show the same). The bound keeps that and catches wrong sections or extrapolation.
  RecordProperty("estimateToExport", std::to_string(ratio));
  // The ratio is also recorded as a test property, so it appears in the test report.
  EXPECT_GT(ratio, 0.80) << "estimated " << preview.estimate->low << ", exported "
                         << exported.bytes;
  EXPECT_LT(ratio, 1.10) << "estimated " << preview.estimate->low << ", exported "
                         << exported.bytes;
}

}  // namespace
}  // namespace zezido
