// Frame grabbing, output-frame rendering and the colour edit.
#include "engine/image/render.h"

#include <gtest/gtest.h>

#include "engine/common/error.h"
#include "engine/common/error_test_support.h"
#include "engine/gif/gif_test_support.h"
#include "engine/image/image_test_support.h"
#include "engine/image/video_frame.h"
#include "engine/media/ffmpeg_handles.h"
#include "engine/media/memory_io.h"

extern "C" {
#include <libavutil/display.h>
}

namespace zezido::image {
namespace {

using testing::Pixel;
using testing::pixelAt;
using testing::pixelNear;
using testing::setPixel;
using testing::solidImage;

// Every frame of the clip, decoded in order without seeking: the reference the grabber's
// seek-and-decode must agree with.
std::vector<RgbaImage> allFrames(const SharedBytes& clip) {
  // avformat_find_stream_info fills in the streams' codec parameters. av_find_best_stream and the
  // decoder set-up below read those parameters.
  media::MemoryInput input(clip, "unreadable");
  avformat_find_stream_info(input.context(), nullptr);
  const AVCodec* codec = nullptr;
  // This picks the video stream and its decoder. A negative index means the clip has no video;
  // EXPECT_GE records the failure, but the function carries on.
  const int index = av_find_best_stream(input.context(), AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  EXPECT_GE(index, 0);
  media::CodecContextPtr decoder = media::makeCodecContext(codec);
  avcodec_parameters_to_context(decoder.get(), input.context()->streams[index]->codecpar);
  avcodec_open2(decoder.get(), codec, nullptr);
  media::PacketPtr packet = media::makePacket();
  media::FramePtr frame = media::makeFrame();
  std::vector<RgbaImage> frames;
  // Pulls every frame the decoder has ready. avcodec_receive_frame returns nonzero once it needs
  // more input or has reached the end, and that ends the loop.
  auto drain = [&] {
    while (avcodec_receive_frame(decoder.get(), frame.get()) == 0) {
      RgbaImage picture(frame->width, frame->height);
      // Point sampling at the frame's own size only converts the pixel format to RGBA. No
      // resampling blends neighbouring pixels into the reference.
      media::SwsPtr scaler(sws_getContext(frame->width, frame->height,
                                          static_cast<AVPixelFormat>(frame->format), frame->width,
                                          frame->height, AV_PIX_FMT_RGBA, SWS_POINT, nullptr,
                                          nullptr, nullptr));
      // RGBA is a single packed plane, so only the first pointer and stride are set; the remaining
      // slots stay zero.
      std::uint8_t* planes[4] = {picture.pixels.data()};
      int strides[4] = {static_cast<int>(picture.stride())};
      sws_scale(scaler.get(), frame->data, frame->linesize, 0, frame->height, planes, strides);
      frames.push_back(std::move(picture));
    }
  };
  // Packets from other streams are dropped. Draining after each packet collects frames as soon as
  // the decoder releases them.
  while (av_read_frame(input.context(), packet.get()) >= 0) {
    if (packet->stream_index == index) avcodec_send_packet(decoder.get(), packet.get());
    av_packet_unref(packet.get());
    drain();
  }
  // A null packet puts the decoder into draining mode. The final drain then collects the frames it
  // was still holding, so the reference has one entry per encoded frame.
  avcodec_send_packet(decoder.get(), nullptr);
  drain();
  return frames;
}

// The index of the reference frame most like `picture`.
int closestFrame(const std::vector<RgbaImage>& frames, const RgbaImage& picture) {
  // Returns -1 only when `frames` is empty. Because the comparison is strict, a tie keeps the
  // earlier frame.
  int best = -1;
  double bestDifference = 1e18;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const double difference = testing::meanDifference(frames[i], picture);
    if (difference < bestDifference) {
      bestDifference = difference;
      best = static_cast<int>(i);
    }
  }
  return best;
}

TEST(GrabFrame, VideoTimesLandOnTheFrameShownThenAcrossKeyFrames) {
  // 60 frames at 30 fps, a key frame every 12: most times need a seek and a decode forward.
  const SharedBytes clip = testing::videoClip(96, 54, 30, 60);
  if (!clip) GTEST_SKIP() << "MPEG-4 encoder missing";
  const std::vector<RgbaImage> reference = allFrames(clip);
  // The reference must hold all 60 frames, so that an index into it is the frame number the cases
  // expect.
  ASSERT_EQ(reference.size(), 60u);
  const SourceItem item = testing::videoItem(clip, 96, 54, 2.0, 30);
  struct Case {
    double time;
    int frame;
  };
  // At 30 fps a time picks the last frame starting at or before it. For example, 0.39 × 30 = 11.7
  // gives frame 11, 1.65 × 30 = 49.5 gives 49 and 0.75 × 30 = 22.5 gives 22. Times before zero
  // land on frame 0 and times past the end land on 59. Several times sit between the key frames at
  // 0, 12, 24…, so reaching them needs decoding forward.
  const Case cases[] = {
      {0, 0},     {0.01, 0},  {1.0, 30},  {1.02, 30}, {0.39, 11}, {0.4, 12},
      {1.65, 49}, {-3, 0},    {1.99, 59},  // clamped to duration − 0.02 = 1.98
      {50, 59},   {0.75, 22},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "t = " << c.time);
    const Surface grabbed = grabFrame(item, c.time);
    ASSERT_EQ(grabbed.width(), 96);
    ASSERT_EQ(grabbed.height(), 54);
    // Nearest reference frame by mean difference, rather than exact pixel equality, decides which
    // frame the grabber showed.
    EXPECT_EQ(closestFrame(reference, grabbed.toRgba()), c.frame);
  }
}

TEST(GrabFrame, WidthResizesKeepingTheItemAspect) {
  const SharedBytes clip = testing::videoClip(96, 54, 30, 6);
  if (!clip) GTEST_SKIP() << "MPEG-4 encoder missing";
  const SourceItem item = testing::videoItem(clip, 96, 54, 0.2, 30);
  // Width 160 gives height round(160 × 54 ÷ 96) = 90.
  const Surface thumb = grabFrame(item, 0, 160);
  EXPECT_EQ(thumb.width(), 160);
  EXPECT_EQ(thumb.height(), 90);
  const SourceItem still = testing::stillItem(testing::pngWithTransparency(64, 36), 64, 36);
  const Surface small = grabFrame(still, 0, 7);
  EXPECT_EQ(small.width(), 7);
  EXPECT_EQ(small.height(), 4);  // round(7 × 36 ÷ 64) = round(3.94)
}

// The counter-clockwise turn that the file's display matrix asks for, as FFmpeg reports it
// (ffprobe's "rotation"); players show the stored picture turned by it.
int counterClockwiseDegrees(const SharedBytes& clip) {
  media::MemoryInput input(clip, "unreadable");
  avformat_find_stream_info(input.context(), nullptr);
  const int index = av_find_best_stream(input.context(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  // The display matrix is stream side data; a file without one has no rotation.
  const auto* matrix = reinterpret_cast<const std::int32_t*>(av_stream_get_side_data(
      input.context()->streams[index], AV_PKT_DATA_DISPLAYMATRIX, nullptr));
  if (!matrix) return 0;
  // Brings the reported angle into 0–359; for example −90 becomes (−90 % 360 + 360) % 360 = 270.
  return (static_cast<int>(std::lround(av_display_rotation_get(matrix))) % 360 + 360) % 360;
}

TEST(GrabFrame, RotatedVideoComesUpright) {
  const SharedBytes plain = testing::videoClip(64, 32, 30, 3);
  if (!plain) GTEST_SKIP() << "MPEG-4 encoder missing";
  // The unrotated clip's first frame, turned by the matching EXIF orientation, is the expected
  // upright picture for each rotated clip.
  const RgbaImage stored = grabFrame(testing::videoItem(plain, 64, 32, 0.1, 30), 0).toRgba();
  for (const int degrees : {90, 180, 270}) {
    SCOPED_TRACE(degrees);
    const SharedBytes clip = testing::videoClip(64, 32, 30, 3, degrees);
    const int turn = counterClockwiseDegrees(clip);
    ASSERT_NE(turn, 0);
    // The EXIF orientation that performs the same counter-clockwise turn.
    const int orientation = turn == 90 ? 8 : turn == 180 ? 3 : 6;
    // A quarter turn swaps the item's sides, so 64 × 32 stored comes up 32 × 64.
    const bool quarter = turn != 180;
    const Surface frame =
        grabFrame(testing::videoItem(clip, quarter ? 32 : 64, quarter ? 64 : 32, 0.1, 30), 0);
    ASSERT_EQ(frame.width(), quarter ? 32 : 64);
    ASSERT_EQ(frame.height(), quarter ? 64 : 32);
    // A mean difference of at most 1 tolerates the small differences between two separately
    // encoded clips.
    EXPECT_LE(testing::meanDifference(frame.toRgba(), applyExifOrientation(stored, orientation)),
              1.0);
  }
}

// A 4 × 4 GIF: a red frame then a blue one, each `delay` centiseconds.
SharedBytes redThenBlueGif(int delayCentiseconds, bool secondFrame = true) {
  using gif::testing::TestFrame;
  std::vector<TestFrame> frames;
  frames.push_back(TestFrame{.width = 4, .height = 4, .indices = std::vector<std::uint8_t>(16, 0),
                             .delayCentiseconds = delayCentiseconds});
  if (secondFrame) {
    frames.push_back(TestFrame{.width = 4, .height = 4,
                               .indices = std::vector<std::uint8_t>(16, 1),
                               .delayCentiseconds = delayCentiseconds});
  }
  // Palette index 0 is red and index 1 is blue. Every pixel of the first frame uses index 0 and
  // every pixel of the second uses index 1.
  return shareBytes(gif::testing::buildTestGif(4, 4, {0xff0000, 0x0000ff}, 0, frames));
}

TEST(GrabFrame, GifSourcesPlayTheirFramesWithTheChosenTiming) {
  SourceItem item;
  item.facts.kind = ItemKind::kVideo;
  item.facts.width = 4;
  item.facts.height = 4;
  item.facts.inputFormat = "GIF";
  const Pixel red{255, 0, 0, 255}, blue{0, 0, 255, 255};
  struct Case {
    int delay;
    double time;
    GifFrameTiming timing;
    Pixel expected;
  };
  // With a 10 cs delay red shows from 0 to 0.1 s and blue after it, so 0.05 s is red and 0.15 s is
  // blue.
  const Case cases[] = {
      {10, 0.05, GifFrameTiming::kPlayback, red},
      {10, 0.15, GifFrameTiming::kPlayback, blue},
      // A 1 cs delay plays as 0.1 s unless exact timing is asked for.
      {1, 0.05, GifFrameTiming::kPlayback, red},
      {1, 0.05, GifFrameTiming::kExact, blue},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.delay << " cs at " << c.time);
    // The item's gifFrames stays null, so each grab opens this case's freshly built file rather
    // than frames from an earlier case.
    item.file = redThenBlueGif(c.delay);
    const Surface frame = grabFrame(item, c.time, std::nullopt, c.timing);
    ASSERT_EQ(frame.width(), 4);
    EXPECT_EQ(pixelAt(frame, 1, 1), c.expected);
  }
  // A single-frame GIF is a still: decoded like any other picture.
  SourceItem still = testing::stillItem(redThenBlueGif(0, false), 4, 4);
  still.facts.inputFormat = "GIF";
  still.mimeType = "image/gif";
  // Width 8 resizes the 4 × 4 still to 8 × 8 (round(8 × 4 ÷ 4)), so (7, 7) is the bottom-right
  // pixel of the resized picture.
  EXPECT_EQ(pixelAt(grabFrame(still, 0, 8), 7, 7), red);
}

TEST(GrabFrame, FilesWithoutVideoFail) {
  media::testing::ClipSpec spec;
  spec.muxer = "matroska";
  spec.audio.push_back(media::testing::AudioTrackSpec{.encoder = "pcm_s16le", .seconds = 0.2});
  if (!media::testing::encodersAvailable(spec)) GTEST_SKIP() << "PCM encoder missing";
  // An audio-only Matroska file with zero picture size. Grabbing any time must fail with the
  // no-video message rather than return an empty surface.
  SourceItem item = testing::videoItem(shareBytes(media::testing::makeClip(spec)), 0, 0, 0.2, 0);
  item.facts.kind = ItemKind::kAudio;
  EXPECT_EQ(failureOf([&] { grabFrame(item, 0); }), kNoVideoFrameMessage);
}

TEST(GrabFrame, CancelledTokenStopsBeforeDecoding) {
  const SharedBytes clip = testing::videoClip(96, 54, 30, 6);
  if (!clip) GTEST_SKIP() << "MPEG-4 encoder missing";
  CancelSource source;
  // The token is cancelled before the call, so grabFrame must abort without producing a surface.
  source.cancel();
  try {
    grabFrame(testing::videoItem(clip, 96, 54, 0.2, 30), 0, std::nullopt,
              GifFrameTiming::kPlayback, source.token());
    // Reached only if grabFrame returned; the catch below checks the error's kind and message.
    ADD_FAILURE() << "grabbed";
  } catch (const EngineError& error) {
    EXPECT_TRUE(error.isAbort());
    EXPECT_EQ(error.message(), kCancelledMessage);
  }
}

// ---- renderOutputFrame ---------------------------------------------------------------------

ConversionSettings squareFrame(OutputFormat format, FrameFit fit = FrameFit::kContain) {
  // A fixed 512 × 512 target with both dimensions set, so the fit mode decides where the picture
  // lands.
  return {.format = format, .resizeMode = ResizeMode::kBoth, .width = 512, .height = 512,
          .fit = fit};
}

TEST(RenderOutputFrame, SixteenByNineVideoGetsBlackBarsAndAStillTransparentOnes) {
  const SharedBytes clip = testing::videoClip(160, 90, 30, 3);
  if (!clip) GTEST_SKIP() << "MPEG-4 encoder missing";
  const SourceItem video = testing::videoItem(clip, 160, 90, 0.1, 30);
  const SourceItem still =
      testing::stillItem(shareBytes(encodePng(solidImage(160, 90, {0, 200, 0, 255}))), 160, 90);
  // 512 wide → 288 high, centred: bars above row 112 and below row 400.
  const Surface videoFrame = renderOutputFrame(video, squareFrame(OutputFormat::kPng), 0);
  const Surface stillFrame = renderOutputFrame(still, squareFrame(OutputFormat::kPng), 0);
  for (const Surface* frame : {&videoFrame, &stillFrame}) {
    ASSERT_EQ(frame->width(), 512);
    ASSERT_EQ(frame->height(), 512);
  }
  // Rows 110 and 402 lie two rows outside the picture's edges at 112 and 400, clear of any
  // resampled edge pixels.
  for (const int y : {0, 50, 110, 402, 511}) {
    EXPECT_EQ(pixelAt(videoFrame, 256, y), (Pixel{0, 0, 0, 255})) << y;
    EXPECT_EQ(pixelAt(stillFrame, 256, y), (Pixel{0, 0, 0, 0})) << y;
  }
  EXPECT_EQ(pixelAt(stillFrame, 256, 256), (Pixel{0, 200, 0, 255}));
  // The centre is opaque and not black, so it shows the video picture and not a bar.
  EXPECT_EQ(pixelAt(videoFrame, 256, 256)[3], 255);
  EXPECT_NE(pixelAt(videoFrame, 256, 256), (Pixel{0, 0, 0, 255}));
  // A background colour replaces the video's black bars.
  ConversionSettings withBackground = squareFrame(OutputFormat::kPng);
  // With an opaque background colour set, the rows above the picture read red instead of black.
  withBackground.outputBackground = OutputBackground{.color = "#FF0000", .transparent = false};
  EXPECT_EQ(pixelAt(renderOutputFrame(video, withBackground, 0), 256, 5), (Pixel{255, 0, 0, 255}));
}

TEST(RenderOutputFrame, FitsZoomAndCrop) {
  // A 200 × 100 picture: left half red, right half blue.
  RgbaImage picture = solidImage(200, 100, {255, 0, 0, 255});
  for (int y = 0; y < 100; ++y) {
    for (int x = 100; x < 200; ++x) setPixel(picture, x, y, {0, 0, 255, 255});
  }
  const SourceItem item = testing::stillItem(shareBytes(encodePng(picture)), 200, 100);
  struct Probe {
    int x, y;
    Pixel expected;
  };
  struct Case {
    const char* name;
    ConversionSettings settings;
    std::vector<Probe> probes;
  };
  const Pixel red{255, 0, 0, 255}, blue{0, 0, 255, 255}, clear{0, 0, 0, 0};
  ConversionSettings zoomed{.format = OutputFormat::kGif, .resizeMode = ResizeMode::kBoth,
                            .width = 100, .height = 100, .fit = FrameFit::kContain, .gifZoom = 2};
  ConversionSettings pngZoom = zoomed;
  pngZoom.format = OutputFormat::kPng;  // zoom applies to GIF output only
  // Contain fits 200 × 100 into 100 × 100 as 100 × 50 on rows 25–75, leaving transparent rows
  // above and below. Cover scales by max(100 ÷ 200, 100 ÷ 100) = 1 and crops columns 50–150, so
  // the red/blue edge falls at column 50. GIF zoom 2 doubles the contained 100 × 50 to 200 × 100
  // about the centre, which matches cover.
  const Case cases[] = {
      {"contain", {.format = OutputFormat::kPng, .resizeMode = ResizeMode::kBoth, .width = 100,
                   .height = 100, .fit = FrameFit::kContain},
       {{10, 10, clear}, {10, 50, red}, {90, 50, blue}, {90, 90, clear}}},
      {"cover crops the sides", {.format = OutputFormat::kPng, .resizeMode = ResizeMode::kBoth,
                                 .width = 100, .height = 100, .fit = FrameFit::kCover},
       {{2, 2, red}, {97, 97, blue}, {45, 50, red}, {55, 50, blue}}},
      {"fill stretches", {.format = OutputFormat::kPng, .resizeMode = ResizeMode::kBoth,
                          .width = 100, .height = 100, .fit = FrameFit::kFill},
       {{2, 2, red}, {97, 97, blue}}},
      {"gif zoom 2 about the centre", zoomed, {{2, 2, red}, {97, 97, blue}, {45, 50, red}}},
      {"zoom ignored for png", pngZoom, {{10, 10, clear}, {10, 50, red}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RgbaImage frame = renderOutputFrame(item, c.settings, 0).toRgba();
    ASSERT_EQ(frame.width, 100);
    for (const Probe& p : c.probes) {
      // A tolerance of 2 absorbs resampling error in the probed pixels.
      EXPECT_TRUE(pixelNear(pixelAt(frame, p.x, p.y), p.expected, 2)) << p.x << "," << p.y;
    }
  }
}

TEST(RenderOutputFrame, BackgroundRulesPerFormat) {
  const SourceItem item = testing::stillItem(testing::pngWithTransparency(64, 36), 64, 36);
  const OutputBackground red{.color = "#ff0000", .transparent = false};
  const OutputBackground redButTransparent{.color = "#ff0000", .transparent = true};
  struct Case {
    const char* name;
    OutputFormat format;
    std::optional<OutputBackground> background;
    Pixel corner;  // the transparent quarter after rendering
  };
  // JPEG output paints the colour even when transparency is asked for, while MP4 output leaves the
  // transparent quarter untouched.
  const Case cases[] = {
      {"png, no background", OutputFormat::kPng, std::nullopt, {0, 0, 0, 0}},
      {"png, red", OutputFormat::kPng, red, {255, 0, 0, 255}},
      {"png, transparent background", OutputFormat::kPng, redButTransparent, {0, 0, 0, 0}},
      {"jpg, transparent background still paints its colour", OutputFormat::kJpg,
       redButTransparent, {255, 0, 0, 255}},
      {"gif, red", OutputFormat::kGif, red, {255, 0, 0, 255}},
      {"mp4 ignores the background", OutputFormat::kMp4, red, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Original size keeps the 64 × 36 picture unscaled, so the probe coordinates read the source's
    // own pixels.
    ConversionSettings settings{.format = c.format, .resizeMode = ResizeMode::kOriginal};
    settings.outputBackground = c.background;
    const Surface frame = renderOutputFrame(item, settings, 0);
    EXPECT_EQ(pixelAt(frame, 3, 3), c.corner);
    EXPECT_EQ(pixelAt(frame, 60, 30), (Pixel{0, 0, 255, 255}));
  }
}

TEST(RenderOutputFrame, StillPreviewIsPreferredOverTheFile) {
  SourceItem item = testing::stillItem(shareBytes(encodePng(solidImage(8, 8, {255, 0, 0, 255}))), 8, 8);
  // The preview is green and the file red. A green result shows the frame was drawn from the
  // preview.
  item.preview = shareBytes(encodePng(solidImage(8, 8, {0, 255, 0, 255})));
  const Surface frame =
      renderOutputFrame(item, {.format = OutputFormat::kPng, .resizeMode = ResizeMode::kOriginal}, 0);
  EXPECT_EQ(pixelAt(frame, 4, 4), (Pixel{0, 255, 0, 255}));
}

TEST(RenderOutputFrame, OverlaysDrawOnTopAtTheFrameTime) {
  struct Marker : FrameOverlays {
    double seenTime = -1;
    // Records the time it was called with and paints a yellow 4 × 4 square at the top-left.
    void draw(Surface& frame, double timeSeconds) override {
      seenTime = timeSeconds;
      CairoPtr cr = frame.context();
      cairo_set_source_rgb(cr.get(), 1, 1, 0);
      cairo_rectangle(cr.get(), 0, 0, 4, 4);
      cairo_fill(cr.get());
    }
  } marker;
  ConversionSettings settings{.format = OutputFormat::kPng, .resizeMode = ResizeMode::kOriginal};
  settings.outputBackground = OutputBackground{.color = "#0000ff", .transparent = false};
  const SourceItem item = testing::stillItem(testing::pngWithTransparency(64, 36), 64, 36);
  const Surface frame = renderOutputFrame(item, settings, 1.5, &marker);
  EXPECT_EQ(marker.seenTime, 1.5);
  // Yellow at (1, 1) shows the overlay was drawn after the blue background; blue at (10, 10) shows
  // the background still fills the transparent area outside the square.
  EXPECT_EQ(pixelAt(frame, 1, 1), (Pixel{255, 255, 0, 255}));
  EXPECT_EQ(pixelAt(frame, 10, 10), (Pixel{0, 0, 255, 255}));
}

TEST(HasEnabledVisualLayer, OnlyEnabledVisualKindsCount) {
  auto with = [](std::vector<nlohmann::json> layers) {
    ConversionSettings settings;
    settings.layers = std::move(layers);
    return hasEnabledVisualLayer(settings);
  };
  EXPECT_FALSE(hasEnabledVisualLayer({}));
  EXPECT_FALSE(with({{{"kind", "audio"}, {"enabled", true}}}));
  EXPECT_FALSE(with({{{"kind", "text"}, {"enabled", false}}}));
  // An audio layer missing the "enabled" key does not count, but an enabled subtitles layer does.
  EXPECT_TRUE(with({{{"kind", "audio"}}, {{"kind", "subtitles"}, {"enabled", true}}}));
  // An image layer with no "enabled" key counts as enabled.
  EXPECT_TRUE(with({{{"kind", "image"}}}));
}

// ---- colour edit ---------------------------------------------------------------------------

Surface stripOf(std::vector<Pixel> pixels) {
  // A one-row surface holding the given pixels from left to right.
  RgbaImage image(static_cast<int>(pixels.size()), 1);
  for (std::size_t i = 0; i < pixels.size(); ++i) setPixel(image, static_cast<int>(i), 0, pixels[i]);
  return Surface::fromRgba(image);
}

// Builds settings holding only a colour edit. By default the edit turns white into black.
ConversionSettings colourEdit(ColorEditMode mode, double tolerance, double feather,
                              std::string source = "#FFFFFF", std::string replacement = "#000000") {
  ConversionSettings settings;
  settings.colorEdit = ColorEdit{.mode = mode, .source = std::move(source),
                                 .replacement = std::move(replacement), .tolerance = tolerance,
                                 .feather = feather};
  return settings;
}

TEST(ApplyColorEdit, ZeroToleranceTouchesOnlyTheExactColour) {
  Surface strip = stripOf({{255, 255, 255, 255}, {254, 255, 255, 255}, {0, 0, 0, 255},
                           {255, 255, 255, 0}});
  // Tolerance 0 with no feather matches only an exact colour. (254, 255, 255) stays as it is,
  // while a fully transparent white pixel matches and keeps alpha 0.
  applyColorEdit(strip, colourEdit(ColorEditMode::kTransparent, 0, 0));
  const RgbaImage out = strip.toRgba();
  EXPECT_EQ(pixelAt(out, 0, 0)[3], 0);
  EXPECT_EQ(pixelAt(out, 1, 0), (Pixel{254, 255, 255, 255}));
  EXPECT_EQ(pixelAt(out, 2, 0), (Pixel{0, 0, 0, 255}));
  EXPECT_EQ(pixelAt(out, 3, 0)[3], 0);
}

TEST(ApplyColorEdit, FeatherFadesWithDistanceAndReplaceBlends) {
  // Source white, tolerance 0, feather 10 % → softness 44.1673: a pixel at distance d below
  // that gets weight 1 − d ÷ 44.1673.
  const Pixel near{243, 243, 243, 255};  // d = sqrt(3) × 12 = 20.78 → w = 0.5294
  const Pixel far{200, 200, 200, 255};   // d = 95.3 > f → untouched
  {
    Surface strip = stripOf({near, far, {255, 255, 255, 255}});
    applyColorEdit(strip, colourEdit(ColorEditMode::kTransparent, 0, 10));
    const RgbaImage out = strip.toRgba();
    EXPECT_NEAR(pixelAt(out, 0, 0)[3], 120, 1);  // round(255 × (1 − 0.5294))
    // At distance 95.3 the far pixel lies beyond the feather, so it keeps every channel.
    EXPECT_EQ(pixelAt(out, 1, 0), far);
    EXPECT_EQ(pixelAt(out, 2, 0)[3], 0);
  }
  {
    Surface strip = stripOf({near, far, {255, 255, 255, 128}});
    applyColorEdit(strip, colourEdit(ColorEditMode::kReplace, 0, 10, "#ffffff", "#0000FF"));
    const RgbaImage out = strip.toRgba();
    // R, G = round(243 × 0.4706) = 114; B = round(243 × 0.4706 + 255 × 0.5294) = 249.
    EXPECT_TRUE(pixelNear(pixelAt(out, 0, 0), {114, 114, 249, 255}, 1));
    EXPECT_EQ(pixelAt(out, 1, 0), far);
    EXPECT_TRUE(pixelNear(pixelAt(out, 2, 0), {0, 0, 255, 128}, 1));  // alpha kept
  }
}

TEST(ApplyColorEdit, ToleranceCoversARadius) {
  // Tolerance 10 % → radius 44.17: distance 41.6 is inside, 46.8 outside.
  Surface strip = stripOf({{231, 231, 231, 255}, {228, 228, 228, 255}});
  applyColorEdit(strip, colourEdit(ColorEditMode::kTransparent, 10, 0));
  const RgbaImage out = strip.toRgba();
  EXPECT_EQ(pixelAt(out, 0, 0)[3], 0);
  EXPECT_EQ(pixelAt(out, 1, 0)[3], 255);
}

TEST(ApplyColorEdit, NoneDoesNothingAndBadRecordsFail) {
  Surface strip = stripOf({{255, 255, 255, 255}});
  // Settings without a colour edit leave the surface unchanged.
  applyColorEdit(strip, {});
  // Mode "none" skips every check: a bad source colour and 100% values raise no error.
  applyColorEdit(strip, colourEdit(ColorEditMode::kNone, 100, 100, "nonsense"));
  EXPECT_EQ(pixelAt(strip, 0, 0), (Pixel{255, 255, 255, 255}));
  struct Case {
    const char* name;
    ConversionSettings settings;
    const char* message;
  };
  const Case cases[] = {
      {"short source", colourEdit(ColorEditMode::kTransparent, 8, 0, "#fff"),
       "Choose a valid six-digit color."},
      {"not hex", colourEdit(ColorEditMode::kTransparent, 8, 0, "#ggffff"),
       "Choose a valid six-digit color."},
      {"bad replacement", colourEdit(ColorEditMode::kReplace, 8, 0, "#ffffff", "red"),
       "Choose a valid six-digit color."},
      {"tolerance over 100", colourEdit(ColorEditMode::kTransparent, 101, 0),
       "Color tolerance and feather must be 0–100%."},
      {"negative feather", colourEdit(ColorEditMode::kTransparent, 8, -1),
       "Color tolerance and feather must be 0–100%."},
      {"unknown mode", colourEdit(ColorEditMode{}, 8, 0), "Choose a supported color edit."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failureOf([&] { applyColorEdit(strip, c.settings); }), c.message);
  }
}

TEST(ApplyColorEdit, RunsAfterScalingAndBeforeTheBackground) {
  // White pixels turned transparent, then the red background shows through them.
  const SourceItem item =
      testing::stillItem(shareBytes(encodePng(solidImage(8, 8, {255, 255, 255, 255}))), 8, 8);
  ConversionSettings settings = colourEdit(ColorEditMode::kTransparent, 0, 0);
  settings.format = OutputFormat::kPng;
  settings.resizeMode = ResizeMode::kOriginal;
  settings.outputBackground = OutputBackground{.color = "#ff0000", .transparent = false};
  // The edit must come before the background. Otherwise white would first cover red and then turn
  // transparent, and the pixel would not read red.
  EXPECT_EQ(pixelAt(renderOutputFrame(item, settings, 0), 4, 4), (Pixel{255, 0, 0, 255}));
}

}  // namespace
}  // namespace zezido::image
