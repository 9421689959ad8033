/*
 * Gives each output a file name: picks the item's trimmed override or else the batch pattern (or
 * the default), expands its tokens, sanitises the stem, appends the extension and adds a " (k)"
 * suffix until the name is unused within the plan. Text goes from UTF-8 to ICU strings for
 * normalising and lower-casing, and to u32string code points for per-character replacing, trimming
 * and cutting, then back to UTF-8 through appendUtf8. The setters and both previews change or copy
 * a NamingState and run the full planner, so duplicates are counted the same way everywhere.
 */
#include "sources_output/naming/naming.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <unordered_set>

namespace zezido::naming {
namespace {

// Text as code points, converted through ICU: invalid UTF-8 becomes U+FFFD on the way in.
std::u32string codePointsOf(const icu::UnicodeString& text) {
  // The UTF-16 length is reserved because it is never smaller than the number of code points.
  std::u32string out;
  out.reserve(static_cast<std::size_t>(text.length()));
  for (int32_t i = 0; i < text.length();) {
    const UChar32 c = text.char32At(i);
    out.push_back(static_cast<char32_t>(c));
    // char32At at a lead surrogate returns the whole code point, and U16_LENGTH then steps over
    // both units; e.g. U+1F3AC takes two units, so i advances by 2.
    i += U16_LENGTH(c);
  }
  return out;
}

std::u32string codePointsOf(std::string_view utf8) {
  return codePointsOf(icu::UnicodeString::fromUTF8(
      icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size()))));
}

// Byte count that matches appendUtf8's four branches; sanitizeStem sums it to enforce
// kStemMaxBytes without re-encoding.
std::size_t utf8Length(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

// Encodes one code point as one to four UTF-8 bytes by range; e.g. U+00E9 gives 0xC0|(0xE9>>6) =
// 0xC3, then 0x80|(0xE9&0x3F) = 0xA9.
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string utf8Of(const std::u32string& text) {
  std::string out;
  for (char32_t c : text) appendUtf8(out, c);
  return out;
}

// White space as the page's String.prototype.trim() knows it: tab, line feed, vertical tab, form
// feed, carriage return, the space separators, the line and paragraph separators and the byte
// order mark. (U+0085 is not among them.)
bool isWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000 || c == 0xFEFF;
}

template <class Pred>
void trimWhere(std::u32string& text, Pred pred) {
  // The front is trimmed before the back; when every character matches, the first erase empties
  // the string and the second erases nothing.
  const auto first = std::find_if_not(text.begin(), text.end(), pred);
  text.erase(text.begin(), first);
  const auto last = std::find_if_not(text.rbegin(), text.rend(), pred);
  text.erase(last.base(), text.end());
}

// Characters that no common file system takes in a name, and control characters. C1 controls
// (U+0080-U+009F) are replaced as well: the export-folder broker refuses names that hold them,
// so a planned name must never contain one.
bool isReplaced(char32_t c) {
  constexpr std::u32string_view kForbidden = U"<>:\"/\\|?*";
  // The C0 range includes tab and line feed, and 0x7F is DEL, so these become '-' rather than
  // being trimmed later.
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || kForbidden.find(c) != std::u32string_view::npos;
}

// "con", "prn", "aux", "nul", "com0"-"com9", "lpt0"-"lpt9" in any letter case, alone or before a
// ".". The names are ASCII and no other character lower-cases into their letters.
bool startsWithReservedName(const std::u32string& stem) {
  // With no dot, find gives npos and substr keeps the whole stem; e.g. "com0.x.y" gives the head
  // "com0".
  const std::u32string head = stem.substr(0, stem.find(U'.'));
  if (head.size() != 3 && head.size() != 4) return false;
  std::string lower;
  for (char32_t c : head) {
    // Any non-ASCII character rules the name out, so only ASCII letters are folded by hand.
    if (c >= 0x80) return false;
    lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  if (lower == "con" || lower == "prn" || lower == "aux" || lower == "nul") return true;
  // The fourth character must be one digit; "com10" is already rejected by the size check, and
  // "com" alone has no digit.
  return lower.size() == 4 && (lower.starts_with("com") || lower.starts_with("lpt")) &&
         lower[3] >= '0' && lower[3] <= '9';
}

void replaceAll(std::string& text, std::string_view token, std::string_view value) {
  std::size_t at = 0;
  while ((at = text.find(token, at)) != std::string::npos) {
    text.replace(at, token.size(), value);
    // Searching resumes after the inserted value, so a value that holds the token itself is never
    // rescanned and the loop ends; the tokens passed here are non-empty literals.
    at += value.size();
  }
}

std::string indexText(std::size_t index) {
  std::string digits = std::to_string(index);
  // Pads to at least two digits: 7 gives "07", and 100 stays "100".
  if (digits.size() < 2) digits.insert(0, 2 - digits.size(), '0');
  return digits;
}

}  // namespace

