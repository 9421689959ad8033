#pragma once
// Which source times the image outputs of a video take: the one frame of a single image or an
// icon, and the frames of an image sequence. Pure functions, thread-safe.

#include <string>
#include <vector>

#include "engine/settings/settings.h"

namespace zezido::image {

inline constexpr int kMaxSequenceFrames = 60;

// The frame time of a single image or icon from a video (framePosition "time", "number" or
// "preview"). Fails with "Choose a non-negative frame number and a source with known frame
// rate." or "Choose a frame time within the source video.".
double resolveFrameTime(const ItemFacts& item, const ConversionSettings& settings);

// The times of an image sequence: start + k ÷ sequenceFps. Fails with "Use 0.1–30 images per
// second.", "Choose a valid trim for the image sequence." or the 60-frame message.
std::vector<double> sequenceTimes(const ItemFacts& item, const ConversionSettings& settings);

// "frame-0003-2-500s.png": the archive entry of frame `index` (from 0) at `timeSeconds`.
std::string sequenceEntryName(int index, double timeSeconds, OutputFormat format);

}  // namespace zezido::image
