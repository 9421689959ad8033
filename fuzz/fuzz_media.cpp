// Probing through the media layer, then a short conversion of what probes: the container,
// codec and packet parsing of FFmpeg as the engine drives it, and the engine's own handling of
// what FFmpeg reports (track facts, durations, damaged packets).
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "engine/probe/probe.h"
#include "engine/transcode/transcode.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace zezido;

// Conversions are limited to small pictures and short clips, so one input costs milliseconds.
bool smallEnough(const ProbeResult& probed) {
  if (!(probed.duration > 0) || probed.duration > 30) return false;
  return std::all_of(probed.tracks.begin(), probed.tracks.end(), [](const TrackInfo& track) {
    const int width = track.width.value_or(0);
    const int height = track.height.value_or(0);
    return width <= 1024 && height <= 1024 && track.channels.value_or(0) <= 8;
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const SharedBytes bytes = shareBytes(Bytes(data, data + size));
  ProbeResult probed;
  bool opened = false;
  fuzz::expectOnlyEngineErrors("probeMedia", [&] {
    probed = probeMedia(bytes);
    opened = true;
  });
  if (!opened || !smallEnough(probed)) return 0;
  // The output family follows the input's length, so every family meets every kind of input.
  static constexpr TranscodeFormat kFormats[] = {TranscodeFormat::kMp4, TranscodeFormat::kWebm,
                                                 TranscodeFormat::kM4a, TranscodeFormat::kOgg,
                                                 TranscodeFormat::kWav};
  ExportJob job{.format = kFormats[size % 5], .end = std::min(probed.duration, 0.25), .threads = 1};
  if (job.format == TranscodeFormat::kMp4 || job.format == TranscodeFormat::kWebm) job.width = 32;
  fuzz::expectOnlyEngineErrors("transcodeMedia", [&] { transcodeMedia(bytes, job); });
  return 0;
}
