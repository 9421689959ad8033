/*
 * Tests exportItem's routing end to end: transcode outputs with their sizes and audio rates, the
 * order of the routing refusals, image, GIF and MP3 outputs, GIF frames against single grabs,
 * cancellation, and text and audio layers. Inputs are clips generated in memory and turned into
 * ExportItem values through probeMedia, the way itemFor builds them. Tests whose clip needs an
 * encoder this build lacks are skipped. failureOf turns an expected EngineError into its printed
 * text, so refusals compare as strings. The layer tests compare a layered export against one whose
 * layer never shows, so any pixel difference comes from the layer alone.
 */
#include "engine/export/export_item.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/common/error.h"
#include "engine/gif/gif_encode.h"
#include "engine/gif/gif_test_support.h"
#include "engine/image/render.h"
#include "engine/image/still_codecs.h"
#include "engine/layers/layer.h"
#include "engine/media/memory_io.h"
#include "engine/media/testing/clip_maker.h"
#include "engine/probe/probe.h"

namespace zezido {
namespace {

using media::testing::AudioTrackSpec;
using media::testing::ClipSpec;
using media::testing::VideoTrackSpec;

// An item built the way intake builds one: probe facts and the source bytes.
ExportItem itemFor(SharedBytes bytes) {
  const ProbeResult probe = probeMedia(bytes);
  ExportItem item;
  item.file = std::move(bytes);
  item.name = "clip";
  item.facts.durationSeconds = probe.duration;
  item.facts.inputFormat = probe.inputFormat;
  // The kind starts as audio and becomes video once any video track is seen. Each video track
  // overwrites the picture facts, so the last one wins. Only the first non-video track sets the
  // audio facts, because of the facts.audio check.
  item.facts.kind = ItemKind::kAudio;
  for (const TrackInfo& track : probe.tracks) {
    if (track.type == TrackType::kVideo) {
      item.facts.kind = ItemKind::kVideo;
      item.facts.width = track.width.value_or(0);
      item.facts.height = track.height.value_or(0);
      item.facts.videoBitrate = track.bitrate;
      item.facts.frameRate = track.frameRate;
    } else if (!item.facts.audio) {
      item.facts.audio = true;
      item.facts.audioRate = track.sampleRate;
      item.facts.audioChannels = track.channels;
      item.facts.audioBitrate = track.bitrate;
    }
  }
  return item;
}

ConversionSettings settingsFor(const ExportItem& item, OutputFormat format) {
  // Starts from defaultSettings for the item's duration and width and changes only the format.
  ConversionSettings settings = defaultSettings(item.facts.durationSeconds, item.facts.width);
  settings.format = format;
  return settings;
}

// Returns the printed text of an EngineError, or an empty string when the export succeeds; other
// exception types propagate.
std::string failureOf(const ExportItem& item, const ConversionSettings& settings,
                      const CancelToken& signal = CancelToken()) {
  try {
    // The empty braces pass no progress callback.
    exportItem(item, settings, {}, signal);
  } catch (const EngineError& error) {
    return error.printed();
  }
  return "";
}

// An MP4 with a video track of the given frame count and a 44.1 kHz audio track of the given
// length.
ClipSpec videoWithSound(int frames = 25, double seconds = 1) {
  return ClipSpec{.muxer = "mp4",
                  .video = {VideoTrackSpec{.frameCount = frames}},
                  .audio = {AudioTrackSpec{.sampleRate = 44100, .seconds = seconds}}};
}

// Expands to a bare if statement that skips the test when the spec's encoders are missing, so it
// must stand as its own statement.
#define SKIP_WITHOUT(spec) \
  if (!media::testing::encodersAvailable(spec)) GTEST_SKIP() << "encoder missing"

TEST(ExportItem, TranscodesWithTheSettingsFrameAndOpusRate) {
  const ClipSpec spec = videoWithSound();
  SKIP_WITHOUT(spec);
  const ExportItem item = itemFor(shareBytes(media::testing::makeClip(spec)));
  struct Row {
    OutputFormat format;
    const char* mime;
    int expectedRate;  // 44100 asked for in the settings
  };
  for (const Row& row :
       {Row{OutputFormat::kMp4, "video/mp4", 44100}, Row{OutputFormat::kWebm, "video/webm", 48000},
        Row{OutputFormat::kOgg, "audio/ogg", 48000}, Row{OutputFormat::kWav, "audio/wav", 44100}}) {
    SCOPED_TRACE(std::string(wordOf(row.format)));
    ConversionSettings settings = settingsFor(item, row.format);
    // The generated clip is 320 × 240, as the layer test checks, so width 160 keeps the ratio and
    // gives height 120.
    settings.resizeMode = ResizeMode::kWidth;
    settings.width = 160;
    // Every row asks for 44100 Hz, so the WebM and OGG rows check that buildJob forces 48000.
    settings.audioSampleRate = 44100;
    std::vector<double> progress;
    const ConversionOutput output =
        exportItem(item, settings, [&](double fraction) { progress.push_back(fraction); });
    EXPECT_EQ(output.mimeType, row.mime);
    EXPECT_EQ(output.bytes, static_cast<std::int64_t>(output.blob->size()));
    const ProbeResult probe = probeMedia(output.blob);
    for (const TrackInfo& track : probe.tracks) {
      if (track.type == TrackType::kAudio) {
        EXPECT_EQ(track.sampleRate, row.expectedRate);
      }
      if (track.type == TrackType::kVideo) {
        EXPECT_EQ(track.width, 160);
        EXPECT_EQ(track.height, 120);
      }
    }
    ASSERT_FALSE(progress.empty());
    // The last progress report must be exactly 1.0, not just close to it.
    EXPECT_EQ(progress.back(), 1.0);
  }
}

// Each row is built to fail at one routing step, so the expected message shows which step the
// request reaches first.
TEST(ExportItem, RoutingRefusalsInTheirOrder) {
  ExportItem video;
  video.facts.kind = ItemKind::kVideo;
  video.facts.width = 320;
  video.facts.height = 240;
  video.facts.durationSeconds = 1;
  video.facts.inputFormat = "MP4";
  // Bytes that no decoder could read: every refusal below must come before any decoding.
  video.file = shareBytes(bytesFromString("not media"));

  ExportItem gif = video;
  gif.facts.inputFormat = "GIF";
  ExportItem still = video;
  still.facts.kind = ItemKind::kImage;
  still.facts.durationSeconds = 0;
  still.facts.inputFormat = "PNG";

  // kReplace is a mode other than kNone, so the colour-edit refusal applies to the video-to-MP4
  // row.
  ConversionSettings colourEdit = settingsFor(video, OutputFormat::kMp4);
  colourEdit.colorEdit = ColorEdit{.mode = ColorEditMode::kReplace};
  ConversionSettings audioLayerToPng = settingsFor(video, OutputFormat::kPng);
  const nlohmann::json audioLayer{{"kind", "audio"}, {"enabled", true}, {"start", 0},
                                  {"end", 1},       {"gain", 1},       {"offset", 0}};
  audioLayerToPng.layers = std::vector<nlohmann::json>{audioLayer};
  // A disabled audio layer on WAV passes every routing check, so the transcode reading the
  // unreadable bytes gives the expected failure.
  ConversionSettings disabledAudioLayerToWav = settingsFor(video, OutputFormat::kWav);
  nlohmann::json disabledAudioLayer = audioLayer;
  disabledAudioLayer["enabled"] = false;
  disabledAudioLayerToWav.layers = std::vector<nlohmann::json>{disabledAudioLayer};

  struct Row {
    const char* name;
    // Holds a reference to one of the items above, which outlive the rows.
    const ExportItem& item;
    ConversionSettings settings;
    std::string message;
  };
  // GIF to MP3 is refused before the MP3 branch, and a still to MP4 becomes a visual clip that
  // reads the bytes. Video to PNG and video to GIF fail inside the image pipeline. The video item
  // has no audio facts set, so its MP3 row expects the no-audio-track message.
  const std::vector<Row> rows = {
      {"GIF to wav", gif, settingsFor(gif, OutputFormat::kWav),
       "Error: GIF sources can be exported as MP4, WebM, GIF or images."},
      {"GIF to mp3", gif, settingsFor(gif, OutputFormat::kMp3),
       "Error: GIF sources can be exported as MP4, WebM, GIF or images."},
      {"audio layer on an image output", video, audioLayerToPng,
       "Error: Audio layers require an audio or video output."},
      {"colour edit on a video to mp4", video, colourEdit,
       "Error: Color editing currently applies to image outputs. Reset the color edit before "
       "exporting a video."},
      {"still to wav", still, settingsFor(still, OutputFormat::kWav),
       "Error: Choose an image format, or combine selected images into an animation."},
      // A still to a video format becomes a visual clip, which reads the still.
      {"still to mp4 (visual clip)", still, settingsFor(still, OutputFormat::kMp4),
       "Error: Image cannot be decoded."},
      {"still to ogg", still, settingsFor(still, OutputFormat::kOgg),
       "Error: Choose an image format, or combine selected images into an animation."},
      // Image outputs reach the image pipeline, which is the first to read the bytes.
      {"video to png", video, settingsFor(video, OutputFormat::kPng),
       "Error: Input has an unsupported or unrecognizable format."},
      {"silent video to mp3", video, settingsFor(video, OutputFormat::kMp3),
       "Error: This source has no audio track."},
      {"video to gif reads the frames through the image pipeline", video,
       settingsFor(video, OutputFormat::kGif),
       "Error: Input has an unsupported or unrecognizable format."},
      // A disabled layer does not count: the transcode itself is what refuses these bytes.
      {"disabled layer is ignored", video, disabledAudioLayerToWav,
       "Error: Input has an unsupported or unrecognizable format."},
  };
  for (const Row& row : rows) {
    // The row name is printed only when the message differs.
    EXPECT_EQ(failureOf(row.item, row.settings), row.message) << row.name;
  }
}

// Each image format must come back with its MIME type and a non-empty blob whose size matches
// output.bytes.
TEST(ExportItem, ImageFormatsRouteToTheImagePipeline) {
  // A 4 × 2 opaque red PNG still.
  ExportItem still;
  still.facts.kind = ItemKind::kImage;
  still.facts.width = 4;
  still.facts.height = 2;
  still.facts.inputFormat = "PNG";
  still.file = shareBytes(image::encodePng([] {
    RgbaImage red(4, 2);
    // Steps over RGBA bytes four at a time, setting the R and A bytes of every pixel to 255.
    for (std::size_t i = 0; i < red.pixels.size(); i += 4) red.pixels[i] = red.pixels[i + 3] = 255;
    return red;
  }()));
  struct Row {
    OutputFormat format;
    const char* mimeType;
  };
  for (const Row row : {Row{OutputFormat::kPng, "image/png"}, Row{OutputFormat::kJpg, "image/jpeg"},
                        Row{OutputFormat::kIco, "image/vnd.microsoft.icon"}}) {
    ConversionSettings settings = settingsFor(still, row.format);
    // kOriginal keeps the 4 × 2 size.
    settings.resizeMode = ResizeMode::kOriginal;
    const ConversionOutput output = exportItem(still, settings);
    EXPECT_EQ(output.mimeType, row.mimeType);
    ASSERT_TRUE(output.blob);
    EXPECT_EQ(output.bytes, static_cast<std::int64_t>(output.blob->size()));
    EXPECT_GT(output.bytes, 0);
  }
}

TEST(ExportItem, GifAndMp3RouteToTheirEncoders) {
  // 100 frames with 2 s of sound.
  const ClipSpec spec = videoWithSound(100, 2);
  SKIP_WITHOUT(spec);
  const ExportItem item = itemFor(shareBytes(media::testing::makeClip(spec)));
  struct Row {
    OutputFormat format;
    const char* mimeType;
    const char* inputFormat;  // what FFmpeg reads the output as
  };
  for (const Row row : {Row{OutputFormat::kGif, "image/gif", "gif"},
                        Row{OutputFormat::kMp3, "audio/mpeg", "mp3"}}) {
    SCOPED_TRACE(row.mimeType);
    std::vector<double> progress;
    const ConversionOutput output =
        exportItem(item, settingsFor(item, row.format), [&](double p) { progress.push_back(p); });
    EXPECT_EQ(output.mimeType, row.mimeType);
    ASSERT_TRUE(output.blob);
    EXPECT_EQ(output.bytes, static_cast<std::int64_t>(output.blob->size()));
    ASSERT_FALSE(progress.empty());
    EXPECT_DOUBLE_EQ(progress.back(), 1.0);
    // The demuxer name FFmpeg detects must match the row, so the bytes are a real GIF or MP3 and
    // not merely labelled as one.
    media::MemoryInput input(output.blob, "unreadable output");
    EXPECT_STREQ(input.context()->iformat->name, row.inputFormat);
  }
}

// The GIF of a video against one encoded from single-frame grabs (renderOutputFrame per frame),
// on H.264 with one key frame in 250 and B-frames.
TEST(ExportItem, GifFramesOfAVideoMatchTheSingleGrabs) {
  // The key frame interval of 250 exceeds the 60 frames, so only one key frame exists; together
  // with B-frames, decode order differs from display order, which a sequential decoder has to
  // handle to match per-time grabs.
  const ClipSpec spec{.muxer = "mp4",
                      .video = {VideoTrackSpec{.width = 96,
                                               .height = 54,
                                               .frameRate = 30,
                                               .frameCount = 60,
                                               .keyFrameInterval = 250,
                                               .bFrames = 3}}};
  SKIP_WITHOUT(spec);
  const ExportItem item = itemFor(shareBytes(media::testing::makeClip(spec)));
  const image::SourceItem source{item.facts, item.file, item.mimeType, nullptr};
  struct Case {
    const char* name;
    int width;
    int fps;
    double tolerance;  // mean difference per channel of the decoded frames
  };
  // At the source's width the two paths draw identical frames, so the files are identical. At
  // 48 wide swscale resamples instead of cairo: a fraction of a level apart before the palette,
  // and ordered dithering may then pick a neighbouring palette colour for a pixel (up to 1 level
  // apart on average here).
  for (const Case c : {Case{"source width", 96, 15, 0}, Case{"half width", 48, 25, 3}}) {
    SCOPED_TRACE(c.name);
    ConversionSettings settings = settingsFor(item, OutputFormat::kGif);
    settings.resizeMode = ResizeMode::kBoth;
    settings.width = c.width;
    // The height keeps the 96:54 ratio: width 96 gives 54, and width 48 gives 48 * 54 / 96 = 27.
    settings.height = c.width * 54 / 96;
    settings.gifFps = c.fps;
    const ConversionOutput output = exportItem(item, settings, {});
    const Bytes& sequential = *output.blob;
    // Reference GIF: each frame is a separate renderOutputFrame call at its time, passed through
    // the same encoder with the same settings.
    const Bytes grabbed = gif::encodeGif(item.facts, settings, [&](double time) {
      return image::renderOutputFrame(source, settings, time).toRgba();
    });
    // Zero tolerance asks for byte-identical files.
    if (c.tolerance == 0) {
      EXPECT_TRUE(sequential == grabbed) << "the GIFs differ";
      continue;
    }
    const gif::testing::ReadGif a = gif::testing::readWithGiflib(sequential);
    const gif::testing::ReadGif b = gif::testing::readWithGiflib(grabbed);
    ASSERT_EQ(a.frames.size(), b.frames.size());
    // With equal global palettes, both rasters can be mapped through a's palette.
    ASSERT_EQ(a.globalPalette, b.globalPalette);
    for (std::size_t f = 0; f < a.frames.size(); ++f) {
      SCOPED_TRACE("frame " + std::to_string(f));
      const std::vector<std::uint8_t>& x = a.frames[f].raster;
      const std::vector<std::uint8_t>& y = b.frames[f].raster;
      ASSERT_EQ(x.size(), y.size());
      double total = 0;
      for (std::size_t i = 0; i < x.size(); ++i) {
        // Shifts 16, 8 and 0 pick the three colour bytes of each palette entry.
        const std::uint32_t p = a.globalPalette.at(x[i]);
        const std::uint32_t q = a.globalPalette.at(y[i]);
        for (int shift : {16, 8, 0}) {
          total +=
              std::abs(static_cast<int>((p >> shift) & 255) - static_cast<int>((q >> shift) & 255));
        }
      }
      // Mean absolute difference per channel. At half width the frame is 48 × 27 = 1296 pixels, so
      // the total is divided by 3888 and must stay below 3.
      EXPECT_LT(total / (3.0 * static_cast<double>(x.size())), c.tolerance);
    }
  }
}

TEST(ExportItem, CancelBeforeAndDuringTheTranscode) {
  // 100 frames over 4 s of sound, so the transcode reports progress well before it finishes.
  const ClipSpec spec = videoWithSound(100, 4);
  SKIP_WITHOUT(spec);
  const ExportItem item = itemFor(shareBytes(media::testing::makeClip(spec)));
  const ConversionSettings settings = settingsFor(item, OutputFormat::kMp4);

  CancelSource early;
  // Already cancelled at entry, so the first throwIfCancelled fails with "Cancelled" before any
  // work starts.
  early.cancel();
  EXPECT_EQ(failureOf(item, settings, early.token()), "AbortError: Cancelled");

  CancelSource during;
  std::optional<ConversionOutput> output;
  try {
    output = exportItem(
        item, settings,
        [&](double fraction) {
          // Cancelling from the progress callback fires while the transcode runs, which fails with
          // the transcode's own abort message instead.
          if (fraction >= 0.25) during.cancel();
        },
        during.token());
    ADD_FAILURE() << "the export was not cancelled";
  } catch (const EngineError& error) {
    EXPECT_EQ(error.printed(), "AbortError: Conversion has been canceled.");
  }
  // No output is assigned when the export throws.
  EXPECT_FALSE(output);
}

}  // namespace
}  // namespace zezido

