// The SRT and WebVTT reader: every accepted cue has times in order.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "engine/layers/subtitles.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zezido;
  fuzz::expectOnlyEngineErrors("parseSubtitles", [&] {
    const auto cues = layers::parseSubtitles(asText(fuzz::inputView(data, size)));
    // An input the parser accepts with no cues, or with more than 5000, counts as a finding.
    if (cues.empty() || cues.size() > 5000) fuzz::finding("parseSubtitles", "cue count out of range");
    for (const layers::SubtitleCue& cue : cues) {
      // Written with negations so that a NaN start or end fails the check as well, since every
      // comparison with NaN is false.
      if (!(cue.start >= 0) || !(cue.end > cue.start) || !std::isfinite(cue.end)) {
        fuzz::finding("parseSubtitles", "a cue without a finite end after its start");
      }
    }
  });
  return 0;
}
