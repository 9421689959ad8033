/*
 * Turns a short typed command into a settings patch and a one-line summary for an item whose
 * output is a GIF. The text is normalised, split into single-space words and tried against four
 * word grammars in turn. The first grammar that matches picks a builder, which reads its slots and
 * the current settings. Builders throw EngineError for values a grammar lets through but the
 * settings cannot take, such as a 1:0 crop or a 50% zoom.
 */
#include "engine/meme/gif_commands.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <span>
#include <string>
#include <vector>

#include "engine/common/error.h"
#include "engine/meme/color.h"
#include "engine/meme/word_grammar.h"

namespace zezido::meme {
namespace {

bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// The command trimmed and lower-cased, without a leading "can you", "could you" or "would you",
// then "please" (each with the white space after it), and one trailing ".", "!" or "?".
std::string normalisedCommand(std::string_view text) {
  // Lower-cased first, so grammar literals, colour names and hex digits all compare in lower case.
  std::string command(text);
  std::transform(command.begin(), command.end(), command.begin(), [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  });
  const auto first = std::find_if_not(command.begin(), command.end(), isSpace);
  const auto last = std::find_if_not(command.rbegin(), command.rend(), isSpace).base();
  command = first < last ? std::string(first, last) : std::string();
  // Drops `word` and the white space after it when the command starts with both.
  const auto dropLeading = [&](std::string_view word) {
    if (command.size() > word.size() && command.starts_with(word) &&
        isSpace(command[word.size()])) {
      command.erase(0, word.size());
      command.erase(command.begin(), std::find_if_not(command.begin(), command.end(), isSpace));
      return true;
    }
    return false;
  };
  // At most one of the three leads is dropped, then "please": "can you please crop the gif to
  // 9:16?" becomes "crop the gif to 9:16".
  for (const std::string_view lead : {"can you", "could you", "would you"}) {
    if (dropLeading(lead)) break;
  }
  dropLeading("please");
  // Only one mark goes, so "zoom in!!" keeps one "!" and then matches no form.
  if (!command.empty() &&
      (command.back() == '.' || command.back() == '!' || command.back() == '?')) {
    command.pop_back();
  }
  return command;
}

// The words of a command, which are separated by exactly one space: nullopt for any other
// spacing. White space between a number and a final "%" is dropped first, so that "150 %" is
// the one word "150%".
std::optional<std::vector<std::string>> commandWords(std::string command) {
  // Example: "zoom to 250 %" ends with "%", digitsEnd walks back over the space to just after "0",
  // and the erase removes that space, giving "zoom to 250%".
  if (command.ends_with('%')) {
    std::size_t digitsEnd = command.size() - 1;
    while (digitsEnd > 0 && isSpace(command[digitsEnd - 1])) --digitsEnd;
    if (digitsEnd > 0 && isDigit(command[digitsEnd - 1])) {
      command.erase(digitsEnd, command.size() - 1 - digitsEnd);
    }
  }
  std::vector<std::string> words;
  std::size_t start = 0;
  for (;;) {
    const std::size_t space = command.find(' ', start);
    std::string word = command.substr(start, space - start);
    // An empty word comes from two spaces in a row, a space at either end or an empty command, and
    // it refuses the whole command: "crop  to 16:9" gives nullopt.
    if (word.empty()) return std::nullopt;
    words.push_back(std::move(word));
    if (space == std::string::npos) return words;
    start = space + 1;
  }
}

// `word` is 1 to `most` ASCII digits (at least `least`).
bool isNumber(std::string_view word, std::size_t least, std::size_t most) {
  return word.size() >= least && word.size() <= most &&
         std::all_of(word.begin(), word.end(), isDigit);
}
// "1234:1" fails on length, so crop does not match and the command gives nullopt instead of an
// error.
bool isRatio(std::string_view word) {
  const std::size_t colon = word.find(':');
  return colon != std::string_view::npos && isNumber(word.substr(0, colon), 1, 3) &&
         isNumber(word.substr(colon + 1), 1, 3);
}
// Needs two or three digits, so "5%" is no percent and "zoom to 5%" matches no form, while "50%"
// and "500%" match and then fail zoomEdit's range check.
bool isPercent(std::string_view word) {
  return word.ends_with('%') && isNumber(word.substr(0, word.size() - 1), 2, 3);
}
// A word of letters a-z, or "#" and 3 to 6 hexadecimal digits.
bool isColorWord(std::string_view word) {
  // The slot is only shaped here: "#12345" or an unknown name such as "mauve" passes and is then
  // refused by parseColor with kColorMessage.
  if (word.starts_with('#')) {
    return word.size() >= 4 && word.size() <= 7 &&
           std::all_of(word.begin() + 1, word.end(), isHexDigit);
  }
  return !word.empty() &&
         std::all_of(word.begin(), word.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

const WordGrammar& cropForm() {
  static const WordGrammar form(
      "crop [it | this | the gif | the video] [[to] [a] (square | RATIO) [aspect ratio]]",
      {{"RATIO", isRatio}});
  return form;
}
const WordGrammar& zoomForm() {
  static const WordGrammar form(
      "(zoom [in | out] [on | into] [it | this | the gif] [a bit | slightly | [to] PERCENT]"
      " | unzoom | reset zoom)",
      {{"PERCENT", isPercent}});
  return form;
}
const WordGrammar& replaceForm() {
  static const WordGrammar form("replace [the] COLOR background with COLOR",
                                {{"COLOR", isColorWord}});
  return form;
}
const WordGrammar& backgroundForm() {
  static const WordGrammar form(
      "(change | set | make) [the | its] [canvas | output] background [color | colour]"
      " [[to] COLOR]",
      {{"COLOR", isColorWord}});
  return form;
}

const std::string* slotWord(const WordGrammar::Slots& slots, std::string_view name) {
  for (const auto& [slot, word] : slots) {
    if (slot == name) return &word;
  }
  return nullptr;
}

// Half up, as everywhere in the settings model.
double roundHalfUp(double value) { return std::floor(value + 0.5); }

// The smaller / larger value, or NaN when either is NaN.
double minOrNaN(double a, double b) {
  // std::min and std::max can return the bound instead of a NaN argument; these keep the NaN so
  // the checks that follow reject it.
  return std::isnan(a) || std::isnan(b) ? NAN : std::min(a, b);
}
double maxOrNaN(double a, double b) {
  return std::isnan(a) || std::isnan(b) ? NAN : std::max(a, b);
}

std::string wholeNumber(double value) { return std::to_string(static_cast<long long>(value)); }

GifEdit cropEdit(const WordGrammar::Slots& slots, const ItemFacts& item,
                 const ConversionSettings& settings) {
  double ratio = 1;
  if (const std::string* text = slotWord(slots, "RATIO")) {
    const std::size_t colon = text->find(':');
    ratio = std::stod(text->substr(0, colon)) / std::stod(text->substr(colon + 1));
  }
  // The frame comes from the current settings, so a second crop works on the frame the first one
  // left.
  const TargetFrame frame = targetFrame(item, settings);
  // Takes the widest frame of that ratio inside the current one. For 16:9 on 400 × 400 the width
  // is min(400, 711.1) = 400 and the height is round(400 ÷ 1.777…) = 225; 9:16 gives 225 × 400.
  const double width =
      roundHalfUp(minOrNaN(frame.width, static_cast<double>(frame.height) * ratio));
  const double height = roundHalfUp(width / ratio);
  // Examples that fail: 1:999 gives width round(0.40) = 0; 1:0 gives an infinite ratio and height
  // 0; 0:0 gives NaN, which minOrNaN keeps.
  if (!std::isfinite(width) || !std::isfinite(height) || width < 2 || height < 2) {
    fail(std::string(kCropRatioMessage));
  }
  GifEdit edit;
  // Both sides are set with cover fit, so targetFrame afterwards gives exactly this size.
  edit.patch.values.resizeMode = ResizeMode::kBoth;
  edit.patch.values.fit = FrameFit::kCover;
  edit.patch.values.width = width;
  edit.patch.values.height = height;
  edit.summary = "Centered crop · " + wholeNumber(width) + " × " + wholeNumber(height);
  return edit;
}

GifEdit zoomEdit(std::span<const std::string> words, const WordGrammar::Slots& slots,
                 const ConversionSettings& settings) {
  const double current = settings.gifZoom.value_or(1);
  double zoom = 0;
  if (words.front() != "zoom") {  // "unzoom", "reset zoom"
    zoom = 1;
  } else if (const std::string* percent = slotWord(slots, "PERCENT")) {
    zoom = std::stod(*percent) / 100;
  } else if (words.size() > 1 && words[1] == "out") {
    // Each step divides or multiplies by 1.25 and is capped at 1 or 4. At 1.25, out gives 1 and in
    // gives 1.5625; at 3.5, in gives min(4, 4.375) = 4.
    zoom = maxOrNaN(1, current / 1.25);
  } else {
    zoom = minOrNaN(4, current * 1.25);
  }
  // Written as a negated range so that NaN also fails; typed percentages below 100 or above 400
  // end here.
  if (!(zoom >= 1 && zoom <= 4)) fail(std::string(kGifZoomMessage));
  GifEdit edit;
  edit.patch.values.gifZoom = zoom;
  // 1.5625 × 100 = 156.25 rounds to 156, so the summary says 156% while the patch keeps 1.5625.
  edit.summary = "Centered zoom · " + wholeNumber(roundHalfUp(zoom * 100)) + "%";
  return edit;
}

GifEdit replaceEdit(const WordGrammar::Slots& slots, const ConversionSettings& settings) {
  const std::string& first = slots.at(0).second;
  const std::string& second = slots.at(1).second;
  // The record is exchanged whole: tolerance and feather stay as they are.
  ColorEdit colorEdit = settings.colorEdit.value_or(ColorEdit{});
  colorEdit.mode = ColorEditMode::kReplace;
  colorEdit.source = parseColor(first);
  colorEdit.replacement = parseColor(second);
  GifEdit edit;
  edit.patch.values.colorEdit = colorEdit;
  // The summary shows the words as typed, after lower-casing, not the parsed hex: "red to #00f".
  edit.summary = "GIF color replacement · " + first + " to " + second;
  return edit;
}

GifEdit backgroundEdit(const WordGrammar::Slots& slots, const ConversionSettings& settings) {
  const std::string* typed = slotWord(slots, "COLOR");
  const std::string color = typed ? *typed : std::string("white");
  GifEdit edit;
  // Checked before parseColor, which refuses "transparent". The flag is set, and the current
  // colour, or #000000 when there is none, stays in the record.
  if (color == "transparent") {
    const std::string current =
        settings.outputBackground ? settings.outputBackground->color : std::string("#000000");
    edit.patch.values.outputBackground = OutputBackground{.color = current, .transparent = true};
    edit.summary = "GIF canvas background · transparent";
  } else {
    edit.patch.values.outputBackground =
        OutputBackground{.color = parseColor(color), .transparent = false};
    edit.summary = "GIF canvas background · " + color;
  }
  return edit;
}

}  // namespace

// The format is checked before any parsing. Forms are tried in the order crop, zoom, replace,
// background, and the first match decides: if its builder throws, no later form is tried.
std::optional<GifEdit> gifEditCommand(std::string_view text, const ItemFacts& item,
                                      const ConversionSettings& settings) {
  if (settings.format != OutputFormat::kGif) return std::nullopt;
  const std::optional<std::vector<std::string>> words = commandWords(normalisedCommand(text));
  if (!words) return std::nullopt;
  if (const auto slots = cropForm().match(*words)) return cropEdit(*slots, item, settings);
  if (const auto slots = zoomForm().match(*words)) return zoomEdit(*words, *slots, settings);
  if (const auto slots = replaceForm().match(*words)) return replaceEdit(*slots, settings);
  if (const auto slots = backgroundForm().match(*words)) return backgroundEdit(*slots, settings);
  return std::nullopt;
}

}  // namespace zezido::meme
