#pragma once
// The on-device reading of an assistant request: fixed rules, tried in order, turn a plain
// English request into settings to apply, a GIF meme, a local lighting or background edit, a
// generative edit that needs the editing service, or nothing understood. Nothing is sent
// anywhere. Pure and thread-safe.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/settings/settings.h"

namespace zezido::assistant {

enum class InterpretationKind {
  kSettings = 1,  // "settings": change export settings, optionally under a size limit
  kMeme,          // "meme": an animated GIF meme with captions
  kEnhance,       // "enhance": local lighting adjustment
  kCutout,        // "cutout": local background removal
  kPremium,       // "premium": a generative edit (editing service, after confirmation)
  kUnknown,       // "unknown": no rule matched
};
std::string_view wordOf(InterpretationKind kind);

struct Interpretation {
  InterpretationKind kind = InterpretationKind::kUnknown;
  // "settings": any of format, resizeMode and width.
  SettingsPatch patch;
  // "settings": the size limit per image in bytes (decimal units: 1 MB is 1,000,000 bytes).
  std::optional<double> target;
  // "meme": one to four captions.
  std::vector<std::string> captions;
  bool operator==(const Interpretation&) const = default;
};

// Never fails. The rules, first match wins: a meme request with acceptable captions; then, on
// the text trimmed, lower-cased and stripped of a leading "can/could/would you", a leading
// "please" and one trailing "?": the exact lighting phrases, the exact background-removal
// phrases, any generative word, and finally the settings phrases (size limit, "N px wide",
// format word, original dimensions). A width together with original dimensions is "unknown".
Interpretation interpretPrompt(std::string_view text);

// The one-line summary for the activity log, beginning "Built-in rules parsed the prompt on this
// device." Byte counts use `groupSeparator` between groups of three digits (the UI locale's
// digit grouping; "," in English).
std::string summarizeInterpretation(const Interpretation& interpretation,
                                    std::string_view groupSeparator = ",");

// `value` with its integer digits grouped by threes ("250,000"); up to three fraction digits,
// rounded, trailing zeros dropped.
std::string groupDigits(double value, std::string_view groupSeparator = ",");

}  // namespace zezido::assistant
