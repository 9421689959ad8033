#pragma once
// The dimension control of joined and combined outputs: the resize method, the width and height
// fields with their presets and recommended values, and the aspect lock. The page sends the
// user's raw input (a method, a typed or picked number, a press of the lock) and these rules turn
// it into a new resize configuration and lock state.
//
// Thread rules: pure functions.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/settings/settings.h"
#include "workspace/workspace_item.h"

namespace zezido::workspace {

enum class Side { kWidth = 1, kHeight };

// A selected visual file as the presets name it.
struct DimensionFile {
  std::string name;
  int width = 0;
  int height = 0;
};

struct DimensionInputs {
  std::optional<ResizeConfig> config;  // the resize configuration in force
  TargetFrame defaultFrame;
  std::vector<DimensionFile> files;
  std::optional<TargetFrame> frame;  // the output frame
  std::optional<std::string> error;  // the frame error
  bool gif = false;
  bool aspectLocked = true;  // the stored lock
};

// The output frame, else the configuration, else the default frame.
TargetFrame currentSize(const DimensionInputs& in);
int sideLimit(const DimensionInputs& in, Side side);  // 640 / 960 for GIF, else 1920
int sideStep(const DimensionInputs& in);              // 1 for GIF, else 2
bool dimensionLocked(const DimensionInputs& in);      // the lock, or a "width"/"height" mode
int recommendedSide(const DimensionInputs& in, Side side);

struct DimensionChange {
  std::optional<ResizeConfig> config;
  bool aspectLocked = true;
};
// "auto" (Automatic canvas: none), "fit", "fill", "height", "width", "stretch"; nullopt for any
// other word.
std::optional<DimensionChange> chooseResizeMethod(const DimensionInputs& in, std::string_view mode);
// A typed or picked value: nullopt (nothing changes) unless a whole number of at least 2.
std::optional<DimensionChange> enterDimension(const DimensionInputs& in, Side side, double value);
DimensionChange toggleAspectLock(const DimensionInputs& in);

// The control as the page renders it (DimensionControl in ui/src/state/snapshot.ts).
nlohmann::json dimensionControlJson(const DimensionInputs& in, bool disabled);

}  // namespace zezido::workspace