namespace zezido {
namespace {

// ---- layers ------------------------------------------------------------------------------------

nlohmann::json textLayerJson(double start, double end, const char* colour = "#ff00ff") {
  // A magenta text layer shown from start to end at size 30; the broken-layer test shows that 31
  // is refused.
  return nlohmann::json{{"id", "t"},        {"kind", "text"},      {"enabled", true},
                        {"start", start},   {"end", end},          {"x", 50},
                        {"y", 90},          {"opacity", 1},        {"anchor", "middle-center"},
                        {"padding", 5},     {"text", "ZEZIDO"},    {"size", 30},
                        {"color", colour},  {"shadow", false}};
}

// An audio layer mixed at gain 1; tests add its "file" before use.
nlohmann::json audioLayerJson(double start, double end) {
  return nlohmann::json{{"id", "a"},     {"kind", "audio"}, {"enabled", true}, {"start", start},
                        {"end", end},    {"x", 50},         {"y", 90},         {"opacity", 1},
                        {"gain", 1},     {"offset", 0},     {"mode", "mix"}};
}

// Pixels of a decoded frame close to the text's magenta.
int magentaPixels(const RgbaImage& frame) {
  // Counts pixels whose red and blue are above 180 and green below 90; alpha is not checked.
  int count = 0;
  for (std::size_t i = 0; i + 3 < frame.pixels.size(); i += 4) {
    if (frame.pixels[i] > 180 && frame.pixels[i + 1] < 90 && frame.pixels[i + 2] > 180) ++count;
  }
  return count;
}

// Pixels where two frames of the same size differ by more than 80 levels in a channel.
int changedPixels(const RgbaImage& a, const RgbaImage& b) {
  int count = 0;
  // Stops at the end of the shorter buffer, and a pixel counts once even when several channels
  // differ.
  for (std::size_t i = 0; i + 3 < a.pixels.size() && i + 3 < b.pixels.size(); i += 4) {
    for (std::size_t c = 0; c < 3; ++c) {
      if (std::abs(a.pixels[i + c] - b.pixels[i + c]) > 80) {
        ++count;
        break;
      }
    }
  }
  return count;
}

TEST(ExportItemLayers, ATextLayerShowsInTheVideoOnlyWhileActive) {
  // 3 s at 30 fps with 48 kHz sound, so a layer from 1 s to 2 s covers the middle third.
  const ClipSpec spec{.muxer = "mp4",
                      .video = {VideoTrackSpec{.frameRate = 30, .frameCount = 90}},
                      .audio = {AudioTrackSpec{.sampleRate = 48000, .seconds = 3}}};
  SKIP_WITHOUT(spec);
  const ExportItem item = itemFor(shareBytes(media::testing::makeClip(spec)));
  for (const OutputFormat format : {OutputFormat::kMp4, OutputFormat::kWebm}) {
    SCOPED_TRACE(std::string(wordOf(format)));
    // The same layered export twice: the text shown from 1 s to 2 s, and never (a layer active
    // after the end), so that the two differ only by the text.
    ConversionSettings settings = settingsFor(item, format);
    settings.layers = std::vector<nlohmann::json>{textLayerJson(1, 2)};
    ConversionSettings never = settings;
    // Starts after the 3 s clip ends, so it never shows but still sends the export through the
    // layered path.
    never.layers = std::vector<nlohmann::json>{textLayerJson(10, 11)};
    std::vector<double> progress;
    const ConversionOutput output =
        exportItem(item, settings, [&](double fraction) { progress.push_back(fraction); });
    const ConversionOutput plain = exportItem(item, never);
    EXPECT_EQ(output.mimeType, format == OutputFormat::kMp4 ? "video/mp4" : "video/webm");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 1.0);
    const ExportItem result = itemFor(output.blob);
    EXPECT_EQ(result.facts.width, 320);
    EXPECT_EQ(result.facts.height, 240);
    EXPECT_TRUE(result.facts.audio);
    EXPECT_NEAR(result.facts.durationSeconds, 3, 0.15);
    const image::SourceItem decoded{result.facts, result.file, "", nullptr, nullptr};
    const image::SourceItem reference{itemFor(plain.blob).facts, plain.blob, "", nullptr, nullptr};
    // Times 0.05 s inside and outside each edge of the 1–2 s window check both ends of the layer.
    for (const double time : {0.5, 0.95, 1.05, 1.5, 1.95, 2.05, 2.5}) {
      SCOPED_TRACE(time);
      const RgbaImage frame = image::grabFrame(decoded, time).toRgba();
      const RgbaImage without = image::grabFrame(reference, time).toRgba();
      const int changed = changedPixels(frame, without);
      if (time > 1 && time < 2) {
        EXPECT_GT(changed, 2000);  // 30 % of 240 px tall letters
        EXPECT_GT(magentaPixels(frame) - magentaPixels(without), 1500);
      } else {
        // Outside the window the two layered exports should match almost exactly.
        EXPECT_LT(changed, 20);
      }
    }
  }
}

TEST(ExportItemLayers, Mp3MixesAudioLayersAndRefusesVisualOnes) {
  const ClipSpec spec{.muxer = "mp4",
                      .video = {VideoTrackSpec{.frameCount = 25}},
                      .audio = {AudioTrackSpec{.sampleRate = 44100, .seconds = 1}}};
  SKIP_WITHOUT(spec);
  const ExportItem item = itemFor(shareBytes(media::testing::makeClip(spec)));
  ConversionSettings withText = settingsFor(item, OutputFormat::kMp3);
  withText.layers = std::vector<nlohmann::json>{textLayerJson(0, 1)};
  // A text layer has no place in an MP3 or WAV, and both are refused with the visual-layer
  // message.
  EXPECT_EQ(failureOf(item, withText), "Error: Visual layers require a video or image output.");
  ConversionSettings textToWav = settingsFor(item, OutputFormat::kWav);
  textToWav.layers = withText.layers;
  EXPECT_EQ(failureOf(item, textToWav), "Error: Visual layers require a video or image output.");

  // An audio layer: the item's own sound is mixed through a 48 kHz WAV into the MP3.
  ConversionSettings withAudio = settingsFor(item, OutputFormat::kMp3);
  withAudio.layers = std::vector<nlohmann::json>{audioLayerJson(0, 1)};
  // A one-second 16-bit PCM WAV tone, embedded in the layer as base64.
  const Bytes tone = media::testing::makeClip(
      ClipSpec{.muxer = "wav", .audio = {AudioTrackSpec{.encoder = "pcm_s16le", .seconds = 1}}});
  withAudio.layers->front()["file"] = layers::encodeBase64(tone);
  std::vector<double> progress;
  const ConversionOutput mp3 =
      exportItem(item, withAudio, [&](double fraction) { progress.push_back(fraction); });
  EXPECT_EQ(mp3.mimeType, "audio/mpeg");
  const ProbeResult probe = probeMedia(mp3.blob);
  // Exactly one track, at the 48 kHz of the WAV mix and with 2 channels from the default.
  ASSERT_EQ(probe.tracks.size(), 1u);
  EXPECT_EQ(probe.tracks[0].sampleRate, 48000);
  EXPECT_EQ(probe.tracks[0].channels, 2);
  EXPECT_NEAR(probe.duration, 1, 0.1);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 1.0);

