#pragma once
// The meme plan: the settings that make a video or animated GIF item a GIF meme with captions,
// as the assistant offers them. A second request on an item that already is a GIF meme changes
// only its captions. Pure and thread-safe.

#include <span>
#include <string>

#include "engine/settings/settings.h"

namespace zezido::assistant {

struct MemePlan {
  SettingsPatch patch;
  bool shortened = false;  // the selected range was cut to 6 seconds
  bool newMeme = true;     // false when the item already was a GIF meme
  std::string summary;     // "Animated GIF · 2 captions"
};

// True when the settings make a GIF meme: output "gif" and at least one text layer marked as a
// meme caption.
bool isGifMeme(const ConversionSettings& settings);

// Fails with the messages of memePatch.
MemePlan memePlan(const ItemFacts& item, const ConversionSettings& settings,
                  std::span<const std::string> captions);

}  // namespace zezido::assistant
