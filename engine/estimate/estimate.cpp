/*
 * Gives the instant size estimate from probed facts and settings. After checking the trim, it
 * picks a formula by format: exact PCM arithmetic for WAV, bitrate times span for compressed
 * audio, and a widened range for video.
 */
#include "engine/estimate/estimate.h"

#include <cmath>
#include <cstdio>

#include "engine/common/error.h"

namespace zezido {
namespace {

// Round half up, as every size the user sees.
double roundHalfUp(double value) { return std::floor(value + 0.5); }

// The source duration the trim must fit in: a still's is its duration in joins and slideshows.
double durationOf(const ItemFacts& item) {
  if (item.kind == ItemKind::kImage && item.sequenceSeconds) return *item.sequenceSeconds;
  return item.durationSeconds;
}

}  // namespace

std::string measuredSectionsMethod(int count) {
  return "Measured " + std::to_string(count) +
         " encoded sections · approximate; scene complexity varies";
}

std::optional<SizeEstimate> estimateSize(const ItemFacts& item, const ConversionSettings& settings) {
  if (!settings.format) return std::nullopt;
  const double start = settings.start.value_or(0);
  const double end = settings.end.value_or(durationOf(item));
  // The 0.05 s slack still accepts an end slightly past the probed duration.
  if (!std::isfinite(start) || !std::isfinite(end) || start < 0 || end <= start ||
      end > durationOf(item) + 0.05) {
    return std::nullopt;
  }
  const double span = end - start;
  try {
    switch (*settings.format) {
      case OutputFormat::kWav: {
        const std::optional<int> rate = settings.audioSampleRate ? settings.audioSampleRate : item.audioRate;
        const std::optional<int> channels =
            settings.audioChannels ? settings.audioChannels : item.audioChannels;
        // The source must carry audio of its own, even when the settings override both rate and
        // channels.
        if (!item.audioRate || !item.audioChannels || !rate || !channels) return std::nullopt;
        // For example, 1.5 s at 44100 Hz stereo gives 66150 × 2 × 2 = 264600 bytes, so low 264644
        // and high 265624.
        const double samples = std::ceil(span * *rate) * *channels * 2;
        return SizeEstimate{samples + 44, samples + 1024, std::string(kWavFormulaMethod)};
      }
      case OutputFormat::kM4a:
      case OutputFormat::kOgg:
      case OutputFormat::kMp3: {
        const double bytes =
            roundHalfUp(span * static_cast<double>(audioBitrateFor(item, settings)) / 8 + 1024);
        return SizeEstimate{bytes, bytes, std::string(kAudioFormulaMethod)};
      }
      case OutputFormat::kMp4:
      case OutputFormat::kWebm: {
        const double video = static_cast<double>(videoBitrateFor(item, settings));
        const double audio = item.audio && !settings.mute.value_or(false)
                                 ? static_cast<double>(audioBitrateFor(item, settings))
                                 : 0;
        const double bytes = span * (video + audio) / 8;
        // For example, 10 s at 1,000,000 b/s in total is 1,250,000 bytes, which gives 813,524 to
        // 1,691,596.
        return SizeEstimate{roundHalfUp(bytes * 0.65 + 1024), roundHalfUp(bytes * 1.35 + 4096),
                            std::string(kVideoFormulaMethod)};
      }
      default:
        return std::nullopt;
    }
  } catch (const EngineError&) {
    // A bitrate the settings refuse gives no estimate; the export reports the problem.
    return std::nullopt;
  }
}

std::string formatBytes(double bytes) {
  char text[64];
  // For example, 1,000,000 bytes prints "976.6 KB" and 2,621,440 prints "2.50 MB".
  if (bytes < 1'048'576) {
    std::snprintf(text, sizeof text, "%.1f KB", bytes / 1024);
  } else {
    std::snprintf(text, sizeof text, "%.2f MB", bytes / 1'048'576);
  }
  return text;
}

}  // namespace zezido