  // The WAV mix the MP3 is encoded from: the muted item with the tone layer from 0.25 s to
  // 0.75 s sounds only there.
  ConversionSettings mix = withAudio;
  mix.format = OutputFormat::kWav;
  mix.audioSampleRate = 48000;
  mix.audioChannels = 2;
  // Muting the item leaves only the tone in the mix.
  mix.mute = true;
  mix.layers->front()["start"] = 0.25;
  mix.layers->front()["end"] = 0.75;
  const ConversionOutput wav = exportItem(item, mix);
  const Bytes& bytes = *wav.blob;
  const std::string text(bytes.begin(), bytes.end());
  // Offsets are counted from the first "data" chunk id. Adding 8 skips the id and the size, and
  // each frame is 4 bytes of stereo 16-bit little-endian samples, of which the first channel is
  // read.
  const std::size_t data = text.find("data");
  ASSERT_NE(data, std::string::npos);
  auto peak = [&](double from, double to) {
    int largest = 0;
    // For example, from 0.26 s the loop starts at frame 12480, which is byte data + 8 + 49920.
    for (auto frame = static_cast<std::size_t>(from * 48000); frame < static_cast<std::size_t>(to * 48000); ++frame) {
      const std::size_t at = data + 8 + frame * 4;
      if (at + 1 >= bytes.size()) break;
      largest = std::max(largest, std::abs(static_cast<int>(static_cast<std::int16_t>(bytes[at] | (bytes[at + 1] << 8)))));
    }
    return largest;
  };
  // The ranges stop just short of 0.25 and 0.75, leaving the edge samples out of both the silent
  // and loud checks.
  EXPECT_EQ(peak(0, 0.249), 0);
  EXPECT_GT(peak(0.26, 0.74), 3000);
  EXPECT_EQ(peak(0.751, 1), 0);
}

