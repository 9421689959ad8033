/*
 * Parses SRT or WebVTT text into timed cues. It checks the size, strips a byte-order mark, folds
 * CR LF and lone CR into LF, drops a WEBVTT header line and splits the rest into blocks at blank
 * lines. In each non-NOTE block the timing line must be first or second; parseTiming and parseTime
 * validate it, and the later lines become the cue text, which must be non-empty and free of
 * markup. Any breach fails with a fixed message, and the total must be 1–5000 cues.
 */
#include "engine/layers/subtitles.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstddef>
#include <optional>
#include <string>

#include "engine/common/error.h"

namespace zezido::layers {
namespace {

constexpr std::size_t kMaxCharacters = 1'000'000;
constexpr std::size_t kMaxCues = 5000;

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

// Length as the page counts it: UTF-16 code units (a character beyond U+FFFF counts twice).
std::size_t characterCount(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text) {
    if ((c & 0xc0) != 0x80) ++count;  // the first byte of a character
    if (c >= 0xf0) ++count;           // four-byte sequences are two code units
  }
  return count;
}

// Keeps a trailing empty piece, so "a\n" gives "a" and "". The views point into `text`, which must
// outlive them.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t from = 0;
  while (true) {
    const std::size_t at = text.find('\n', from);
    if (at == std::string_view::npos) {
      lines.push_back(text.substr(from));
      return lines;
    }
    lines.push_back(text.substr(from, at - from));
    from = at + 1;
  }
}

bool allDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

double parseTime(std::string_view raw) {
  const std::string_view time = trim(raw);
  auto refuse = [&]() -> double { fail("Invalid subtitle timestamp: " + std::string(time)); };
  // [hours:]mm:ss(.|,)mmm
  const std::size_t mark = time.find_last_of(".,");
  if (mark == std::string_view::npos) return refuse();
  const std::string_view millis = time.substr(mark + 1);
  // The last '.' or ',' must be followed by exactly three millisecond digits; what comes before it
  // is split on ':' into two or three fields.
  if (millis.size() != 3 || !allDigits(millis)) return refuse();
  std::vector<std::string_view> parts;
  std::string_view clock = time.substr(0, mark);
  std::size_t from = 0;
  while (true) {
    const std::size_t at = clock.find(':', from);
    parts.push_back(clock.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) break;
    from = at + 1;
  }
  if (parts.size() != 2 && parts.size() != 3) return refuse();
  double hours = 0;
  if (parts.size() == 3) {
    if (parts[0].size() < 2 || !allDigits(parts[0])) return refuse();
    // Digits only, so strtod reads them all; so many that the time is not finite is no time.
    hours = std::strtod(std::string(parts[0]).c_str(), nullptr);
    if (!std::isfinite(hours * 3600)) return refuse();
  }
  const std::string_view minutesText = parts[parts.size() - 2];
  const std::string_view secondsText = parts.back();
  if (minutesText.size() != 2 || secondsText.size() != 2 || !allDigits(minutesText) ||
      !allDigits(secondsText)) {
    return refuse();
  }
  // Minutes and seconds are exactly two digits each, so they are read by hand, and 60 or more is
  // refused. Example: 01:02:03,004 gives 3600 + 120 + 3 + 0.004 = 3723.004.
  const int minutes = (minutesText[0] - '0') * 10 + (minutesText[1] - '0');
  const int seconds = (secondsText[0] - '0') * 10 + (secondsText[1] - '0');
  if (minutes > 59 || seconds > 59) return refuse();
  const int ms = (millis[0] - '0') * 100 + (millis[1] - '0') * 10 + (millis[2] - '0');
  return hours * 3600 + minutes * 60 + seconds + ms / 1000.0;
}

