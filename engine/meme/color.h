#pragma once
// Colours typed by people: the CSS colour names and the hexadecimal forms #rgb and #rrggbb.
// Pure and thread-safe.

#include <string>
#include <string_view>

namespace zezido::meme {

inline constexpr std::string_view kColorMessage = "Use a named color or a hex color like #0055ff.";

// The colour as lower-case #rrggbb. Names and digits are read in any case, with white space
// around them ignored. Anything else, including colours that are not fully opaque
// ("transparent", #rgba, #rrggbbaa), fails (EngineError) with kColorMessage.
std::string parseColor(std::string_view text);

}  // namespace zezido::meme
