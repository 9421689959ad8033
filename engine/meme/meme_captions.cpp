/*
 * Recognises a typed request for a GIF meme, pulls out its captions and checks caption lists. Text
 * is held as ICU UTF-16 strings, so trimming, case mapping and length limits count in UTF-16
 * units. The part before the first colon is split into lower-cased words and matched against one
 * fixed grammar. The part after it is split into lines, each turned into a caption, and the list
 * then goes through validMemeCaptions.
 */
#include "engine/meme/meme_captions.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "engine/meme/word_grammar.h"

namespace zezido::meme {
namespace {

// White space as the page's String.prototype.trim knows it: space separators, the ASCII
// spaces and line ends, U+2028, U+2029 and the byte-order mark.
bool isWhiteSpace(UChar32 c) {
  // Tab and the line ends are control characters, not space separators, so they are listed by
  // hand.
  return c == 0x09 || c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0xFEFF ||
         c == 0x2028 || c == 0x2029 || u_charType(c) == U_SPACE_SEPARATOR;
}

// Steps by code point so that a surrogate pair is never split; text that is all white space gives
// an empty string.
icu::UnicodeString trimmed(const icu::UnicodeString& text) {
  int32_t first = 0;
  int32_t last = text.length();
  while (first < last && isWhiteSpace(text.char32At(first))) first = text.moveIndex32(first, 1);
  while (last > first) {
    const int32_t before = text.moveIndex32(last, -1);
    if (!isWhiteSpace(text.char32At(before))) break;
    last = before;
  }
  return icu::UnicodeString(text, first, last - first);
}

icu::UnicodeString unicodeOf(std::string_view utf8) {
  return icu::UnicodeString::fromUTF8(
      icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
}

std::string utf8Of(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// U8_NEXT sets c negative on an ill-formed sequence, and that refuses the text.
bool isValidUtf8(std::string_view text) {
  int32_t at = 0;
  const auto length = static_cast<int32_t>(text.size());
  while (at < length) {
    UChar32 c = 0;
    U8_NEXT(text.data(), at, length, c);
    if (c < 0) return false;
  }
  return true;
}

// The words of the request before its colon, lower-cased (ASCII: every word of the phrase is).
std::vector<std::string> phraseWords(const icu::UnicodeString& head) {
  std::vector<std::string> words;
  int32_t at = 0;
  // Words are the runs between any white space, tabs and repeated spaces included, so "make
  // this\tclip" gives three words.
  while (at < head.length()) {
    while (at < head.length() && isWhiteSpace(head.char32At(at))) at = head.moveIndex32(at, 1);
    const int32_t start = at;
    while (at < head.length() && !isWhiteSpace(head.char32At(at))) at = head.moveIndex32(at, 1);
    if (at == start) break;
    std::string word = utf8Of(icu::UnicodeString(head, start, at - start));
    // Only ASCII is lower-cased; "that’s" keeps its U+2019, which the grammar spells out.
    for (char& c : word) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    words.push_back(std::move(word));
  }
  return words;
}

const WordGrammar& requestPhrase() {
  static const WordGrammar phrase(
      "[(can | could | would) you] [please] (make | turn | convert)"
      " (this [video | clip | file | gif] | it | the (video | clip | file | gif))"
      " [as | to | into] [a | an] [animated] gif [meme] with [the] (text | caption | captions)"
      " [(that | that's | that\u2019s) (say | says)]");
  return phrase;
}

// Each "\n", "\r" or "\r\n" ends a line: "two\rthree" is two lines. There is always at least one
// line, which may be empty.
std::vector<icu::UnicodeString> linesOf(const icu::UnicodeString& text) {
  std::vector<icu::UnicodeString> lines;
  int32_t start = 0;
  for (int32_t at = 0; at < text.length(); ++at) {
    const char16_t c = text.charAt(at);
    if (c != u'\n' && c != u'\r') continue;
    lines.emplace_back(text, start, at - start);
    if (c == u'\r' && at + 1 < text.length() && text.charAt(at + 1) == u'\n') ++at;
    start = at + 1;
  }
  lines.emplace_back(text, start, text.length() - start);
  return lines;
}

icu::UnicodeString captionOfLine(const icu::UnicodeString& line) {
  static const icu::UnicodeString kAllCaps(u"(all caps)");
  icu::UnicodeString caption = trimmed(line);
  // Negative when the line is shorter than the marker, so no comparison is made.
  const int32_t marker = caption.length() - kAllCaps.length();
  if (marker >= 0 &&
      caption.caseCompare(marker, kAllCaps.length(), kAllCaps, U_FOLD_CASE_DEFAULT) == 0) {
    caption = trimmed(icu::UnicodeString(caption, 0, marker));
    // Full case mapping can change the length: "straße" becomes "STRASSE".
    caption.toUpper(icu::Locale::getRoot());
  }
  if (caption.length() >= 2) {
    const char16_t first = caption.charAt(0);
    const char16_t last = caption.charAt(caption.length() - 1);
    // Quotes are removed after the marker and the upper-casing, so "“ship it” (ALL CAPS)" becomes
    // "SHIP IT". Only one pair goes, and what is inside is not trimmed here.
    if ((first == u'"' && last == u'"') || (first == u'\u201C' && last == u'\u201D')) {
      caption = icu::UnicodeString(caption, 1, caption.length() - 2);
    }
  }
  return caption;
}

}  // namespace

std::optional<std::vector<std::string>> validMemeCaptions(std::span<const std::string> captions) {
  if (captions.empty() || captions.size() > kMaxMemeCaptions) return std::nullopt;
  std::vector<std::string> valid;
  for (const std::string& caption : captions) {
    // Checked first, so ill-formed bytes refuse the list before any conversion.
    if (!isValidUtf8(caption)) return std::nullopt;
    const icu::UnicodeString text = trimmed(unicodeOf(caption));
    // Length is counted in UTF-16 units after trimming: 178 letters and one emoji make 180 and
    // pass.
    if (text.isEmpty() || static_cast<std::size_t>(text.length()) > kMaxMemeCaptionLength) {
      return std::nullopt;
    }
    for (int32_t at = 0; at < text.length(); at = text.moveIndex32(at, 1)) {
      const UChar32 c = text.char32At(at);
      // Line breaks and control characters (C0 but tab, DEL, C1, U+2028, U+2029).
      if (c != u'\t' && (u_charType(c) == U_CONTROL_CHAR || c == 0x2028 || c == 0x2029)) {
        return std::nullopt;
      }
    }
    valid.push_back(utf8Of(text));
  }
  return valid;
}

std::optional<std::vector<std::string>> memeCaptionsFromRequest(std::string_view request) {
  if (!isValidUtf8(request)) return std::nullopt;
  const icu::UnicodeString text = trimmed(unicodeOf(request));
  const int32_t colon = text.indexOf(u':');
  if (colon < 0) return std::nullopt;
  // The first colon ends the phrase. Without a colon, or with words outside the grammar, the text
  // is no request.
  if (!requestPhrase().match(phraseWords(icu::UnicodeString(text, 0, colon)))) return std::nullopt;

  std::vector<std::string> captions;
  for (const icu::UnicodeString& line : linesOf(icu::UnicodeString(text, colon + 1))) {
    const icu::UnicodeString caption = captionOfLine(line);
    // Blank lines are dropped here, so a request with only blank lines yields no captions and
    // validMemeCaptions refuses it.
    if (!caption.isEmpty()) captions.push_back(utf8Of(caption));
  }
  return validMemeCaptions(captions);
}

}  // namespace zezido::meme
