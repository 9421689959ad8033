/*
 * Builds the settings patch that turns a video or animated GIF into a captioned GIF meme.
 * memePatch checks the item and keeps its layers except earlier meme captions, refusing enabled
 * audio. It then derives the trim and output width and appends caption layers made by
 * captionLayer: one at the top and, for two or more captions, one at the bottom.
 */
#include "engine/meme/meme_patch.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/common/error.h"
#include "engine/layers/layer.h"

namespace zezido::meme {
namespace {

using layers::Layer;
using layers::LayerKind;

// The memeCaption flag is what the next memePatch call uses to find and replace these layers.
nlohmann::json captionLayer(double durationSeconds, bool top, std::string text) {
  Layer layer = layers::newLayerBase(durationSeconds);
  layer.kind = LayerKind::kText;
  layer.name = top ? "Meme top caption" : "Meme bottom caption";
  layer.anchor = top ? "top-center" : "bottom-center";
  layer.padding = 5;
  layer.text = std::move(text);
  layer.size = 9;
  layer.color = "#ffffff";
  layer.shadow = true;
  layer.outline = true;
  layer.memeCaption = true;
  return layers::layerToJson(layer);
}

}  // namespace

MemePatch memePatch(const ItemFacts& item, const ConversionSettings& settings,
                    std::span<const std::string> captions) {
  const double duration = item.durationSeconds;
  if (item.kind != ItemKind::kVideo || !(item.width > 0) || !(item.height > 0) || !(duration > 0)) {
    fail(std::string(kMemeSourceMessage));
  }

  // Earlier captions are replaced; every other layer is kept as the JSON the editor wrote.
  const std::vector<Layer> current = layers::layersOf(settings);
  std::vector<nlohmann::json> kept;
  for (std::size_t i = 0; i < current.size(); ++i) {
    const Layer& layer = current[i];
    // Audio is checked before caption layers are skipped; a disabled audio layer passes and is
    // kept.
    if (layer.kind == LayerKind::kAudio && layer.isEnabled()) {
      fail(std::string(kMemeAudioLayersMessage));
    }
    if (layer.kind == LayerKind::kText && layer.memeCaption.value_or(false)) continue;
    // Index i pairs each parsed layer with its JSON entry, so a kept layer is the exact JSON
    // written, extra keys included.
    kept.push_back((*settings.layers)[i]);
  }

  // Example: a trim of -3 to 40 on a 30 s source becomes 0 to 30, longer than 15 s, so it is cut
  // to 0 to 6; a trim of exactly 15 s is kept.
  const double from = std::clamp(settings.start.value_or(0), 0.0, duration);
  double to = std::min(duration, settings.end.value_or(duration));
  if (!(to > from)) fail(std::string(kMemeTrimMessage));
  const bool shortened = to - from > kLongestMemeSeconds;
  if (shortened) to = std::min(to, from + kShortenedMemeSeconds);

  // 360 × 1280 gives min(480, 360, 270) = 270; 1 × 720 floors to 1 and is raised to 2.
  const double width = std::max(2.0, std::floor(std::min({480.0, static_cast<double>(item.width),
                                                          960.0 * item.width / item.height})));

  const std::size_t captionLayers = captions.empty() ? 0 : captions.size() > 1 ? 2 : 1;
  // With 11 kept layers, two captions make 13 and fail, while one caption makes 12 and passes.
  if (kept.size() + captionLayers > layers::kMaxLayers) {
    fail(std::string(kMemeLayerCountMessage));
  }
  // Caption layers span the whole source duration, not the trim.
  if (!captions.empty()) kept.push_back(captionLayer(duration, true, captions.front()));
  if (captions.size() > 1) {
    std::string bottom;
    for (std::size_t i = 1; i < captions.size(); ++i) {
      if (i > 1) bottom += '\n';
      bottom += captions[i];
    }
    kept.push_back(captionLayer(duration, false, std::move(bottom)));
  }

  MemePatch result;
  ConversionSettings& values = result.patch.values;
  values.format = OutputFormat::kGif;
  values.start = from;
  values.end = to;
  values.width = width;
  values.resizeMode = ResizeMode::kWidth;
  values.mute = true;
  values.gifFps = 10;
  values.gifLoop = GifLoop::kForever;
  values.layers = std::move(kept);
  result.shortened = shortened;
  return result;
}

}  // namespace zezido::meme