// "start --> end" with white space around the arrow and nothing but white space after the end.
std::pair<double, double> parseTiming(std::string_view line) {
  // Only called for a line that contains "-->". Any of these counts as cue settings: a missing
  // space on either side of the arrow, an empty side, or white space inside a trimmed side (as in
  // "00:03.000 align:start").
  const std::string_view settingsMessage = "Subtitle cue positioning/settings are not supported.";
  const std::size_t arrow = line.find("-->");
  std::string_view left = line.substr(0, arrow);
  std::string_view right = line.substr(arrow + 3);
  while (!left.empty() && isSpace(left.front())) left.remove_prefix(1);
  // Measured after leading space is stripped, so a left side of only spaces reads as empty rather
  // than as spaced.
  const bool spacedLeft = !left.empty() && isSpace(left.back());
  const bool spacedRight = !right.empty() && isSpace(right.front());
  left = trim(left);
  right = trim(right);
  auto hasSpace = [](std::string_view text) {
    for (char c : text) {
      if (isSpace(c)) return true;
    }
    return false;
  };
  if (!spacedLeft || !spacedRight || left.empty() || right.empty() || hasSpace(left) ||
      hasSpace(right)) {
    fail(std::string(settingsMessage));
  }
  return {parseTime(left), parseTime(right)};
}

// Markup is a '<' with a '>' anywhere after it (even on a later line of the same cue) or the pair
// "{\"; a lone '<' or '>' passes.
bool hasMarkup(std::string_view text) {
  const std::size_t open = text.find('<');
  if (open != std::string_view::npos && text.find('>', open + 1) != std::string_view::npos) {
    return true;
  }
  return text.find("{\\") != std::string_view::npos;
}

}  // namespace

std::vector<SubtitleCue> parseSubtitles(std::string_view input) {
  // Counted before the byte-order mark is stripped and in UTF-16 units, so 1,000,000 two-byte
  // characters still pass.
  if (characterCount(input) > kMaxCharacters) fail("Subtitle file exceeds 1 MB.");
  if (input.starts_with("\xEF\xBB\xBF")) input.remove_prefix(3);
  std::string text;
  text.reserve(input.size());
  // After this loop every later step splits on '\n' alone.
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '\r') {
      text += '\n';
      if (i + 1 < input.size() && input[i + 1] == '\n') ++i;
    } else {
      text += input[i];
    }
  }
  std::string_view body = trim(text);
  if (body.starts_with("WEBVTT")) {
    const std::size_t lineEnd = body.find('\n');
    // The whole header line goes, including any title after WEBVTT.
    body = lineEnd == std::string_view::npos ? std::string_view() : body.substr(lineEnd + 1);
    body = trim(body);
  }

  // Blocks of lines separated by empty (or white-space-only) lines.
  std::vector<std::vector<std::string_view>> blocks(1);
  for (std::string_view line : splitLines(body)) {
    if (trim(line).empty()) {
      // A run of blank lines opens only one new block; an empty first block is skipped below.
      if (!blocks.back().empty()) blocks.emplace_back();
    } else {
      blocks.back().push_back(line);
    }
  }

  std::vector<SubtitleCue> cues;
  for (const auto& block : blocks) {
    if (block.empty()) continue;
    const std::string_view first = block.front();
    // NOTE must end the line or be followed by white space, so "NOTES" is read as a cue
    // identifier.
    if (first.starts_with("NOTE") && (first.size() == 4 || isSpace(first[4]))) continue;
    std::optional<std::size_t> timing;
    for (std::size_t i = 0; i < block.size(); ++i) {
      if (block[i].find("-->") != std::string_view::npos) {
        timing = i;
        break;
      }
    }
    // At most one identifier line may come before the timing line. A STYLE or REGION block has no
    // arrow there and fails here.
    if (!timing || *timing > 1) {
      fail("Only plain SRT or WebVTT cues are supported (no styles or regions).");
    }
    const auto [start, end] = parseTiming(block[*timing]);
    std::string cueText;
    // Text lines are kept as written, without trimming, and joined with '\n'.
    for (std::size_t i = *timing + 1; i < block.size(); ++i) {
      if (i > *timing + 1) cueText += '\n';
      cueText += block[i];
    }
    if (!(end > start) || trim(cueText).empty() || hasMarkup(cueText)) {
      fail("Use plain-text subtitle cues with an end after the start.");
    }
    cues.push_back(SubtitleCue{start, end, std::move(cueText)});
  }
  if (cues.empty() || cues.size() > kMaxCues) fail("Use 1–5000 subtitle cues.");
  return cues;
}

}  // namespace zezido::layers