void to_json(nlohmann::json& json, const NamingState& state) {
  json = nlohmann::json{{"template", state.templateText}, {"overrides", state.overrides}};
}

void from_json(const nlohmann::json& json, NamingState& state) {
  // "template" is required; at() throws when it is missing.
  state.templateText = json.at("template").get<std::string>();
  // Cleared first so that a reused state keeps no old entries when "overrides" is missing or null.
  state.overrides.clear();
  if (auto found = json.find("overrides"); found != json.end() && !found->is_null()) {
    state.overrides = found->get<std::map<std::string, std::string>>();
  }
}

void to_json(nlohmann::json& json, const PlannedName& planned) {
  json = nlohmann::json{{"itemId", planned.itemId}, {"name", planned.name}};
}

NamingState createNamingState(std::optional<std::string_view> storedPattern) {
  NamingState state;
  // The stored pattern is kept as given, untrimmed; only a missing or empty one falls back to the
  // default.
  state.templateText = storedPattern && !storedPattern->empty()
                           ? std::string(*storedPattern)
                           : std::string(kDefaultFilenamePattern);
  return state;
}

void setBatchPattern(NamingState& state, std::string_view text) {
  // May store an empty string; planning treats that as the default pattern.
  state.templateText = trimWhiteSpace(text);
}

void setItemOverride(NamingState& state, const std::string& itemId, std::string_view text) {
  std::string trimmed = trimWhiteSpace(text);
  if (trimmed.empty()) {
    // Removing the entry, rather than storing "", keeps the map and its JSON free of blank
    // overrides.
    state.overrides.erase(itemId);
  } else {
    state.overrides[itemId] = std::move(trimmed);
  }
}

std::string outputExtension(ItemKind kind, const ConversionSettings& settings) {
  if (!settings.format) throw std::invalid_argument("outputExtension: settings without a format");
  const OutputFormat format = *settings.format;
  const bool sequenceArchive = kind == ItemKind::kVideo && isImageFormat(format) &&
                               format != OutputFormat::kIco &&
                               settings.imageMode == ImageMode::kSequence;
  return sequenceArchive ? "zip" : std::string(wordOf(format));
}

NamingItem namingItemOf(std::string id, std::string name, ItemKind kind,
                        const ConversionSettings& settings) {
  // Called before *settings.format is read below, so a missing format throws instead of being
  // dereferenced.
  std::string extension = outputExtension(kind, settings);
  return NamingItem{std::move(id), std::move(name), std::string(wordOf(*settings.format)),
                    std::move(extension)};
}

std::string baseNameOf(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  // A dot in the last position keeps the whole name ("take." stays "take."); a leading dot gives
  // "" (".mov").
  if (dot == std::string_view::npos || dot + 1 == name.size()) return std::string(name);
  return std::string(name.substr(0, dot));
}

std::string expandPattern(std::string_view pattern, std::string_view baseName, std::size_t index,
                          std::string_view format) {
  // In this order, each over the result of the one before: token text inside the base name is
  // expanded by the later steps.
  std::string out(pattern);
  replaceAll(out, "{name}", baseName);
  replaceAll(out, "{index}", indexText(index));
  replaceAll(out, "{format}", format);
  return out;
}

std::string trimWhiteSpace(std::string_view text) {
  // Decoding goes through ICU, so invalid bytes come back as U+FFFD in the result.
  std::u32string points = codePointsOf(text);
  trimWhere(points, isWhiteSpace);
  return utf8Of(points);
}

