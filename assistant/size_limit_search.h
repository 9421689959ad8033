#pragma once
// The size-limit search: the highest quality of a fixed ladder whose test encode of an image
// item's output frame stays strictly below a byte limit. It renders the frame once and encodes it
// at most seven times, highest quality first, with the encoders an export uses, so that the
// found settings export to exactly the measured size. Nothing is changed on the item: the caller
// applies the returned patch.
//
// Thread rules: runs on the calling thread (a job thread); thread-safe, no shared state. The
// cancel token may fire from any thread; it is checked before and after every encode and stops
// a running WebP or AVIF encode.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/common/cancel.h"
#include "engine/export/export_item.h"
#include "engine/settings/settings.h"

namespace zezido::assistant {

inline constexpr std::array<int, 7> kQualityLadder = {95, 85, 75, 60, 45, 25, 1};

inline constexpr std::string_view kPositiveLimitMessage = "Enter a positive size limit.";
inline constexpr std::string_view kSearchFormatMessage =
    "Choose JPEG, PNG, WebP, or AVIF for this draft.";
inline constexpr std::string_view kMissedLimitMessage =
    "The test encodes missed the limit. Try a smaller width or a different format.";

struct SizeTestResult {
  // The interpretation's patch, the chosen format and, for a lossy format, the quality found.
  SettingsPatch patch;
  std::int64_t bytes = 0;         // size of the accepted test encode
  std::optional<double> target;   // the limit in bytes, when one was given
  int width = 0;                  // of the rendered frame, pixels
  int height = 0;
  OutputFormat format = OutputFormat::kJpg;
  int testEncodes = 0;            // encodes made, the accepted one included
  // The accepted test encode itself: the bytes an export of the patched settings gives.
  SharedBytes output;
  std::string mimeType;           // "image/jpeg", "image/png", "image/webp", "image/avif"
};

// `item` with its current `settings`; `patch` and `target` as interpretPrompt gives them.
// Without a format in the patch and with a target, the format is "webp" when the item's frame
// at time 0 has any pixel that is not fully opaque, else "jpg". With a target and a lossy format
// ("jpg", "avif", "webp" unless webpLossless) the qualities of kQualityLadder are tried in
// order; otherwise one encode at the current quality (75 when unset) is made.
//
// Fails (EngineError) with kPositiveLimitMessage (a target below 1), kSearchFormatMessage (the
// merged format is not a still-image format), kMissedLimitMessage, or the messages of the frame
// grab, the render and the encoders; AbortError when cancelled.
SizeTestResult sizeLimitSearch(const ExportItem& item, const ConversionSettings& settings,
                               const SettingsPatch& patch, std::optional<double> target,
                               const CancelToken& cancel = CancelToken());

}  // namespace zezido::assistant
