/*
 * Turns a request string into an Interpretation by trying fixed rules in order. interpretPrompt
 * first asks the meme caption reader about the raw text. It then normalizes a copy and tries the
 * exact lighting phrasing, the exact background-removal phrasing, a scan for generative words, and
 * finally pulls settings out of the text. The scanners share one notion of a word boundary, built
 * on isWordChar. summarizeInterpretation turns a result into a log line and uses groupDigits to
 * print byte counts and widths.
 */
#include "assistant/interpret.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <string>

#include "engine/meme/meme_captions.h"

namespace zezido::assistant {
namespace {

// ASCII letters, digits and "_" form words; everything else (spaces, punctuation, any byte of a
// non-ASCII character) separates them.
bool isWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool wordStartsAt(std::string_view text, std::size_t at) {
  return at == 0 || !isWordChar(text[at - 1]);
}
bool wordEndsAt(std::string_view text, std::size_t at) {
  return at >= text.size() || !isWordChar(text[at]);
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

// Drops `prefix` and the white space after it; the prefix only counts when white space follows.
bool dropLeading(std::string& text, std::string_view prefix) {
  // A bare "please", or "pleased", is left as it is: the prefix must be followed by at least one
  // white-space character.
  if (!text.starts_with(prefix) || text.size() == prefix.size() ||
      !isSpace(text[prefix.size()])) {
    return false;
  }
  std::size_t end = prefix.size();
  while (end < text.size() && isSpace(text[end])) ++end;
  text.erase(0, end);
  return true;
}

std::string normalized(std::string_view prompt) {
  std::string text(trimmed(prompt));
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // At most one of these leads is dropped, and "please" is only looked for after it. So "can you
  // please brighten" becomes "brighten", but "please can you brighten" keeps "can you brighten".
  for (std::string_view lead : {"can you", "could you", "would you"}) {
    if (dropLeading(text, lead)) break;
  }
  dropLeading(text, "please");
  if (!text.empty() && text.back() == '?') text.pop_back();
  return text;
}

// Drops one trailing "." or "!".
std::string_view withoutEndMark(std::string_view text) {
  if (!text.empty() && (text.back() == '.' || text.back() == '!')) text.remove_suffix(1);
  return text;
}

bool isOneOf(std::string_view word, std::initializer_list<std::string_view> words) {
  for (std::string_view candidate : words) {
    if (word == candidate) return true;
  }
  return false;
}

// Splits on single spaces; an empty piece (a double space, a leading or trailing space) makes
// the phrase unmatched by the exact rules, which want single spaces.
std::vector<std::string_view> spaceSeparated(std::string_view text) {
  // An empty text still yields one empty piece. That keeps w[0] valid in isEnhanceRequest, where
  // "" simply matches nothing.
  std::vector<std::string_view> words;
  std::size_t start = 0;
  while (true) {
    const std::size_t space = text.find(' ', start);
    words.push_back(text.substr(start, space - start));
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  return words;
}

bool isEnhanceRequest(std::string_view text) {
  // Word counts are exact: "brighten this photo" matches, while "brighten this photo now" or
  // "brighten  this photo" does not.
  const std::vector<std::string_view> w = spaceSeparated(withoutEndMark(text));
  const auto picture = [](std::string_view word) {
    return isOneOf(word, {"image", "images", "photo", "photos"});
  };
  if (w.size() == 1) return isOneOf(w[0], {"brighten", "lighten"});
  if (w[0] == "enhance") {
    if (w.size() == 2) return w[1] == "lighting";
    if (w.size() == 3 && w[1] == "the" && w[2] == "lighting") return true;
    return w.size() == 3 && isOneOf(w[1], {"this", "these", "the", "my"}) && picture(w[2]);
  }
  if (isOneOf(w[0], {"brighten", "lighten"})) {
    return w.size() == 3 && isOneOf(w[1], {"this", "the", "my"}) && picture(w[2]);
  }
  return false;
}

bool isCutoutRequest(std::string_view text) {
  // Pieces are taken in order, each optional but the verb: a verb, then at most one article, then
  // "background" with at most one colour word. "erase my white background" matches; "remove the
  // the background" does not.
  std::string_view rest = withoutEndMark(text);
  bool verb = false;
  for (std::string_view lead : {"remove ", "erase ", "make transparent "}) {
    if (rest.starts_with(lead)) {
      rest.remove_prefix(lead.size());
      verb = true;
      break;
    }
  }
  if (!verb) return false;
  for (std::string_view article : {"the ", "this ", "my "}) {
    if (rest.starts_with(article)) {
      rest.remove_prefix(article.size());
      break;
    }
  }
  if (rest == "background") return true;
  for (std::string_view colour :
       {"solid ", "solid-color ", "solid color ", "plain ", "white ", "black "}) {
    if (rest.starts_with(colour) && rest.substr(colour.size()) == "background") return true;
  }
  return false;
}

// The positions where `phrase` occurs with a word boundary before it (and after it when
// `wholeEnd`), in order.
std::vector<std::size_t> phraseAt(std::string_view text, std::string_view phrase, bool wholeEnd) {
  std::vector<std::size_t> found;
  // The search restarts one byte after each hit, so overlapping occurrences are all checked
  // against the boundaries.
  for (std::size_t at = text.find(phrase); at != std::string_view::npos;
       at = text.find(phrase, at + 1)) {
    if (wordStartsAt(text, at) && (!wholeEnd || wordEndsAt(text, at + phrase.size()))) {
      found.push_back(at);
    }
  }
  return found;
}

bool containsPhrase(std::string_view text, std::string_view phrase) {
  return !phraseAt(text, phrase, true).empty();
}

// `first` at a word start followed, anywhere later, by `second` ending a word.
bool containsPair(std::string_view text, std::string_view first, std::string_view second) {
  // Only the first word-start occurrence of `first` counts, and `second` is searched from its end.
  // In "make it look old", "make " is at 0 and the search starts at 5. It finds " look" at 7,
  // which ends a word at 12, so the pair matches. `second` begins with a space, so it needs no
  // start check.
  const std::vector<std::size_t> starts = phraseAt(text, first, false);
  if (starts.empty()) return false;
  const std::size_t after = starts.front() + first.size();
  for (std::size_t at = text.find(second, after); at != std::string_view::npos;
       at = text.find(second, at + 1)) {
    if (wordEndsAt(text, at + second.size())) return true;
  }
  return false;
}

// Matched as whole words, so "added" or "addition" does not count as "add". "remove", "erase",
// "enhance", "brighten" and "lighten" land here whenever the exact phrases above did not match.
constexpr std::array<std::string_view, 18> kGenerativeWords = {
    "replace", "generate", "add",     "reimagine", "restore", "colorize",
    "retouch", "sharpen",  "blur",    "swap",      "upscale", "extend",
    "stylize", "remove",   "erase",   "enhance",   "brighten", "lighten"};

bool isGenerativeRequest(std::string_view text) {
  for (std::string_view word : kGenerativeWords) {
    // Any request with one of these words becomes "premium", even if it also holds a size limit.
    if (containsPhrase(text, word)) return true;
  }
  for (std::string_view phrase : {"change the", "change this", "change my"}) {
    if (containsPhrase(text, phrase)) return true;
  }
  return containsPair(text, "make ", " look") || containsPair(text, "turn ", " into");
}

std::size_t skipSpaces(std::string_view text, std::size_t at) {
  while (at < text.size() && isSpace(text[at])) ++at;
  return at;
}

// Digits, then optionally "." and more digits, at `at`; the end of the number, or npos.
std::size_t numberEnd(std::string_view text, std::size_t at) {
  std::size_t end = at;
  while (end < text.size() && isDigit(text[end])) ++end;
  // A number must start with a digit, so ".5" is no number. "1." with no digit after the dot ends
  // before the dot.
  if (end == at) return std::string_view::npos;
  if (end + 1 < text.size() && text[end] == '.' && isDigit(text[end + 1])) {
    end += 1;
    while (end < text.size() && isDigit(text[end])) ++end;
  }
  return end;
}

// The decimal number text times `unit`, computed digit by digit so that "1.5" MB is exactly
// 1,500,000 bytes.
double scaled(std::string_view number, double unit) {
  const std::size_t dot = number.find('.');
  double whole = 0;
  for (char c : number.substr(0, dot)) whole = whole * 10 + (c - '0');
  double value = whole * unit;
  if (dot != std::string_view::npos) {
    double place = unit;
    for (char c : number.substr(dot + 1)) {
      place /= 10;
      value += (c - '0') * place;
    }
  }
  return value;
}

std::optional<double> sizeLimit(std::string_view text) {
  // The leads are compared at every byte offset with no word-start check. The earliest offset
  // wins, and at one offset the first lead in this list is tried first.
  static constexpr std::array<std::string_view, 8> kLeads = {
      "under", "below", "less than", "up to", "at most", "maximum", "max", "\xE2\x89\xA4"};
  for (std::size_t at = 0; at < text.size(); ++at) {
    for (std::string_view lead : kLeads) {
      if (text.compare(at, lead.size(), lead) != 0) continue;
      const std::size_t start = skipSpaces(text, at + lead.size());
      const std::size_t end = numberEnd(text, start);
      // A lead without a number after it ("under the limit") is skipped and the scan goes on.
      if (end == std::string_view::npos) continue;
      const std::size_t unitAt = skipSpaces(text, end);
      const std::string_view unit = text.substr(unitAt, 2);
      // The unit is exactly two bytes and must end a word. "5 mb" and "5mb" match, while "5 mbps"
      // or "5 megabytes" does not.
      if ((unit != "mb" && unit != "kb") || !wordEndsAt(text, unitAt + 2)) continue;
      return scaled(text.substr(start, end - start), unit == "mb" ? 1'000'000.0 : 1'000.0);
    }
  }
  return std::nullopt;
}

std::optional<double> widthPixels(std::string_view text) {
  for (std::size_t at = 0; at < text.size(); ++at) {
    // Widths are whole numbers starting at a word start. Both "500px wide" and "500 pixels wide"
    // give 500.
    if (!isDigit(text[at]) || !wordStartsAt(text, at)) continue;
    std::size_t end = at;
    while (end < text.size() && isDigit(text[end])) ++end;
    const std::size_t unitAt = skipSpaces(text, end);
    for (std::string_view unit : {"pixels", "pixel", "px"}) {
      if (text.compare(unitAt, unit.size(), unit) != 0) continue;
      const std::size_t wideAt = skipSpaces(text, unitAt + unit.size());
      if (text.compare(wideAt, 4, "wide") == 0 && wordEndsAt(text, wideAt + 4)) {
        return scaled(text.substr(at, end - at), 1);
      }
    }
    // The loop's ++at then steps past the non-digit at `end`, which cannot start a number.
    at = end;  // the next word start is past these digits
  }
  return std::nullopt;
}

std::optional<OutputFormat> formatWord(std::string_view text) {
  // The first format word in the text wins, so "jpg to png" gives JPG. Words are whole runs of
  // word characters, so "png2" is not a format.
  for (std::size_t at = 0; at < text.size();) {
    if (!isWordChar(text[at])) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < text.size() && isWordChar(text[end])) ++end;
    const std::string_view word = text.substr(at, end - at);
    if (word == "jpeg" || word == "jpg") return OutputFormat::kJpg;
    if (word == "png") return OutputFormat::kPng;
    if (word == "webp") return OutputFormat::kWebp;
    if (word == "avif") return OutputFormat::kAvif;
    at = end;
  }
  return std::nullopt;
}

bool asksOriginalDimensions(std::string_view text) {
  for (std::string_view phrase :
       {"original dimensions", "same dimensions", "original size", "without resizing"}) {
    if (containsPhrase(text, phrase)) return true;
  }
  return false;
}

Interpretation settingsRequest(std::string_view text) {
  const std::optional<double> target = sizeLimit(text);
  const std::optional<double> width = widthPixels(text);
  const std::optional<OutputFormat> format = formatWord(text);
  const bool original = asksOriginalDimensions(text);
  // Default-constructed results have kind "unknown" with an empty patch and no target.
  if ((!target && !width && !format && !original) || (width && original)) return {};
  Interpretation result;
  result.kind = InterpretationKind::kSettings;
  result.target = target;
  if (width) {
    result.patch.values.resizeMode = ResizeMode::kWidth;
    result.patch.values.width = *width;
  } else if (original) {
    result.patch.values.resizeMode = ResizeMode::kOriginal;
  }
  // A missing format stays nullopt, leaving the current format untouched when the patch is merged.
  result.patch.values.format = format;
  return result;
}

}  // namespace

std::string_view wordOf(InterpretationKind kind) {
  switch (kind) {
    case InterpretationKind::kSettings: return "settings";
    case InterpretationKind::kMeme: return "meme";
    case InterpretationKind::kEnhance: return "enhance";
    case InterpretationKind::kCutout: return "cutout";
    case InterpretationKind::kPremium: return "premium";
    case InterpretationKind::kUnknown: return "unknown";
  }
  return "unknown";
}

Interpretation interpretPrompt(std::string_view text) {
  // Captions are read from the raw text, before case folding or lead stripping.
  if (std::optional<std::vector<std::string>> captions = meme::memeCaptionsFromRequest(text)) {
    Interpretation meme;
    meme.kind = InterpretationKind::kMeme;
    meme.captions = std::move(*captions);
    return meme;
  }
  const std::string request = normalized(text);
  // The order matters because "enhance", "brighten", "remove" and "erase" are also generative
  // words. The exact local phrasings must be tried before the generative scan, or they would
  // become "premium".
  if (isEnhanceRequest(request)) return {.kind = InterpretationKind::kEnhance};
  if (isCutoutRequest(request)) return {.kind = InterpretationKind::kCutout};
  if (isGenerativeRequest(request)) return {.kind = InterpretationKind::kPremium};
  return settingsRequest(request);
}

std::string groupDigits(double value, std::string_view groupSeparator) {
  // Infinity and NaN bypass the digit logic, because the integer cast below cannot hold them.
  if (!std::isfinite(value)) return std::to_string(value);
  const bool negative = value < 0;
  // Thousandths, rounded half up, as whole numbers so that the digits are exact.
  const double thousandths = std::floor(std::fabs(value) * 1000 + 0.5);
  const auto whole = static_cast<std::uint64_t>(std::floor(thousandths / 1000));
  auto fraction = static_cast<std::uint64_t>(thousandths - static_cast<double>(whole) * 1000);
  const std::string digits = std::to_string(whole);
  std::string text = negative ? "-" : "";
  for (std::size_t k = 0; k < digits.size(); ++k) {
    // A separator goes before each digit whose count of remaining digits is a multiple of three.
    // For "250000", that is before index 3, giving "250,000".
    if (k > 0 && (digits.size() - k) % 3 == 0) text += groupSeparator;
    text += digits[k];
  }
  if (fraction > 0) {
    // Adding 1000 keeps the leading zeros of the fraction: fraction 5 becomes "1005", then "005",
    // printing ".005".
    std::string decimals = std::to_string(1000 + fraction).substr(1);
    while (decimals.back() == '0') decimals.pop_back();
    text += "." + decimals;
  }
  return text;
}

std::string summarizeInterpretation(const Interpretation& interpretation,
                                    std::string_view groupSeparator) {
  std::string summary = "Built-in rules parsed the prompt on this device. ";
  switch (interpretation.kind) {
    case InterpretationKind::kSettings: {
      std::vector<std::string> parts;
      const ConversionSettings& values = interpretation.patch.values;
      if (interpretation.target) {
        parts.push_back("under " + groupDigits(*interpretation.target, groupSeparator) +
                        " bytes per image");
      }
      if (values.resizeMode == ResizeMode::kOriginal) parts.emplace_back("keep original dimensions");
      if (values.resizeMode == ResizeMode::kWidth && values.width) {
        // The width is printed without grouping, so 1500 reads "1500 px wide" in every locale.
        parts.push_back("resize to " + groupDigits(*values.width, "") + " px wide");
      }
      if (values.format) {
        std::string word(zezido::wordOf(*values.format));
        // Each character is shifted from 'a' to 'A'. This relies on the format's word being
        // lowercase ASCII letters only.
        for (char& c : word) c = static_cast<char>(c - 'a' + 'A');
        parts.push_back("export as " + word);
      }
      summary += "Matched settings: ";
      // Parts follow a fixed order: limit, dimensions, format.
      for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k > 0) summary += ", ";
        summary += parts[k];
      }
      return summary + ". 0 API tokens.";
    }
    case InterpretationKind::kMeme:
      return summary + "Matched an animated GIF with editable text layers. 0 API tokens.";
    case InterpretationKind::kEnhance:
      return summary + "Matched a local lighting adjustment. 0 API tokens.";
    case InterpretationKind::kCutout:
      return summary + "Matched local background removal. 0 API tokens.";
    case InterpretationKind::kPremium:
      return summary +
             "Matched a generative edit. The prompt and image stay here until you confirm the "
             "upload.";
    case InterpretationKind::kUnknown: break;
  }
  // Reached for "unknown" and for any kind value outside the enum.
  return summary + "No supported rule matched. 0 API tokens.";
}

}  // namespace zezido::assistant