TEST(ExportItemLayers, LayersAreCheckedFirstAndTheLayeredRulesApply) {
  const ClipSpec spec = videoWithSound();
  SKIP_WITHOUT(spec);
  const ExportItem item = itemFor(shareBytes(media::testing::makeClip(spec)));
  nlohmann::json broken = textLayerJson(0, 1);
  // 31 is just above the 30% limit named in the message.
  broken["size"] = 31;
  struct Row {
    const char* name;
    OutputFormat format;
    std::vector<nlohmann::json> layers;
    std::optional<double> end;
    std::string message;
  };
  nlohmann::json disabledBroken = broken;
  disabledBroken["enabled"] = false;
  nlohmann::json lateEnd = textLayerJson(0, 1);
  // An end of 0 with a start of 0 is not after the start.
  lateEnd["end"] = 0;
  const std::vector<Row> rows = {
      {"a broken layer on a PNG", OutputFormat::kPng, {broken}, std::nullopt,
       "Error: Text size must be 1–30% of frame height."},
      {"a broken disabled layer on a GIF", OutputFormat::kGif, {disabledBroken}, std::nullopt,
       "Error: Text size must be 1–30% of frame height."},
      {"end before start on an MP3", OutputFormat::kMp3, {lateEnd}, std::nullopt,
       "Error: Layer end must be after its start."},
      {"audio layer to a GIF", OutputFormat::kGif, {audioLayerJson(0, 1)}, std::nullopt,
       "Error: Audio layers require an audio or video output."},
  };
  for (const Row& row : rows) {
    ConversionSettings settings = settingsFor(item, row.format);
    settings.layers = row.layers;
    // Only rows with an end override settings.end; every row here leaves it unset.
    if (row.end) settings.end = row.end;
    EXPECT_EQ(failureOf(item, settings), row.message) << row.name;
  }
}

