/*
 * Tests the frame-time functions with tables of cases. They check that each frame position picks
 * its time, and that bad rates, frame numbers and out-of-range times fail with their exact
 * messages. They also check that sequence counts and first and last times follow from the trim and
 * rate, and that entry names count from one with three decimals. videoFacts builds the 640×360
 * video item most cases share, and failureOf captures the message of a failing call.
 */
#include "engine/image/frame_times.h"

#include <gtest/gtest.h>

#include <limits>

#include "engine/common/error.h"
#include "engine/common/error_test_support.h"

namespace zezido::image {
namespace {

// NaN stands in for inputs that must fail the finiteness checks.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The frame rate defaults to 30 fps. Passing std::nullopt models a source whose rate was never
// measured.
ItemFacts videoFacts(double durationSeconds, std::optional<double> frameRate = 30) {
  ItemFacts item;
  item.kind = ItemKind::kVideo;
  item.width = 640;
  item.height = 360;
  item.durationSeconds = durationSeconds;
  item.frameRate = frameRate;
  return item;
}

// The messages are compared as exact strings, so any change to the wording in frame_times.cpp must
// be made here too.
constexpr const char* kNumberMessage =
    "Choose a non-negative frame number and a source with known frame rate.";
constexpr const char* kWithinMessage = "Choose a frame time within the source video.";

TEST(ResolveFrameTime, EachPositionPicksItsTime) {
  struct Case {
    const char* name;
    ItemFacts item;
    ConversionSettings settings;
    double expected;
  };
  ItemFacts atCursor = videoFacts(10);
  // A cursor of 4.25 differs from every frameTime used, so the cases show when the cursor is the
  // one chosen.
  atCursor.cursorSeconds = 4.25;
  // Frame 30 at 30 fps gives 1.0 and frame 12 at 24 fps gives 0.5. Preview ignores its frameTime
  // of 1 and returns the cursor's 4.25.
  const Case cases[] = {
      {"frame 30 at 30 fps", videoFacts(10),
       {.framePosition = FramePosition::kNumber, .frameNumber = 30}, 1.0},
      {"frame 0", videoFacts(10), {.framePosition = FramePosition::kNumber, .frameNumber = 0}, 0.0},
      {"frame 12 at 24 fps", videoFacts(10, 24),
       {.framePosition = FramePosition::kNumber, .frameNumber = 12}, 0.5},
      {"time", atCursor, {.framePosition = FramePosition::kTime, .frameTime = 2.5}, 2.5},
      {"time absent falls back to the cursor", atCursor,
       {.framePosition = FramePosition::kTime}, 4.25},
      {"preview", atCursor, {.framePosition = FramePosition::kPreview, .frameTime = 1}, 4.25},
      {"absent means preview", atCursor, {}, 4.25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // EXPECT_DOUBLE_EQ allows a few units of last-place rounding, which the frame-number division
    // can produce.
    EXPECT_DOUBLE_EQ(resolveFrameTime(c.item, c.settings), c.expected);
  }
}

TEST(ResolveFrameTime, RefusesUnknownRatesAndTimesOutsideTheVideo) {
  struct Case {
    const char* name;
    ItemFacts item;
    ConversionSettings settings;
    const char* message;
  };
  // In "frame at the end", frame 30 at 30 fps in a 1 s video resolves to exactly the duration. It
  // fails with the within-video message, which shows the number checks pass first.
  const Case cases[] = {
      {"no measured frame rate", videoFacts(10, std::nullopt),
       {.framePosition = FramePosition::kNumber, .frameNumber = 30}, kNumberMessage},
      {"zero frame rate", videoFacts(10, 0),
       {.framePosition = FramePosition::kNumber, .frameNumber = 30}, kNumberMessage},
      {"no frame number", videoFacts(10), {.framePosition = FramePosition::kNumber}, kNumberMessage},
      {"negative frame number", videoFacts(10),
       {.framePosition = FramePosition::kNumber, .frameNumber = -1}, kNumberMessage},
      {"frame at the end", videoFacts(1),
       {.framePosition = FramePosition::kNumber, .frameNumber = 30}, kWithinMessage},
      {"time at the duration", videoFacts(3),
       {.framePosition = FramePosition::kTime, .frameTime = 3}, kWithinMessage},
      {"negative time", videoFacts(3),
       {.framePosition = FramePosition::kTime, .frameTime = -0.1}, kWithinMessage},
      {"NaN time", videoFacts(3), {.framePosition = FramePosition::kTime, .frameTime = kNaN},
       kWithinMessage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // failureOf runs the call and returns the message it failed with, so a call that succeeds
    // shows up as a mismatch.
    EXPECT_EQ(failureOf([&] { resolveFrameTime(c.item, c.settings); }), c.message);
  }
}

TEST(SequenceTimes, TwoPerSecondOverThreeSecondsGivesSixFrames) {
  const std::vector<double> times =
      sequenceTimes(videoFacts(10), {.start = 0, .end = 3, .sequenceFps = 2});
  // 3 s at 2 per second gives ceil(6) = 6 frames, 0.5 s apart. The last is 2.5, since the end
  // itself is not sampled.
  const std::vector<double> expected = {0, 0.5, 1, 1.5, 2, 2.5};
  ASSERT_EQ(times.size(), expected.size());
  for (std::size_t i = 0; i < times.size(); ++i) EXPECT_DOUBLE_EQ(times[i], expected[i]);
}

TEST(SequenceTimes, CountsAndOffsets) {
  struct Case {
    const char* name;
    ConversionSettings settings;
    std::size_t count;
    double first;
    double last;
  };
  // From 1 to 4 at the default rate gives 1, 2 and 3. 9 to 10.04 gives ceil(1.04) = 2 frames, the
  // second at 10. 0.1 fps over 10 s gives ceil(1) = 1 frame.
  const Case cases[] = {
      {"absent rate is one per second", {.start = 1, .end = 4}, 3, 1, 3},
      {"a float that lands just past a whole count", {.start = 0, .end = 0.3, .sequenceFps = 10}, 3,
       0, 0.2},
      {"exactly sixty", {.start = 0, .end = 2, .sequenceFps = 30}, 60, 0, 59.0 / 30},
      {"end within the 0.05 s allowance", {.start = 9, .end = 10.04}, 2, 9, 10},
      {"slow rate", {.start = 0, .end = 10, .sequenceFps = 0.1}, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<double> times = sequenceTimes(videoFacts(10), c.settings);
    ASSERT_EQ(times.size(), c.count);
    EXPECT_DOUBLE_EQ(times.front(), c.first);
    // The last time is start + k ÷ rate, for example 59 ÷ 30, which can differ from the literal in
    // its final bits, hence a tolerance rather than exact equality.
    EXPECT_NEAR(times.back(), c.last, 1e-9);
  }
}

TEST(SequenceTimes, RefusesBadRatesTrimsAndMoreThanSixtyFrames) {
  constexpr const char* kRate = "Use 0.1–30 images per second.";
  constexpr const char* kTrim = "Choose a valid trim for the image sequence.";
  constexpr const char* kSixty =
      "Image sequences are limited to 60 frames. Shorten the trim or reduce images per second.";
  struct Case {
    const char* name;
    ConversionSettings settings;
    const char* message;
  };
  // 30.5 × 2 = 61 and 40 × 1.55 = 62, so both pass the 60-frame limit. An end of 40.06 on a 40 s
  // video is beyond the 0.05 s allowance.
  const Case cases[] = {
      {"2 fps over 30.5 s", {.start = 0, .end = 30.5, .sequenceFps = 2}, kSixty},
      {"62 frames", {.start = 0, .end = 40, .sequenceFps = 1.55}, kSixty},
      {"rate too low", {.start = 0, .end = 3, .sequenceFps = 0.05}, kRate},
      {"rate too high", {.start = 0, .end = 3, .sequenceFps = 31}, kRate},
      {"rate NaN", {.start = 0, .end = 3, .sequenceFps = kNaN}, kRate},
      {"end before start", {.start = 3, .end = 2}, kTrim},
      {"empty trim", {.start = 2, .end = 2}, kTrim},
      {"negative start", {.start = -1, .end = 2}, kTrim},
      {"end past the duration", {.start = 0, .end = 40.06}, kTrim},
  };
  // A 40 s item keeps every trim case except the last one inside the duration, so each case fails
  // for its own reason.
  ItemFacts item = videoFacts(40);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failureOf([&] { sequenceTimes(item, c.settings); }), c.message);
  }
}

TEST(SequenceEntryName, NumbersFromOneAndWritesTheTimeWithThreeDecimals) {
  // Index 0 at time 0 becomes "0001" and "0-000".
  EXPECT_EQ(sequenceEntryName(0, 0, OutputFormat::kPng), "frame-0001-0-000s.png");
  EXPECT_EQ(sequenceEntryName(2, 2.5, OutputFormat::kPng), "frame-0003-2-500s.png");
  // One third prints as 0.333, and index 59 is the sixtieth frame.
  EXPECT_EQ(sequenceEntryName(59, 1.0 / 3, OutputFormat::kJpg), "frame-0060-0-333s.jpg");
  // 12.25 prints as "12-250", and the WebP format word gives the extension.
  EXPECT_EQ(sequenceEntryName(9, 12.25, OutputFormat::kWebp), "frame-0010-12-250s.webp");
}

}  // namespace
}  // namespace zezido::image
