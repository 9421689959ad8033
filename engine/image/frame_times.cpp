/*
 * Turns conversion settings into source times for the image outputs of a video. resolveFrameTime
 * picks one time from the frame position. sequenceTimes spaces times evenly across a trim at a set
 * rate. sequenceEntryName builds the archive name of each sequence frame. Each function checks its
 * inputs and calls fail with a message for the user on bad values, and nothing is kept between
 * calls.
 */
#include "engine/image/frame_times.h"

#include <cmath>
#include <cstdio>

#include "engine/common/error.h"

namespace zezido::image {

double resolveFrameTime(const ItemFacts& item, const ConversionSettings& settings) {
  // An absent framePosition means preview, which takes the cursor time.
  const FramePosition position = settings.framePosition.value_or(FramePosition::kPreview);
  double time = 0;
  if (position == FramePosition::kTime) {
    // "time" without a frameTime falls back to the cursor, just as preview does.
    time = settings.frameTime.value_or(item.cursorSeconds);
  } else if (position == FramePosition::kNumber) {
    // The rate must be finite and above zero, so the division below cannot give infinity or NaN.
    const bool knownRate = item.frameRate && std::isfinite(*item.frameRate) && *item.frameRate > 0;
    if (!knownRate || !settings.frameNumber || *settings.frameNumber < 0) {
      fail("Choose a non-negative frame number and a source with known frame rate.");
    }
    // For example, frame 12 at 24 fps gives 0.5 s, and frame 30 at 30 fps gives 1.0 s.
    time = static_cast<double>(*settings.frameNumber) / *item.frameRate;
  } else {
    time = item.cursorSeconds;
  }
  // The duration itself is excluded. Frame 30 at 30 fps in a 1 s video gives exactly 1.0 and fails
  // here, not in the frame-number check. A NaN time fails through isfinite.
  if (!std::isfinite(time) || time < 0 || time >= item.durationSeconds) {
    fail("Choose a frame time within the source video.");
  }
  return time;
}

std::vector<double> sequenceTimes(const ItemFacts& item, const ConversionSettings& settings) {
  const double rate = settings.sequenceFps.value_or(1);
  // An absent rate means 1 per second. NaN fails the isfinite test before the range is compared.
  if (!std::isfinite(rate) || rate < 0.1 || rate > 30) fail("Use 0.1–30 images per second.");
  const double start = settings.start.value_or(0);
  const double end = settings.end.value_or(item.durationSeconds);
  if (!std::isfinite(start) || !std::isfinite(end) || start < 0 || end <= start ||
      end > item.durationSeconds + 0.05) {
    fail("Choose a valid trim for the image sequence.");
  }
  // The tiny subtraction keeps a floating-point product a hair above a whole number from gaining
  // an extra frame. 3 s at 2 fps gives 6, and 10 s at 0.1 fps gives 1.
  const double exact = std::ceil((end - start) * rate - 0.00000001);
  // The limit is checked on the unclamped count: 30.5 s at 2 fps gives 61 and fails, while 2 s at
  // 30 fps gives exactly 60 and passes.
  if (exact > kMaxSequenceFrames) {
    fail("Image sequences are limited to 60 frames. Shorten the trim or reduce images per "
         "second.");
  }
  // A trim shorter than 1e-8 frames still yields its first frame rather than an empty archive.
  const int count = std::max(1, static_cast<int>(exact));
  std::vector<double> times;
  times.reserve(count);
  // Each time is computed from k directly, so rounding does not build up across frames.
  for (int k = 0; k < count; ++k) times.push_back(start + k / rate);
  return times;
}

std::string sequenceEntryName(int index, double timeSeconds, OutputFormat format) {
  char number[16];
  // The name numbers from one, padded to four digits, so index 0 becomes "0001".
  std::snprintf(number, sizeof number, "%04d", index + 1);
  char time[48];
  std::snprintf(time, sizeof time, "%.3f", timeSeconds);
  std::string timeText(time);
  // The dot becomes a hyphen, so 2.5 turns into "2-500" and the name keeps a single dot, before
  // its extension.
  for (char& c : timeText) {
    if (c == '.') c = '-';
  }
  return "frame-" + std::string(number) + "-" + timeText + "s." + std::string(wordOf(format));
}

}  // namespace zezido::image