TEST(ExportItemLayers, ImageAndGifOutputsDrawTheTextLayer) {
  const ClipSpec spec = videoWithSound();
  SKIP_WITHOUT(spec);
  const ExportItem item = itemFor(shareBytes(media::testing::makeClip(spec)));
  for (const OutputFormat format : {OutputFormat::kPng, OutputFormat::kGif}) {
    SCOPED_TRACE(std::string(wordOf(format)));
    ConversionSettings settings = settingsFor(item, format);
    settings.layers = std::vector<nlohmann::json>{textLayerJson(0, 1)};
    const ConversionOutput output = exportItem(item, settings);
    ExportItem result;
    // The output is read back as a PNG still or a GIF video at the source's 320 × 240 and grabbed
    // at 0.2 s, while the 0–1 s text is showing.
    result.facts.kind = format == OutputFormat::kPng ? ItemKind::kImage : ItemKind::kVideo;
    result.facts.inputFormat = format == OutputFormat::kPng ? "PNG" : "GIF";
    result.facts.width = 320;
    result.facts.height = 240;
    result.facts.durationSeconds = 1;
    const image::SourceItem decoded{result.facts, output.blob, "", nullptr, nullptr};
    EXPECT_GT(magentaPixels(image::grabFrame(decoded, 0.2).toRgba()), 1000);
  }
}

}  // namespace
}  // namespace zezido
