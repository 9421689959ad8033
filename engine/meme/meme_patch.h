#pragma once
// The settings that turn an item into a GIF meme: a short GIF of its trim with the captions
// burned in as text layers. Pure and thread-safe.

#include <span>
#include <string>
#include <string_view>

#include "engine/settings/settings.h"

namespace zezido::meme {

inline constexpr std::string_view kMemeSourceMessage =
    "Open an animated GIF or a video to make a GIF meme.";
inline constexpr std::string_view kMemeAudioLayersMessage =
    "Turn off the audio layers before making a GIF meme. GIFs cannot contain audio.";
inline constexpr std::string_view kMemeTrimMessage =
    "Choose a valid trim before making a GIF meme.";
inline constexpr std::string_view kMemeLayerCountMessage =
    "Remove a layer before adding these meme captions (12 layers maximum).";

// A trim longer than this becomes a GIF of kShortenedMemeSeconds from the trim's start.
inline constexpr double kLongestMemeSeconds = 15;
inline constexpr double kShortenedMemeSeconds = 6;

struct MemePatch {
  SettingsPatch patch;
  bool shortened = false;  // the trim was longer than 15 s and was cut to 6 s
};

// The patch for an item (its facts and current settings) and its captions (as
// validMemeCaptions gives them): format "gif" of the trim (cut to 6 s when longer than 15 s),
// at most 480 pixels wide, muted, 10 frames/s, looping forever, with the item's layers except
// earlier meme captions, then a top caption (the first caption) and, with more than one caption,
// a bottom caption (the others, one per line).
//
// Fails (EngineError) with kMemeSourceMessage (not a video or animated GIF with a size and a
// duration), kMemeAudioLayersMessage (an enabled audio layer), kMemeTrimMessage (an empty trim),
// kMemeLayerCountMessage (more than 12 layers with the captions), or the layer record's message
// for a malformed layer.
MemePatch memePatch(const ItemFacts& item, const ConversionSettings& settings,
                    std::span<const std::string> captions);

}  // namespace zezido::meme
