#pragma once
// The settings panels as data: the "Export Settings" panel for the target items and the File
// Editor's tabs for the current item. The page only renders what these give (sections, controls
// with their kinds, labels, accessible names, values, choices, limits and enabled states, hints)
// and sends each control change back as {control, value}; panelChange turns it into the settings
// patch (or the tab) that the workspace applies to every target item. Every rule about which
// control exists, what it shows and what it changes lives here.
//
// Control JSON: {"id", "kind", ...}. Kinds: "select" (options [{value, label, disabled?}] or
// groups [{label, options}], string values), "checkbox" (bool value), "number" and "range"
// (min, max, step, number value; a range has "ends" [left, right]), "color" (#rrggbb), "button",
// "hint" (text), "group" (a labelled set of children), "section" (label, collapsible, open,
// children), "slot" (a place another panel fills), "tabs" (options, value). Every control carries
// "disabled"; labelled controls carry "label" and "name" (their accessible name). Controls that
// do not apply are left out.
//
// Thread rules: pure functions over a PanelContext; panelContextOf and applyPanelChange run on
// the workspace strand.

#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/settings/settings.h"
#include "workspace/workspace.h"

namespace zezido::workspace {

// One target item as the panels read it.
struct PanelTarget {
  ItemFacts facts;
  ConversionSettings settings;
  std::optional<std::string> videoFormatNotice;
  std::optional<SizeEstimate> estimate;
  std::optional<std::string> error;
};

// What the panels are computed from.
struct PanelContext {
  std::vector<PanelTarget> targets;  // the target items, in queue order
  bool current = false;              // targets holds the File Editor's current item only
  bool batchEditor = false;
  bool joinMode = false;
  bool combineImagesMode = false;
  bool exporting = false;
  bool busy = false;
  EncodeCapabilities capabilities;
  std::string tab;  // the stored File Editor tab
};

PanelContext panelContextOf(const Workspace& workspace);

// The "Export Settings" panel: its controls, top to bottom (empty in join mode).
nlohmann::json settingsPanelJson(const PanelContext& context);
// The File Editor's tabs for the current item: {"tabs": [{value, label}], "tab": the shown tab,
// "controls": [...], "error": the item's error or null}; null without a current item.
nlohmann::json editorPanelJson(const PanelContext& context);

// "Original · 128 kb/s" and the other source-value labels: `values` is one field over all
// targets; the value shown is value ÷ divisor with at most two decimals, then `unit`.
// `channels` words channel counts ("Original · Stereo (2 channels)").
std::string sourceValueLabel(std::span<const std::optional<double>> values, double divisor,
                             std::string_view unit, bool channels = false);

// The File Editor's tabs for one item, in order.
std::vector<std::string> editorTabs(const PanelTarget& item);

// Resize limits of the File Editor for one item and its output.
struct ResizeLimits {
  int minimum = 2;
  int step = 2;
  int maxWidth = 7680;
  int maxHeight = 7680;
  bool operator==(const ResizeLimits&) const = default;
};
ResizeLimits resizeLimits(const PanelTarget& item);

// A control change: the patch for the target items, or the File Editor tab to show.
struct PanelChange {
  std::optional<SettingsPatch> patch;
  std::optional<std::string> tab;
};
// Throws EngineError for a control the panels do not have or a value it does not take.
PanelChange panelChange(const PanelContext& context, std::string_view control,
                        const nlohmann::json& value);

// panelChange for the workspace's own state, applied: the patch to every target item
// (applySettingsPatch, with its refusals), the tab with setTab.
void applyPanelChange(Workspace& workspace, std::string_view control, const nlohmann::json& value);

}  // namespace zezido::workspace
