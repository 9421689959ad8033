#pragma once
// Output file names. Every output gets its file name here before it is shown, saved into a folder,
// downloaded or put into a ZIP archive: from the batch filename pattern or from a custom name the
// user gave one item, with the tokens expanded, made safe for common file systems (and for the
// export-folder broker's name rules), given the extension of the output format, and made unique
// (ignoring letter case) within the set of files saved together.
//
// Plain functions over plain records; no state of their own. Thread-safe.

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/settings/settings.h"

namespace zezido::naming {

inline constexpr std::string_view kDefaultFilenamePattern = "{name}-zezido";
// The page's stored preference that gives new naming states their pattern. Read only, never
// written by this system.
inline constexpr std::string_view kDefaultPatternPreferenceKey = "zezido.default-filename-pattern";

// Longest stem of a planned name; the " (k)" suffix and the extension come on top.
inline constexpr std::size_t kStemMaxCodePoints = 150;
inline constexpr std::size_t kStemMaxBytes = 180;

// One per workspace. JSON: {"template": "...", "overrides": {"<item id>": "...", ...}}.
struct NamingState {
  std::string templateText;  // the batch pattern; empty means the default pattern
  // Item id → custom filename. An entry that is empty after trimming means "follow the pattern".
  // Entries of removed items stay and match nothing.
  std::map<std::string, std::string> overrides;
  bool operator==(const NamingState&) const = default;
};
void to_json(nlohmann::json& json, const NamingState& state);
void from_json(const nlohmann::json& json, NamingState& state);

// A fresh naming state: the stored preference as the pattern (nullopt, i.e. missing or unreadable,
// and empty give the default pattern), no overrides.
NamingState createNamingState(std::optional<std::string_view> storedPattern);

// The rename dialog's Save, as state changes: the pattern becomes the trimmed text (empty: the
// default pattern from then on); a non-empty trimmed text becomes the item's override, an empty
// one removes it.
void setBatchPattern(NamingState& state, std::string_view text);
void setItemOverride(NamingState& state, const std::string& itemId, std::string_view text);

// What planning needs to know about one output.
struct NamingItem {
  std::string id;         // the item's (or the joined/combined output record's) id
  std::string name;       // the source's file name, e.g. "Holiday.Photo.JPG"
  std::string format;     // output format word, what "{format}" gives, e.g. "png"
  std::string extension;  // "zip" for an image-sequence archive, else the format word
};

// The extension of an item's output: "zip" for an image-sequence archive (a video item exported
// to an image format other than "ico" with imageMode "sequence"), else the format word.
// `settings.format` must be present (it always is in an item's settings); throws
// std::invalid_argument otherwise.
std::string outputExtension(ItemKind kind, const ConversionSettings& settings);
NamingItem namingItemOf(std::string id, std::string name, ItemKind kind,
                        const ConversionSettings& settings);

// One entry of a plan. JSON: {"itemId": "...", "name": "..."}.
struct PlannedName {
  std::string itemId;
  std::string name;  // complete file name with extension
  bool operator==(const PlannedName&) const = default;
};
void to_json(nlohmann::json& json, const PlannedName& planned);
using NamePlan = std::vector<PlannedName>;

// Plans the names of `items` (in the order given: "{index}" is the 1-based position) under
// `state`. Never fails: every item gets a non-empty name, unique within the plan ignoring case.
NamePlan planOutputNames(std::span<const NamingItem> items, const NamingState& state);

// The rename dialog's live preview. For "This file only": the name `itemId` gets when the plan is
// made with `text` (trimmed) as its override. For the batch pattern: the name the first item
// without an override gets with `text` (trimmed) as the pattern; nullopt when every item has one.
std::optional<std::string> previewItemOverride(std::span<const NamingItem> items,
                                               const NamingState& state, const std::string& itemId,
                                               std::string_view text);
std::optional<std::string> previewBatchPattern(std::span<const NamingItem> items,
                                               const NamingState& state, std::string_view text);

// The steps of planning, exposed for their own tests and for callers that need one of them.
std::string baseNameOf(std::string_view name);  // "a.b.JPG" → "a.b"; ".mov" → ""; "x." → "x."
std::string expandPattern(std::string_view pattern, std::string_view baseName, std::size_t index,
                          std::string_view format);
std::string sanitizeStem(std::string_view expanded);  // never empty
std::string trimWhiteSpace(std::string_view text);    // white space as the page's trim() knows it
std::string lowerCaseEnglish(std::string_view text);  // full Unicode lower-casing, English rules

}  // namespace zezido::naming
