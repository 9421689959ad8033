#pragma once
// Short typed commands that edit an item whose output is already a GIF: crop to an aspect ratio,
// zoom about the centre, replace a colour, change the canvas background. Each gives a settings
// patch and a one-line summary; the caller applies the patch with settingsAfterPatch. Pure and
// thread-safe.

#include <optional>
#include <string>
#include <string_view>

#include "engine/settings/settings.h"

namespace zezido::meme {

inline constexpr std::string_view kCropRatioMessage =
    "Choose a crop ratio that leaves at least 2 pixels on each side.";
inline constexpr std::string_view kGifZoomMessage = "Choose a GIF zoom from 100% to 400%.";

struct GifEdit {
  SettingsPatch patch;
  std::string summary;  // "Centered crop · 400 × 225", "Centered zoom · 125%", ...
  bool operator==(const GifEdit&) const = default;
};

// The edit that `command` asks for on an item with these facts and settings, or nullopt when
// the item's format is not "gif" or the command is none of the forms below.
//
// The command is trimmed and lower-cased; a leading "can you", "could you" or "would you", then
// a leading "please" (each with the white space after it) and one trailing ".", "!" or "?" are
// dropped. What is left must be, with single spaces between words, one of ([] optional, | or):
//   crop [it|this|the gif|the video] [[to] [a] (square|A:B) [aspect ratio]]      (A, B: 1-3 digits)
//   zoom [in|out] [on|into] [it|this|the gif] [a bit|slightly|[to] NN%]  · unzoom · reset zoom
//   replace [the] COLOR background with COLOR
//   (change|set|make) [the|its] [canvas|output] background [color|colour] [[to] COLOR]
// where COLOR is a word of letters or "#" and 3-6 hexadecimal digits.
//
// Fails (EngineError) with kCropRatioMessage, kGifZoomMessage, parseColor's message, or the
// message of targetFrame when the current output frame is invalid (crop needs it).
std::optional<GifEdit> gifEditCommand(std::string_view command, const ItemFacts& item,
                                      const ConversionSettings& settings);

}  // namespace zezido::meme
