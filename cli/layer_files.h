#pragma once
// Layers on the command line. A layer in a --settings patch names its file by path ("file":
// "logo.png", "song.wav", "captions.srt"); --text and --subtitles add the common layers. Once an
// input's duration is known, completeLayers reads those files, checks them as the window checks
// files added to a layer, and fills the fields a new layer starts with.

#include <filesystem>
#include <string>
#include <vector>

#include "engine/settings/settings.h"

namespace zezido::cli {

struct LayerShortcuts {
  std::vector<std::string> texts;                   // --text: captions at the bottom centre
  std::vector<std::filesystem::path> subtitleFiles;  // --subtitles: SRT or WebVTT files
};

// Rewrites `settings.layers` for an input of `durationSeconds`: each layer's "file" path is read
// (at most 16,000,000 bytes, else "Layer files must be smaller than 16 MB."; image layers take
// PNG, JPEG or WebP, subtitle layers .srt or .vtt, read into their cues; audio layers any file)
// and fields it lacks get a new layer's values; then the shortcuts' layers are added. Throws
// EngineError with the layer rules' messages and "Cannot read layer file <path>.".
void completeLayers(ConversionSettings& settings, double durationSeconds,
                    const LayerShortcuts& shortcuts);

}  // namespace zezido::cli