std::string lowerCaseEnglish(std::string_view text) {
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // Full case mapping can change the length (one code point may lower to two), so the result is
  // rebuilt as UTF-8 from ICU.
  unicode.toLower(icu::Locale::getEnglish());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

std::string sanitizeStem(std::string_view expanded) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
      icu::StringPiece(expanded.data(), static_cast<int32_t>(expanded.size())));
  // If the NFC instance or normalising fails, the text goes on unnormalised instead of failing.
  if (U_SUCCESS(status)) {
    icu::UnicodeString normalized = nfc->normalize(unicode, status);
    if (U_SUCCESS(status)) unicode = std::move(normalized);
  }
  std::u32string stem = codePointsOf(unicode);

  for (char32_t& c : stem) {
    // Replacing comes before trimming, so a replaced control at an end stays as '-': "tab\there"
    // plus DEL gives "tab-here-".
    if (isReplaced(c)) c = U'-';
  }
  // Leading and trailing dots and spaces, then white space of any kind. Repeated until nothing
  // changes: removing white space can uncover a dot (" \u3000.name"), and a stem that still began
  // with a dot would make a hidden file the export-folder broker refuses.
  for (std::size_t before = stem.size() + 1; before != stem.size();) {
    before = stem.size();
    trimWhere(stem, [](char32_t c) { return c == U'.' || c == U' '; });
    trimWhere(stem, isWhiteSpace);
  }
  if (stem.empty()) stem = U"export";
  // Checked after the "export" fallback; the '_' adds one code point before the cuts below.
  if (startsWithReservedName(stem)) stem.insert(0, 1, U'_');

  // The code-point cap comes first, then whole code points are dropped from the end until the
  // bytes fit; e.g. 100 four-byte characters are 400 bytes and drop to 45 (180 bytes).
  if (stem.size() > kStemMaxCodePoints) stem.resize(kStemMaxCodePoints);
  std::size_t bytes = 0;
  for (char32_t c : stem) bytes += utf8Length(c);
  while (bytes > kStemMaxBytes) {
    bytes -= utf8Length(stem.back());
    stem.pop_back();
  }
  return utf8Of(stem);
}

NamePlan planOutputNames(std::span<const NamingItem> items, const NamingState& state) {
  NamePlan plan;
  plan.reserve(items.size());
  std::unordered_set<std::string> used;  // lower-case forms of the names chosen so far
  for (std::size_t i = 0; i < items.size(); ++i) {
    const NamingItem& item = items[i];
    std::string pattern;
    // A trimmed override that is empty, and any item without an override, fall through to the
    // batch pattern.
    if (auto found = state.overrides.find(item.id); found != state.overrides.end()) {
      pattern = trimWhiteSpace(found->second);
    }
    if (pattern.empty()) pattern = state.templateText;
    if (pattern.empty()) pattern = kDefaultFilenamePattern;

    const std::string stem =
        sanitizeStem(expandPattern(pattern, baseNameOf(item.name), i + 1, item.format));
    const std::string dotExtension = item.extension.empty() ? "" : "." + item.extension;
    std::string candidate = stem + dotExtension;
    // The test uses the lower-cased full name, extension included, so "clip.mp4" and "clip.webm"
    // do not collide. Each suffixed candidate is tested again: with overrides "clip", "clip",
    // "clip (2)", the third item finds "clip (2).mp4" taken and gets "clip (2) (2).mp4".
    for (int k = 2; used.contains(lowerCaseEnglish(candidate)); ++k) {
      candidate = stem + " (" + std::to_string(k) + ")" + dotExtension;
    }
    used.insert(lowerCaseEnglish(candidate));
    plan.push_back(PlannedName{item.id, std::move(candidate)});
  }
  return plan;
}

std::optional<std::string> previewItemOverride(std::span<const NamingItem> items,
                                               const NamingState& state, const std::string& itemId,
                                               std::string_view text) {
  // A copy, so the caller's state is untouched by the preview.
  NamingState trial = state;
  trial.overrides[itemId] = trimWhiteSpace(text);  // empty: the item follows the pattern
  for (const PlannedName& planned : planOutputNames(items, trial)) {
    if (planned.itemId == itemId) return planned.name;
  }
  // Reached when itemId names none of the items.
  return std::nullopt;
}

std::optional<std::string> previewBatchPattern(std::span<const NamingItem> items,
                                               const NamingState& state, std::string_view text) {
  NamingState trial = state;
  trial.templateText = trimWhiteSpace(text);
  const NamePlan plan = planOutputNames(items, trial);
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Overrides are looked up in the caller's state, not in the trial copy; plan[i] belongs to
    // items[i] because the planner appends one entry per item, in order.
    auto found = state.overrides.find(items[i].id);
    if (found == state.overrides.end() || trimWhiteSpace(found->second).empty()) {
      return plan[i].name;
    }
  }
  return std::nullopt;
}

}  // namespace zezido::naming
