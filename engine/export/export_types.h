#pragma once
// The records every converter of one or several items shares: the item as a converter reads
// it, and the converted output.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/common/bytes.h"
#include "engine/image/collaborators.h"
#include "engine/settings/settings.h"

namespace zezido {

// What exportItem reads of a workspace item: the facts the settings rules use, the source bytes
// and their name and media type.
struct ExportItem {
  ItemFacts facts;
  SharedBytes file;       // the source bytes, shared with the workspace (never copied)
  std::string name;       // the source file name
  std::string mimeType;   // the file's media type ("video/mp4", "image/gif", ...)
  // GIF files: the frames of the source opened at intake (null: opened again when needed).
  std::shared_ptr<const image::GifFrameSource> gifFrames;
};

// The converted output: its bytes with their MIME type, and their count. Joined outputs and
// slideshows also carry their duration.
struct ConversionOutput {
  SharedBytes blob;
  std::string mimeType;
  std::int64_t bytes = 0;
  std::optional<double> duration;  // seconds
};

using ExportProgress = std::function<void(double fraction)>;

}  // namespace zezido
