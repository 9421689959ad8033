/*
 * Turns the dimension control's raw input into a new resize configuration and lock state, and
 * describes the control as JSON for the page. currentSize is the base every step reads: the output
 * frame when there is one, else the default frame with the configuration's sides laid over it.
 * Values are bounded by the per-side limit, the step of 2 outside GIF and the frame pixel cap.
 * chooseResizeMethod, enterDimension and toggleAspectLock only return a DimensionChange for the
 * caller to store.
 */
#include "workspace/joined_dimension.h"

#include <algorithm>
#include <cmath>

#include "engine/join/join.h"

namespace zezido::workspace {
namespace {

bool sideMode(const std::optional<ResizeConfig>& config) {
  return config && (config->mode == "width" || config->mode == "height");
}

// The ratio width / height the lock keeps: the configuration's, else the current size's.
double lockRatio(const DimensionInputs& in) {
  // A stored ratio of zero or less is skipped; with no usable ratio and a zero height the lock
  // falls back to a square ratio of 1.
  if (in.config && in.config->aspectRatio && *in.config->aspectRatio > 0) {
    return *in.config->aspectRatio;
  }
  const TargetFrame size = currentSize(in);
  return size.height > 0 ? static_cast<double>(size.width) / size.height : 1;
}

std::string sideWord(Side side) { return side == Side::kWidth ? "width" : "height"; }

nlohmann::json rowJson(const DimensionInputs& in, Side side) {
  const bool width = side == Side::kWidth;
  const TargetFrame size = currentSize(in);
  const int limit = sideLimit(in, side);
  const int recommended = recommendedSide(in, side);
  nlohmann::json presets = nlohmann::json::array();
  presets.push_back({{"value", recommended},
                     {"label", std::to_string(recommended) + " px — Recommended"},
                     {"disabled", false}});
  for (const DimensionFile& file : in.files) {
    const int fileSide = width ? file.width : file.height;
    // Outside GIF each file side is rounded down to even to match the step, e.g. 1081 becomes 1080
    // and the label notes the adjustment.
    const int n = in.gif ? fileSide : fileSide / 2 * 2;
    std::string label = std::to_string(n) + " px — Match " + file.name + " " + sideWord(side);
    // A preset below 2 or above the side limit is still listed, but disabled.
    const bool outside = n < 2 || n > limit;
    if (outside) label += " (outside output limits)";
    if (n != fileSide) label += " (adjusted from " + std::to_string(fileSide) + " px)";
    presets.push_back({{"value", n}, {"label", label}, {"disabled", outside}});
  }
  return {{"side", sideWord(side)},
          {"label", width ? "Width · px" : "Height · px"},
          {"name", width ? "Joined output width" : "Joined output height"},
          {"value", width ? size.width : size.height},
          {"min", 2},
          {"max", limit},
          {"step", sideStep(in)},
          {"recommended", recommended},
          {"presetsTitle", width ? "Width presets" : "Height presets"},
          {"presets", std::move(presets)}};
}

}  // namespace

TargetFrame currentSize(const DimensionInputs& in) {
  if (in.frame) return *in.frame;
  if (in.config) {
    TargetFrame size = in.defaultFrame;
    if (in.config->width) size.width = static_cast<int>(std::lround(*in.config->width));
    if (in.config->height) size.height = static_cast<int>(std::lround(*in.config->height));
    return size;
  }
  return in.defaultFrame;
}

int sideLimit(const DimensionInputs& in, Side side) {
  if (!in.gif) return join::kDefaultMaxSide;
  return side == Side::kWidth ? 640 : 960;
}

int sideStep(const DimensionInputs& in) { return in.gif ? 1 : 2; }

bool dimensionLocked(const DimensionInputs& in) { return in.aspectLocked || sideMode(in.config); }

int recommendedSide(const DimensionInputs& in, Side side) {
  const TargetFrame size = currentSize(in);
  const bool width = side == Side::kWidth;
  const Side other = width ? Side::kHeight : Side::kWidth;
  double value = width ? in.defaultFrame.width : in.defaultFrame.height;
  const double pixels = static_cast<double>(join::kMaxJoinFramePixels);
  // Under a ratio lock the other side is this value × f, so the value is capped to keep that
  // within the other side's limit and, outside GIF, to keep value² × f within the pixel cap.
  // Example: GIF, ratio 2, width: f is 0.5, so the 960 height limit allows widths up to 1920.
  if (dimensionLocked(in) && !sideMode(in.config)) {
    const double ratio = lockRatio(in);
    const double f = width ? 1 / ratio : ratio;
    value = std::min(value, sideLimit(in, other) / f);
    if (!in.gif) value = std::min(value, std::sqrt(pixels / f));
  } else if (!dimensionLocked(in) && !in.gif) {
    const int otherSide = width ? size.height : size.width;
    if (otherSide > 0) value = std::min(value, pixels / otherSide);
  }
  const int step = sideStep(in);
  // Floored to the step and never below 2, e.g. 1081.7 with step 2 gives 1080.
  return std::max(2, static_cast<int>(std::floor(value / step)) * step);
}

std::optional<DimensionChange> chooseResizeMethod(const DimensionInputs& in,
                                                  std::string_view mode) {
  if (mode == "auto") return DimensionChange{std::nullopt, in.aspectLocked};
  if (mode != "fit" && mode != "fill" && mode != "height" && mode != "width" &&
      mode != "stretch") {
    return std::nullopt;
  }
  const TargetFrame size = currentSize(in);
  ResizeConfig config{std::string(mode), size.width, size.height, std::nullopt};
  // The stored ratio is carried over only under a ratio lock that is not a side mode; the new
  // configuration pins the current size.
  if (dimensionLocked(in) && !sideMode(in.config) && in.config) {
    config.aspectRatio = in.config->aspectRatio;
  }
  return DimensionChange{config, in.aspectLocked};
}

std::optional<DimensionChange> enterDimension(const DimensionInputs& in, Side side, double value) {
  if (!std::isfinite(value) || value != std::floor(value) || value < 2) return std::nullopt;
  const TargetFrame size = currentSize(in);
  const bool width = side == Side::kWidth;
  ResizeConfig config;
  // Without a configuration a typed value starts a "fit" configuration from the current size.
  config.mode = in.config ? in.config->mode : "fit";
  config.width = size.width;
  config.height = size.height;
  config.aspectRatio = in.config ? in.config->aspectRatio : std::nullopt;
  if (width) {
    config.width = value;
  } else {
    config.height = value;
  }
  // In a side mode the mode follows the typed side, e.g. typing a height turns "width" into
  // "height".
  if (sideMode(in.config)) {
    config.mode = sideWord(side);
  } else if (dimensionLocked(in)) {
    // Under the lock the other side comes from the ratio, rounded to the step and at least 2.
    // Example: ratio 16/9 and width 1000 give 562.5, rounded by steps of 2 to 562; the ratio used
    // is stored for later edits.
    const double ratio = lockRatio(in);
    const int step = sideStep(in);
    const double other = width ? value / ratio : value * ratio;
    const double rounded = std::max(2.0, std::round(other / step) * step);
    if (width) {
      config.height = rounded;
    } else {
      config.width = rounded;
    }
    config.aspectRatio = ratio;
  }
  return DimensionChange{config, in.aspectLocked};
}

DimensionChange toggleAspectLock(const DimensionInputs& in) {
  DimensionChange change{in.config, !in.aspectLocked};
  if (in.config) {
    const TargetFrame size = currentSize(in);
    ResizeConfig config;
    // Side modes count as locked, so any lock press replaces them with "fit" at the current size.
    config.mode = sideMode(in.config) ? "fit" : in.config->mode;
    config.width = size.width;
    config.height = size.height;
    // A ratio is recorded from the current size only when this press locks an unlocked control;
    // unlocking, or pressing in a side mode, records none.
    if (!dimensionLocked(in) && size.height > 0) {
      config.aspectRatio = static_cast<double>(size.width) / size.height;
    }
    change.config = config;
  }
  return change;
}

nlohmann::json dimensionControlJson(const DimensionInputs& in, bool disabled) {
  static const std::pair<const char*, const char*> kMethods[] = {
      {"auto", "Automatic canvas"},      {"fit", "Scale to fit (pad)"},
      {"fill", "Scale to fill (crop)"}, {"height", "Scale to height"},
      {"width", "Scale to width"},       {"stretch", "Stretch"}};
  const std::string method = in.config ? in.config->mode : "auto";
  nlohmann::json options = nlohmann::json::array();
  std::string methodLabel;
  for (const auto& [value, label] : kMethods) {
    options.push_back({{"value", value}, {"label", label}});
    if (method == value) methodLabel = label;
  }
  const bool locked = dimensionLocked(in);
  nlohmann::json json;
  json["method"] = method;
  json["methodLabel"] = methodLabel;
  json["methodOptions"] = std::move(options);
  json["width"] = rowJson(in, Side::kWidth);
  json["height"] = rowJson(in, Side::kHeight);
  json["gif"] = in.gif;
  json["locked"] = locked;
  json["lock"] = {{"name", "Lock aspect ratio"},
                  {"tooltip", locked ? "Unlock aspect ratio" : "Lock aspect ratio"},
                  {"pressed", locked}};
  // A frame error replaces the canvas hint; otherwise the hint shows the output frame, falling
  // back to the current size.
  if (in.error) {
    json["hint"] = nullptr;
    json["error"] = *in.error;
  } else {
    const TargetFrame frame = in.frame.value_or(currentSize(in));
    json["hint"] = "Output canvas · " + std::to_string(frame.width) + " × " +
                   std::to_string(frame.height) + " px";
    json["error"] = nullptr;
  }
  json["disabled"] = disabled;
  return json;
}

}  // namespace zezido::workspace
