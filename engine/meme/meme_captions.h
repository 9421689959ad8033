#pragma once
// The phrase that asks for a GIF meme, and the captions it carries. Pure and thread-safe.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zezido::meme {

inline constexpr std::size_t kMaxMemeCaptions = 4;
inline constexpr std::size_t kMaxMemeCaptionLength = 180;  // UTF-16 units, as the page counts

// The captions of a meme request, or nullopt when `text` is not one. Read case-insensitively on
// the trimmed text, with any white space between words:
//   [(can|could|would) you] [please] (make|turn|convert)
//   (this [video|clip|file|gif] | it | the (video|clip|file|gif)) [as|to|into] [a|an] [animated]
//   gif [meme] with [the] (text|caption|captions) [(that|that's|that’s) (say|says)] : CAPTIONS
// CAPTIONS is split into lines; each line is trimmed, loses a trailing "(all caps)" (any case,
// with the spaces before it; the line is then upper-cased) and one pair of enclosing "…" or “…”
// quotes; empty lines are dropped. The result must pass validMemeCaptions.
std::optional<std::vector<std::string>> memeCaptionsFromRequest(std::string_view text);

// The captions trimmed, or nullopt unless there are 1 to 4 of them, each non-empty after
// trimming, at most kMaxMemeCaptionLength long and free of line breaks and of control characters
// other than tab. Text that is not UTF-8 is refused.
std::optional<std::vector<std::string>> validMemeCaptions(std::span<const std::string> captions);

}  // namespace zezido::meme
