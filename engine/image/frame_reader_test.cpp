// The sequential frame reader against the single-frame grab, and the output-frame sequence that
// GIF and image-sequence exports render with.
#include "engine/image/frame_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/common/error.h"
#include "engine/common/error_test_support.h"
#include "engine/image/image_test_support.h"
#include "engine/image/render.h"
#include "engine/image/video_frame.h"
#include "engine/media/testing/clip_maker.h"

namespace zezido::image {
namespace {

using media::testing::ClipSpec;
using media::testing::VideoTrackSpec;

// 40 frames at 25 fps (1.6 s): the clip maker's moving gradient, every frame different.
constexpr int kRate = 25;
constexpr int kFrames = 40;
constexpr double kSeconds = static_cast<double>(kFrames) / kRate;

struct ClipCase {
  const char* name;
  ClipSpec spec;
};

// One key frame in 250 (H.264 with B-frames, reordered on decode) and VP9 in WebM.
std::vector<ClipCase> clipCases() {
  VideoTrackSpec h264{.encoder = "libx264",
                      .width = 96,
                      .height = 54,
                      .frameRate = kRate,
                      .frameCount = kFrames,
                      .keyFrameInterval = 250,
                      .bFrames = 3};
  VideoTrackSpec vp9 = h264;
  vp9.encoder = "libvpx-vp9";
  vp9.bFrames = 0;
  return {{"H.264 in MP4, key frame every 250", ClipSpec{.muxer = "mp4", .video = {h264}}},
          {"VP9 in WebM", ClipSpec{.muxer = "webm", .video = {vp9}}}};
}

// Before the first frame, on frame times, between them, near the end and past it; rising.
const std::vector<double> kTimes = {-1.0, 0.0, 0.013, 0.04,  0.079, 0.5,
                                    0.52, 1.0, 1.23,  1.575, 1.59,  5.0};

::testing::AssertionResult samePicture(const RgbaImage& actual, const RgbaImage& expected) {
  if (actual.width != expected.width || actual.height != expected.height) {
    return ::testing::AssertionFailure() << actual.width << "×" << actual.height << " instead of "
                                         << expected.width << "×" << expected.height;
  }
  if (actual.pixels != expected.pixels) {
    return ::testing::AssertionFailure()
           << "pixels differ, mean difference " << testing::meanDifference(actual, expected);
  }
  return ::testing::AssertionSuccess();
}

TEST(VideoFrameReader, GivesTheGrabbedFrameAtEveryTime) {
  for (const ClipCase& clip : clipCases()) {
    SCOPED_TRACE(clip.name);
    if (!media::testing::encodersAvailable(clip.spec)) continue;  // this FFmpeg lacks the encoder
    const SharedBytes bytes = shareBytes(media::testing::makeClip(clip.spec));
    // With the caller's duration and with the container's.
    for (const std::optional<double> duration :
         {std::optional<double>(kSeconds), std::optional<double>()}) {
      SCOPED_TRACE(duration ? "item duration" : "container duration");
      VideoFrameReader reader(bytes, duration);
      for (const double time : kTimes) {
        SCOPED_TRACE("t=" + std::to_string(time));
        const RgbaImage expected = decodeVideoFrameAt(bytes, time, duration);
        EXPECT_TRUE(samePicture(reader.frameAt(time), expected));
      }
    }
  }
}

TEST(VideoFrameReader, ScalesToTheSizeAskedForFromTheDisplaySize) {
  // A 2:1 pixel aspect (64 stored → 128 shown) and a quarter turn (shown 54 wide, 96 high).
  struct Case {
    const char* name;
    VideoTrackSpec video;
    std::string muxer;
    PictureSize display;
    PictureSize wanted;
  };
  const VideoTrackSpec base{.encoder = "libx264",
                            .width = 96,
                            .height = 54,
                            .frameRate = kRate,
                            .frameCount = kFrames,
                            .keyFrameInterval = 250,
                            .bFrames = 3};
  VideoTrackSpec wide = base;
  wide.width = 64;
  wide.sampleAspectNum = 2;
  VideoTrackSpec turned = base;
  turned.rotationDegrees = 90;
  const Case cases[] = {
      {"square pixels", base, "mp4", {96, 54}, {48, 27}},
      {"2:1 pixels", wide, "matroska", {128, 54}, {64, 27}},
      {"rotated a quarter turn", turned, "mp4", {54, 96}, {27, 48}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ClipSpec spec{.muxer = c.muxer, .video = {c.video}};
    if (!media::testing::encodersAvailable(spec)) continue;  // this FFmpeg lacks the encoder
    const SharedBytes bytes = shareBytes(media::testing::makeClip(spec));
    VideoFrameReader full(bytes, kSeconds);
    VideoFrameReader scaled(bytes, kSeconds);
    for (const double time : {0.0, 0.3, 1.0, 2.0}) {
      SCOPED_TRACE("t=" + std::to_string(time));
      const RgbaImage grabbed = decodeVideoFrameAt(bytes, time, kSeconds);
      ASSERT_EQ((PictureSize{grabbed.width, grabbed.height}), c.display);
      // At its display size: the grab's picture, orientation and aspect included.
      EXPECT_TRUE(samePicture(full.frameAt(time), grabbed));
      // Smaller: the sizer sees the display size; the picture matches the grab scaled down.
      PictureSize seen;
      const RgbaImage small = scaled.frameAt(time, [&](PictureSize display) {
        seen = display;
        return c.wanted;
      });
      EXPECT_EQ(seen, c.display);
      ASSERT_EQ((PictureSize{small.width, small.height}), c.wanted);
      // swscale's area average against cairo's box filter: about 0.3 levels apart on average
      // here. The neighbouring frame is 2.5 apart (the gradient moves 3 levels a frame); a wrong
      // turn or stretch is tens of levels apart.
      const RgbaImage reference =
          resizeSurface(Surface::fromRgba(grabbed), c.wanted.width, c.wanted.height).toRgba();
      EXPECT_LT(testing::meanDifference(small, reference), 1.0);
    }
  }
}

TEST(VideoFrameReader, EarlierTimesDecodeAgainFromTheStart) {
  const ClipSpec spec = clipCases().front().spec;
  if (!media::testing::encodersAvailable(spec)) GTEST_SKIP() << "H.264 encoder missing";
  const SharedBytes bytes = shareBytes(media::testing::makeClip(spec));
  VideoFrameReader reader(bytes, kSeconds);
  for (const double time : {1.2, 0.2, 0.2, 0.9}) {
    SCOPED_TRACE("t=" + std::to_string(time));
    EXPECT_TRUE(samePicture(reader.frameAt(time), decodeVideoFrameAt(bytes, time, kSeconds)));
  }
}

TEST(VideoFrameReader, PlannedTimesGiveTheSamePicturesAndOtherTimesStillWork) {
  const ClipSpec spec = clipCases().front().spec;
  if (!media::testing::encodersAvailable(spec)) GTEST_SKIP() << "H.264 encoder missing";
  const SharedBytes bytes = shareBytes(media::testing::makeClip(spec));
  const PictureSizer half = [](PictureSize display) {
    return PictureSize{display.width / 2, display.height / 2};
  };
  // Following a plan, frames that no planned time shows are skipped when nothing refers to them
  // (B-frames here): every other frame on even and on odd frames, every third.
  auto everyFrame = [](int step, double offset) {
    std::vector<double> times;
    for (int k = 0; k * step < kFrames; ++k) times.push_back((k * step + offset) / kRate);
    return times;
  };
  struct Case {
    const char* name;
    std::vector<double> times;
    std::vector<double> plan;
    std::size_t leaveAt;  // the call that asks for an unplanned time first (times.size(): none)
  };
  const Case cases[] = {
      {"followed to the end", kTimes, kTimes, kTimes.size()},
      {"every other frame", everyFrame(2, 0), everyFrame(2, 0), 99},
      {"every other frame, odd ones", everyFrame(2, 1.02), everyFrame(2, 1.02), 99},
      {"every third frame", everyFrame(3, 0.5), everyFrame(3, 0.5), 99},
      {"left half way", kTimes, kTimes, 5},
      {"not rising: ignored", kTimes, {0.5, 0.2}, kTimes.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VideoFrameReader unplanned(bytes, kSeconds);
    std::vector<RgbaImage> expected;
    for (const double time : c.times) expected.push_back(unplanned.frameAt(time, half));
    VideoFrameReader planned(bytes, kSeconds);
    planned.prepare(c.plan, half);
    for (std::size_t k = 0; k < c.times.size(); ++k) {
      SCOPED_TRACE("t=" + std::to_string(c.times[k]));
      if (k == c.leaveAt) {
        // Off the plan: an earlier time, then the plan's own times again, from the decoder.
        EXPECT_TRUE(samePicture(planned.frameAt(c.times[0], half), expected[0]));
      }
      EXPECT_TRUE(samePicture(planned.frameAt(c.times[k], half), expected[k]));
    }
  }

  // A cancel reaches a planned reader between pictures.
  CancelSource source;
  VideoFrameReader cancelled(bytes, kSeconds, source.token());
  cancelled.prepare(kTimes, half);
  EXPECT_FALSE(cancelled.frameAt(kTimes[0], half).empty());
  source.cancel();
  EXPECT_EQ(failureOf([&] { cancelled.frameAt(kTimes[1], half); }), "Cancelled");
}

TEST(VideoFrameReader, CancelStopsBetweenFramesAndFilesWithoutVideoFail) {
  const ClipSpec spec = clipCases().front().spec;
  if (!media::testing::encodersAvailable(spec)) GTEST_SKIP() << "H.264 encoder missing";
  const SharedBytes bytes = shareBytes(media::testing::makeClip(spec));

  CancelSource source;
  VideoFrameReader reader(bytes, kSeconds, source.token());
  EXPECT_FALSE(reader.frameAt(0.0).empty());
  EXPECT_FALSE(reader.frameAt(0.4).empty());
  source.cancel();
  try {
    reader.frameAt(0.8);
    ADD_FAILURE() << "not cancelled";
  } catch (const EngineError& error) {
    EXPECT_TRUE(error.isAbort());
    EXPECT_EQ(error.message(), "Cancelled");
  }
  EXPECT_EQ(failureOf([&] { VideoFrameReader early(bytes, kSeconds, source.token()); }),
            "Cancelled");

  const ClipSpec audioOnly{.muxer = "wav", .audio = {{.encoder = "pcm_s16le", .seconds = 0.2}}};
  if (media::testing::encodersAvailable(audioOnly)) {
    const SharedBytes wav = shareBytes(media::testing::makeClip(audioOnly));
    EXPECT_EQ(failureOf([&] { VideoFrameReader none(wav, std::nullopt); }), kNoVideoFrameMessage);
  }
}

// Output frames rendered in sequence against renderOutputFrame at each time.
TEST(OutputFrameSequence, RendersWhatRenderOutputFrameRenders) {
  const ClipSpec spec = clipCases().front().spec;
  if (!media::testing::encodersAvailable(spec)) GTEST_SKIP() << "H.264 encoder missing";
  SourceItem item =
      testing::videoItem(shareBytes(media::testing::makeClip(spec)), 96, 54, kSeconds, kRate);
  item.mimeType = "video/mp4";
  item.facts.inputFormat = "MP4";

  const ConversionSettings natural{.format = OutputFormat::kGif,
                                   .resizeMode = ResizeMode::kBoth,
                                   .width = 96,
                                   .height = 54,
                                   .fit = FrameFit::kContain};
  ConversionSettings edited = natural;
  edited.colorEdit = ColorEdit{.mode = ColorEditMode::kReplace,
                               .source = "#808080",
                               .replacement = "#ff00ff",
                               .tolerance = 20,
                               .feather = 10};
  ConversionSettings square{.format = OutputFormat::kGif,
                            .resizeMode = ResizeMode::kBoth,
                            .width = 40,
                            .height = 40,
                            .fit = FrameFit::kContain};
  square.outputBackground = OutputBackground{.color = "#00ff00", .transparent = false};
  ConversionSettings cover = square;
  cover.fit = FrameFit::kCover;
  ConversionSettings zoomed = square;
  zoomed.gifZoom = 1.5;
  ConversionSettings enlarged{.format = OutputFormat::kPng,
                              .resizeMode = ResizeMode::kBoth,
                              .width = 192,
                              .height = 108,
                              .fit = FrameFit::kFill};
  struct Case {
    const char* name;
    ConversionSettings settings;
    double tolerance;  // mean difference per channel
    bool topMargin;    // row 0 is background, not picture
  };
  // At the source's own size both paths draw the same picture: exactly equal. Smaller, the
  // picture is resampled by swscale instead of cairo (see the reader's scaling test); on these
  // 40-pixel frames that is up to 1.4 levels apart on average.
  const Case cases[] = {
      {"natural size", natural, 0, false},
      {"natural size with a colour edit", edited, 0, false},
      {"letterboxed on a background", square, 2, true},
      {"cover", cover, 2, false},
      {"gif zoom", zoomed, 2, true},
      {"enlarged and stretched", enlarged, 0, false},
  };
  const std::vector<double> times = {0.0, 0.1, 0.133, 0.4, 0.7, 1.0, 1.5};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Surfaces and straight RGBA, without a plan and with one (decoded and scaled ahead).
    OutputFrameSequence surfaces(item, c.settings);
    OutputFrameSequence planned(item, c.settings, nullptr, CancelToken(), times);
    for (const double time : times) {
      SCOPED_TRACE("t=" + std::to_string(time));
      const RgbaImage expected = renderOutputFrame(item, c.settings, time).toRgba();
      const RgbaImage actual = surfaces.render(time).toRgba();
      EXPECT_TRUE(samePicture(planned.renderRgba(time), actual));
      if (c.tolerance == 0) {
        EXPECT_TRUE(samePicture(actual, expected));
      } else {
        ASSERT_EQ(actual.width, expected.width);
        ASSERT_EQ(actual.height, expected.height);
        EXPECT_LT(testing::meanDifference(actual, expected), c.tolerance);
        if (c.topMargin) {
          EXPECT_EQ(testing::pixelAt(actual, 20, 0), (testing::Pixel{0, 255, 0, 255}));
        }
      }
    }
  }
}

}  // namespace
}  // namespace zezido::image
