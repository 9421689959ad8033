/*
 * Turns the destination choice into words and JSON for the page, and steps the destination dialog
 * through its edits. Every dialog step works only on the optional dialog inside a
 * DestinationState. openDialog copies the chosen destination and policy into pending fields, and
 * the picker and conflict steps edit only those pending fields. saveDialog copies them back into
 * the chosen fields, while closeDialog throws them away. destinationJson reads the whole state,
 * with the dialog open or closed, and builds the record the page renders.
 */
#include "sources_output/destinations/destinations.h"

#include <nlohmann/json.hpp>

namespace zezido::destinations {

// Any kind other than kDesktop reads as "download".
std::string_view wordOf(DestinationKind kind) {
  return kind == DestinationKind::kDesktop ? "desktop" : "download";
}

// A download destination writes only its kind, so any token or label it carries is left out.
void to_json(nlohmann::json& json, const Destination& destination) {
  json = {{"kind", wordOf(destination.kind)}};
  if (destination.kind == DestinationKind::kDesktop) {
    json["token"] = destination.token;
    json["label"] = destination.label;
  }
}

// Any policy other than kSkip reads as "keep-both". These words match parseConflictPolicy and the
// dialog's conflictOptions values.
std::string_view wordOf(ConflictPolicy policy) {
  return policy == ConflictPolicy::kSkip ? "skip" : "keep-both";
}

std::optional<ConflictPolicy> parseConflictPolicy(std::string_view word) {
  if (word == "keep-both") return ConflictPolicy::kKeepBoth;
  if (word == "skip") return ConflictPolicy::kSkip;
  return std::nullopt;
}

// Example: sizes 0 and 1 give "Download file", and 3 gives "Download a ZIP".
std::string downloadLabel(std::size_t exportSetSize) {
  return exportSetSize > 1 ? "Download a ZIP" : "Download file";
}

bool openDialog(DestinationState& state, std::string opener) {
  // Refusing a second open keeps the first opener id and any pending edits in place.
  if (state.dialog) return false;
  state.dialog = DestinationDialog{std::move(opener), state.chosen, state.conflict, ""};
  return true;
}

bool choosePendingDownload(DestinationState& state) {
  if (!state.dialog) return false;
  // A default Destination is a download with empty token and label; pendingConflict keeps its
  // value.
  state.dialog->pending = Destination{};
  return true;
}

bool setPendingConflict(DestinationState& state, ConflictPolicy policy) {
  if (!state.dialog) return false;
  state.dialog->pendingConflict = policy;
  return true;
}

bool beginFolderPick(DestinationState& state) {
  if (!state.dialog) return false;
  // Only the error is cleared; the pending choice stays until the picker answers.
  state.dialog->error.clear();
  return true;
}

bool folderPicked(DestinationState& state, const std::optional<Destination>& selection) {
  // A nullopt selection (a cancelled picker) and an answer that arrives after the dialog closed
  // both leave the state untouched.
  if (!state.dialog || !selection) return false;
  state.dialog->pending = *selection;
  // The kind is forced to desktop whatever the picker's record said.
  state.dialog->pending.kind = DestinationKind::kDesktop;
  return true;
}

bool folderPickFailed(DestinationState& state) {
  if (!state.dialog) return false;
  state.dialog->error = std::string(kFolderPickerFailed);
  return true;
}

bool saveDialog(DestinationState& state) {
  if (!state.dialog) return false;
  state.chosen = state.dialog->pending;
  state.conflict = state.dialog->pendingConflict;
  // chosen and conflict are assigned before the reset, because reset destroys the dialog the
  // values come from.
  state.dialog.reset();
  return true;
}

bool closeDialog(DestinationState& state) {
  if (!state.dialog) return false;
  state.dialog.reset();
  return true;
}

nlohmann::json destinationJson(const DestinationState& state, std::size_t exportSetSize,
                               bool folderAllowed, bool disabled) {
  // The button follows the saved choice, never the pending one. Example: with download chosen and
  // 3 outputs, the ariaLabel is "Destination: Download a ZIP".
  const bool folderChosen = state.chosen.kind == DestinationKind::kDesktop;
  const std::string download = downloadLabel(exportSetSize);
  const std::string buttonText = folderChosen ? state.chosen.label : download;
  // A running save disables the control even when disabled is false, and "shown" depends only on
  // folderAllowed.
  nlohmann::json json = {{"shown", folderAllowed},
                         {"folderChosen", folderChosen},
                         {"downloadLabel", download},
                         {"buttonText", buttonText},
                         {"ariaLabel", "Destination: " + buttonText},
                         {"disabled", disabled || state.saving},
                         {"saving", state.saving},
                         {"chosen", state.chosen},
                         {"conflict", wordOf(state.conflict)}};
  if (!state.dialog) {
    json["dialog"] = nullptr;
    return json;
  }
  const DestinationDialog& dialog = *state.dialog;
  // Both pressed flags come from the pending kind, so exactly one of them is true. folderLabel and
  // error are null, not empty strings, when absent.
  const bool folderPending = dialog.pending.kind == DestinationKind::kDesktop;
  json["dialog"] = {
      {"title", kDialogTitle},
      {"sourceLine", kDialogSourceLine},
      {"opener", dialog.opener},
      {"groupLabel", "Destination options"},
      {"downloadPressed", !folderPending},
      {"chooseFolderLabel", kChooseFolderLabel},
      {"folderPressed", folderPending},
      {"folderLabel", folderPending ? nlohmann::json(dialog.pending.label) : nullptr},
      {"conflictLabel", kIfNameExistsLabel},
      {"conflict", wordOf(dialog.pendingConflict)},
      {"conflictOptions",
       nlohmann::json::array({{{"value", "keep-both"}, {"label", "Keep both"}},
                              {{"value", "skip"}, {"label", "Skip existing files"}}})},
      {"error", dialog.error.empty() ? nlohmann::json(nullptr) : nlohmann::json(dialog.error)}};
  return json;
}

}  // namespace zezido::destinations
