#pragma once
// The preview views' state held by the workspace: the measured preview of the item the preview
// panel shows, and the encoded section of the audio preview. previews.h decides when to ask for
// them; the workspace keeps them and releases their handles when they are replaced or dropped.

#include <optional>
#include <string>

#include "workspace/workspace_item.h"

namespace zezido::workspace {

// A measured preview kept for the panel, with the key it was made for (the item's serialised
// settings, a colon and the position).
struct StoredPreview {
  std::string key;
  MediaHandle original;
  MediaHandle output;
  MediaHandle clip;
  std::optional<double> start;
  std::optional<double> end;
  std::optional<std::string> note;
};

// A measured preview's media and texts as they arrive for the panel (bytes not yet published).
struct PreviewPictures {
  MediaHandle original;
  MediaHandle output;
  MediaHandle clip;
  std::optional<double> start;
  std::optional<double> end;
  std::optional<std::string> note;
  std::optional<std::string> error;
};

struct PreviewPanelState {
  std::string itemId;      // the item shown; another item drops the stored preview
  std::string requestKey;  // the key of the newest request (the item's key when it was made)
  std::optional<StoredPreview> shown;
  bool loading = false;
  std::optional<std::string> error;
};

// The audio preview of an audio item: its encoded section of up to five seconds.
struct AudioPreviewState {
  std::string itemId;
  std::string requestKey;
  MediaHandle clip;
  std::optional<double> start;
  std::optional<double> end;
  bool encoding = false;
  std::optional<std::string> error;  // shown as an alert
};

}  // namespace zezido::workspace
