/*
 * Tests the trim timeline in four parts: clampTrim against a table of proposed values, waveform
 * strips of generated tone clips against the windows they cover, the failure messages and
 * cancellation, and thumbnail strips against frames grabbed separately at each tile's time. Clips
 * come from the clip maker. Cases whose encoders are missing are skipped or left out, except the
 * PCM WAV clips, which must build.
 */
#include "workspace/trim_timeline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "engine/common/error.h"
#include "engine/common/error_test_support.h"
#include "engine/image/decode.h"
#include "engine/media/testing/clip_maker.h"

namespace zezido::workspace {
namespace {

using media::testing::AudioTrackSpec;
using media::testing::ClipSpec;
using media::testing::VideoTrackSpec;

// ---- Clamping ------------------------------------------------------------------------------------

TEST(TrimTimeline, ProposedValuesLandInsideTheSourceAndAStepFromTheOtherHandle) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  struct Case {
    std::string what;
    TrimHandle handle;
    double proposed, start, end, duration;
    std::optional<double> landed;
  };
  // 1.005 has no exact double and can fall just under the half, so adding 1e-9 makes the
  // round-half-up case hold. In the short-source case, total is 0.01, so the end lands at 0.01
  // even though the source is 0.004 s.
  const Case cases[] = {
      {"typed end rounds to hundredths", TrimHandle::kEnd, 3.456, 0, 10, 10, 3.46},
      {"typed start rounds half up", TrimHandle::kStart, 1.005 + 1e-9, 0, 10, 10, 1.01},
      {"end below the start", TrimHandle::kEnd, 1, 2, 8, 10, 2.01},
      {"Home on the end handle", TrimHandle::kEnd, 0, 2, 8, 10, 2.01},
      {"End on the end handle", TrimHandle::kEnd, 10, 2, 8, 10, 10},
      {"Home on the start handle", TrimHandle::kStart, 0, 2, 8, 10, 0},
      {"start past the end", TrimHandle::kStart, 9, 2, 8, 10, 7.99},
      {"start before the source", TrimHandle::kStart, -3, 2, 8, 10, 0},
      {"end after the source", TrimHandle::kEnd, 42, 2, 8, 10, 10},
      {"dragged end inside", TrimHandle::kEnd, 6.1234, 2, 8, 10, 6.12},
      {"source shorter than a step", TrimHandle::kEnd, 0, 0, 0.004, 0.004, 0.01},
      {"not a number leaves the handle", TrimHandle::kStart, kNaN, 2, 8, 10, std::nullopt},
      {"infinite leaves the handle", TrimHandle::kEnd, kInfinity, 2, 8, 10, std::nullopt},
      {"minus infinity leaves the handle", TrimHandle::kStart, -kInfinity, 2, 8, 10,
       std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<double> landed = clampTrim(c.handle, c.proposed, c.start, c.end, c.duration);
    // The ASSERT stops on a presence mismatch before *landed could read an empty optional.
    ASSERT_EQ(landed.has_value(), c.landed.has_value()) << c.what;
    if (c.landed) {
      EXPECT_NEAR(*landed, *c.landed, 1e-9) << c.what;
    }
  }
}

// ---- Waveform strips -------------------------------------------------------------------------------

image::SourceItem audioItem(SharedBytes bytes, double duration) {
  // The audio kind, with width left at 0, sends the item down the waveform route.
  image::SourceItem item;
  item.facts.kind = ItemKind::kAudio;
  item.facts.durationSeconds = duration;
  item.facts.audio = true;
  item.file = std::move(bytes);
  return item;
}

SharedBytes toneClip(std::string muxer, std::string encoder, double seconds, int rate) {
  ClipSpec spec{.muxer = std::move(muxer)};
  AudioTrackSpec tone;
  tone.encoder = std::move(encoder);
  tone.sampleRate = rate;
  tone.channels = 1;
  tone.seconds = seconds;
  spec.audio = {tone};
  // Returns nullptr when the encoders aren't available, so each caller chooses between requiring
  // the clip and leaving its cases out.
  if (!media::testing::encodersAvailable(spec)) return nullptr;
  return shareBytes(media::testing::makeClip(spec));
}

// A 90 s tone at 0.3 of full scale: each window's buckets read the tone where the window covers
// the source and silence (0) where it runs past its end; windows over 60 s are sampled.
TEST(TrimTimeline, WaveformPeaksFollowTheWindowAndSampleLongWindows) {
  const SharedBytes wav = toneClip("wav", "pcm_s16le", 90, 8000);
  ASSERT_NE(wav, nullptr);
  struct Case {
    std::string what;
    SharedBytes clip;
    double from, to;
    bool sampled;
    int audibleBuckets;  // buckets [0, n) hold the tone, the rest are silent
    double tolerance;
  };
  // The 0–90 window is over 60 s and sampled, while 30–90 is exactly 60 s and decoded in full.
  // Past the end, 80–100 keeps (90 − 80) / 20 × 128 = 64 audible buckets. The sampled 0–180 window
  // also keeps 64, since bucket 64's middle is at 90.7 s.
  std::vector<Case> cases = {
      {"whole 90 s source at zoom 1", wav, 0, 90, true, 128, 0.01},
      {"a 60 s window", wav, 30, 90, false, 128, 0.01},
      {"a 10 s window", wav, 12.5, 22.5, false, 128, 0.01},
      {"a short window past the end", wav, 80, 100, false, 64, 0.01},
      {"a long window past the end", wav, 0, 180, true, 64, 0.01},
  };
  if (const SharedBytes m4a = toneClip("mp4", "aac", 70, 48000)) {
    // AAC overshoots the tone's level a little.
    cases.push_back({"compressed 70 s source", m4a, 0, 70, true, 128, 0.1});
    cases.push_back({"compressed 20 s window", m4a, 40, 60, false, 128, 0.1});
  }
  for (const Case& c : cases) {
    // Every clip's item is given a duration of 90 s, and the waveform route never reads it.
    const ContextStrip strip = sourceContextStrip(audioItem(c.clip, 90), c.from, c.to);
    EXPECT_EQ(strip.kind, ContextStrip::Kind::kWaveform) << c.what;
    EXPECT_EQ(strip.sampled, c.sampled) << c.what;
    EXPECT_EQ(strip.start, c.from) << c.what;
    EXPECT_EQ(strip.end, c.to) << c.what;
    ASSERT_EQ(strip.peaks.size(), std::size_t{kWaveformBuckets}) << c.what;
    for (int bucket = 0; bucket < kWaveformBuckets; ++bucket) {
      const double expected = bucket < c.audibleBuckets ? 0.3 : 0;
      EXPECT_NEAR(strip.peaks[bucket], expected, c.tolerance) << c.what << ", bucket " << bucket;
    }
  }
}

TEST(TrimTimeline, WaveformFailuresCarryTheirMessages) {
  // A video-only MP4 supplies the no-audio-track case, so the test needs an H.264 encoder.
  ClipSpec silent{.muxer = "mp4", .video = {VideoTrackSpec{}}};
  if (!media::testing::encodersAvailable(silent)) GTEST_SKIP() << "no H.264 encoder";
  const SharedBytes video = shareBytes(media::testing::makeClip(silent));
  struct Case {
    std::string what;
    SharedBytes bytes;
    std::string message;
  };
  // Absent and empty bytes fail before any decoding. A source without an audio stream and a buffer
  // that is not media both fail while the track is opened.
  const Case cases[] = {
      {"no bytes", nullptr, kWaveformUnavailableMessage},
      {"empty bytes", shareBytes(Bytes{}), kWaveformUnavailableMessage},
      {"no audio track", video, kWaveformUndecodableMessage},
      {"not media at all", shareBytes(Bytes(4096, std::uint8_t{7})), kWaveformUndecodableMessage},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failureOf([&] { sourceContextStrip(audioItem(c.bytes, 1), 0, 1); }), c.message)
        << c.what;
  }
}

TEST(TrimTimeline, ACancelledStripEndsWithAnAbort) {
  const SharedBytes wav = toneClip("wav", "pcm_s16le", 5, 8000);
  ASSERT_NE(wav, nullptr);
  CancelSource cancel;
  // The token is cancelled before the call, so the first check in sourceContextStrip throws. If
  // the call returns at all, the test fails.
  cancel.cancel();
  try {
    sourceContextStrip(audioItem(wav, 5), 0, 5, cancel.token());
    FAIL() << "no abort";
  } catch (const EngineError& error) {
    EXPECT_TRUE(error.isAbort());
  }
}

// ---- Thumbnail strips --------------------------------------------------------------------------

bool smoothAround(const RgbaImage& image, int x, int y) {
  // True when every RGB channel in the 5 × 5 block around (x, y) is within 40 of the centre. The
  // point must be at least 2 pixels from each edge.
  const std::uint8_t* centre = image.at(x, y);
  for (int dy = -2; dy <= 2; ++dy) {
    for (int dx = -2; dx <= 2; ++dx) {
      const std::uint8_t* near = image.at(x + dx, y + dy);
      for (int channel = 0; channel < 3; ++channel) {
        if (std::abs(near[channel] - centre[channel]) > 40) return false;
      }
    }
  }
  return true;
}

// The clip maker's picture changes colour with every frame, so each tile's centre must show the
// frame at its own time: the strip is compared with frames grabbed at the tiles' times.
TEST(TrimTimeline, ThumbnailTilesShowTheFramesAtTheirTimes) {
  ClipSpec spec{.muxer = "mp4"};
  VideoTrackSpec picture;
  // 250 frames over 10 s with a key frame every 25 frames, so each grab seeks back to a key frame
  // up to one second before its time.
  picture.frameCount = 250;  // 10 s
  picture.keyFrameInterval = 25;
  spec.video = {picture};
  if (!media::testing::encodersAvailable(spec)) GTEST_SKIP() << "no H.264 encoder";
  image::SourceItem item;
  item.facts.kind = ItemKind::kVideo;
  item.facts.width = 320;
  item.facts.height = 240;
  item.facts.durationSeconds = 10;
  item.file = shareBytes(media::testing::makeClip(spec));
  item.mimeType = "video/mp4";

  struct Window {
    double from, to;
  };
  // The windows are the whole clip, a window inside it, and one ending at the clip's end.
  for (const Window window : {Window{0, 10}, Window{5, 7}, Window{8, 10}}) {
    const ContextStrip strip = sourceContextStrip(item, window.from, window.to);
    ASSERT_EQ(strip.kind, ContextStrip::Kind::kThumbnails);
    EXPECT_EQ(strip.start, window.from);
    EXPECT_EQ(strip.end, window.to);
    const RgbaImage decoded = image::decodeImage(shareBytes(Bytes(strip.image)), "image/jpeg");
    ASSERT_EQ(decoded.width, kStripTiles * kStripTileWidth);
    ASSERT_EQ(decoded.height, kStripTileHeight);
    int compared = 0;
    for (int tile = 0; tile < kStripTiles; ++tile) {
      // Uses the same time formula as thumbnailStrip, so each reference frame is the one its tile
      // should show.
      const double time = std::max(
          0.0, std::min(10 - 0.02, window.from + (tile + 0.5) / 8 * (window.to - window.from)));
      const RgbaImage frame = image::grabFrame(item, time, kStripGrabWidth).toRgba();
      // The picture wraps its colours around; a centre on such a seam has no one colour to
      // compare (JPEG and scaling blur it), so those tiles are left out.
      if (!smoothAround(frame, frame.width / 2, frame.height / 2)) continue;
      ++compared;
      // Because each frame is scaled to cover its tile and centred, the tile's centre shows the
      // frame's centre. The tolerance of 14 levels allows for JPEG and scaling.
      const std::uint8_t* want = frame.at(frame.width / 2, frame.height / 2);
      const std::uint8_t* got = decoded.at(tile * kStripTileWidth + kStripTileWidth / 2,
                                           kStripTileHeight / 2);
      for (int channel = 0; channel < 3; ++channel) {
        EXPECT_NEAR(got[channel], want[channel], 14)
            << "window " << window.from << "–" << window.to << ", tile " << tile << ", channel "
            << channel;
      }
    }
    // At least four of the eight tiles must avoid a seam and be compared.
    EXPECT_GE(compared, 4) << "window " << window.from << "–" << window.to;
  }
  // Tiles of a whole-clip strip are different frames: the first and last tiles differ clearly.
  const ContextStrip whole = sourceContextStrip(item, 0, 10);
  const RgbaImage decoded = image::decodeImage(shareBytes(Bytes(whole.image)), "image/jpeg");
  const std::uint8_t* first = decoded.at(kStripTileWidth / 2, kStripTileHeight / 2);
  const std::uint8_t* last = decoded.at(7 * kStripTileWidth + kStripTileWidth / 2, kStripTileHeight / 2);
  int difference = 0;
  // Summed over the three channels, the first and last tiles must differ by more than 60 levels.
  for (int channel = 0; channel < 3; ++channel) difference += std::abs(first[channel] - last[channel]);
  EXPECT_GT(difference, 60);
}

}  // namespace
}  // namespace zezido::workspace
