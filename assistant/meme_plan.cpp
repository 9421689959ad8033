/*
 * Builds the settings patch that makes an item a captioned GIF meme. When the settings already
 * form a GIF meme, only its layers are replaced, so the rest of the settings stay as they were.
 * isGifMeme chooses between the two paths, and the summary counts the captions.
 */
#include "assistant/meme_plan.h"

#include "engine/layers/layer.h"
#include "engine/meme/meme_patch.h"

namespace zezido::assistant {

bool isGifMeme(const ConversionSettings& settings) {
  if (settings.format != OutputFormat::kGif) return false;
  for (const layers::Layer& layer : layers::layersOf(settings)) {
    if (layer.kind == layers::LayerKind::kText && layer.memeCaption.value_or(false)) return true;
  }
  return false;
}

MemePlan memePlan(const ItemFacts& item, const ConversionSettings& settings,
                  std::span<const std::string> captions) {
  // memePatch runs on both paths; on an existing meme only its layers are used, and shortened is
  // reported false.
  meme::MemePatch made = meme::memePatch(item, settings, captions);
  MemePlan plan;
  if (isGifMeme(settings)) {
    plan.patch.values.layers = std::move(made.patch.values.layers);
    plan.newMeme = false;
    plan.shortened = false;
  } else {
    plan.patch = std::move(made.patch);
    plan.newMeme = true;
    plan.shortened = made.shortened;
  }
  // Exactly one caption takes the singular word.
  plan.summary = "Animated GIF · " + std::to_string(captions.size()) +
                 (captions.size() == 1 ? " caption" : " captions");
  return plan;
}

}  // namespace zezido::assistant
