/*
 * Turns an opened MediaTransport response into named, typed media bytes within a size limit.
 * fetchMedia opens the address and rejects bad statuses, an oversized Content-Length and
 * unsupported types. It then picks a name from Content-Disposition or the address path, adds an
 * extension implied by the type when needed, and reads chunks until the transport returns nullopt.
 * Names pass through percent decoding, UTF-8 checks and cleanFileName. Transport failures become
 * fixed messages unless the caller's token was cancelled, in which case the cancellation passes
 * on.
 */
#include "sources_output/samples/media_fetch.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "engine/common/error.h"

namespace zezido::samples {

namespace {

// Maps a lower-case type essence to the extension added to a name that lacks an accepted one;
// several types share one extension.
constexpr std::array<std::pair<std::string_view, std::string_view>, 30> kTypeExtensions{{
    {"application/mp4", "mp4"},   {"video/mp4", "mp4"},         {"application/ogg", "ogg"},
    {"audio/ogg", "ogg"},         {"audio/aac", "aac"},         {"audio/aiff", "aiff"},
    {"audio/x-aiff", "aiff"},     {"audio/flac", "flac"},       {"audio/x-flac", "flac"},
    {"audio/mp3", "mp3"},         {"audio/mpeg", "mp3"},        {"audio/mp4", "m4a"},
    {"audio/x-m4a", "m4a"},       {"audio/opus", "opus"},       {"audio/wav", "wav"},
    {"audio/wave", "wav"},        {"audio/x-wav", "wav"},       {"audio/webm", "webm"},
    {"video/webm", "webm"},       {"audio/x-matroska", "mka"},  {"image/avif", "avif"},
    {"image/gif", "gif"},         {"image/jpeg", "jpg"},        {"image/png", "png"},
    {"image/webp", "webp"},       {"video/ogg", "ogv"},         {"video/quicktime", "mov"},
    {"video/x-m4v", "m4v"},       {"video/x-matroska", "mkv"},  {"video/x-msvideo", "avi"},
}};

// Extensions a name may keep as they are. They are compared exactly, so callers pass them
// lower-cased.
constexpr std::array<std::string_view, 24> kAcceptedExtensions{
    "aac", "aif", "aiff", "avif", "avi", "flac", "gif", "jpg",  "jpeg", "m4a", "m4v",  "mka",
    "mkv", "mov", "mp3",  "mp4",  "oga", "ogg",  "ogv", "opus", "png",  "wav", "webm", "webp"};

// Counted in code points, not bytes.
constexpr std::size_t kMaxNameLength = 200;

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trimAscii(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// ---- UTF-8 code points (invalid bytes stand for themselves, as U+FFFD would lose them)
std::vector<char32_t> codePoints(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // The lead byte sets the sequence length, and a byte that cannot start a sequence gets 0. For
    // example, C3 A9 gives length 2 and point 0x03 from the lead, then (0x03 << 6) | 0x29 = 0xE9.
    int length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xE ? 3
                                  : (byte >> 3) == 0x1E ? 4 : 0;
    char32_t point = length == 1 ? byte : length == 2 ? byte & 0x1F : length == 3 ? byte & 0x0F
                                                                                   : byte & 0x07;
    bool valid = length > 0 && i + static_cast<std::size_t>(length) <= text.size();
    for (int k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
      if ((next >> 6) != 0x2) valid = false;
      point = (point << 6) | (next & 0x3F);
    }
    // A bad lead, a wrong continuation byte or a sequence cut off by the end becomes U+FFFD. Only
    // one byte is consumed, so decoding resumes at the next byte.
    if (!valid) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    out.push_back(point);
    i += static_cast<std::size_t>(length);
  }
  return out;
}

std::string utf8(const std::vector<char32_t>& points) {
  std::string out;
  for (char32_t p : points) {
    if (p < 0x80) {
      out += static_cast<char>(p);
    } else if (p < 0x800) {
      out += static_cast<char>(0xC0 | (p >> 6));
      out += static_cast<char>(0x80 | (p & 0x3F));
    } else if (p < 0x10000) {
      out += static_cast<char>(0xE0 | (p >> 12));
      out += static_cast<char>(0x80 | ((p >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (p & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (p >> 18));
      out += static_cast<char>(0x80 | ((p >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((p >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (p & 0x3F));
    }
  }
  return out;
}

bool validUtf8(std::string_view text) {
  const std::vector<char32_t> points = codePoints(text);
  // Validity is checked by a round trip. A byte that decoded to U+FFFD re-encodes as three
  // different bytes, and an overlong C0 80 decodes to 0 and re-encodes as one byte, so either
  // makes the strings differ.
  return utf8(points) == text;
}

bool controlOrBidi(char32_t p) {
  // Covers C0 controls, DEL and C1 controls, and the bidirectional embedding, override and isolate
  // characters.
  return p <= 0x1F || (p >= 0x7F && p <= 0x9F) || (p >= 0x202A && p <= 0x202E) ||
         (p >= 0x2066 && p <= 0x2069);
}

// White space as a script engine's trim and \s see it.
bool whiteSpace(char32_t p) {
  return (p >= 0x09 && p <= 0x0D) || p == 0x20 || p == 0xA0 || p == 0x1680 ||
         (p >= 0x2000 && p <= 0x200A) || p == 0x2028 || p == 0x2029 || p == 0x202F ||
         p == 0x205F || p == 0x3000 || p == 0xFEFF;
}

bool slash(char32_t p) { return p == '/' || p == '\\'; }

// The Content-Disposition parameters, names lower-cased, quoted values unquoted.
std::vector<std::pair<std::string, std::string>> dispositionParameters(std::string_view value) {
  std::vector<std::pair<std::string, std::string>> out;
  // Parameters start after the first ';', and a segment with no '=' before the next ';' is
  // skipped. For example, attachment; filename="a\"b.gif"; size=3 gives filename = a"b.gif and
  // size = 3.
  std::size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;
    const std::size_t equals = value.find('=', i);
    const std::size_t nextSemicolon = value.find(';', i);
    if (equals == std::string_view::npos || equals > nextSemicolon) {
      i = nextSemicolon;
      continue;
    }
    std::string name = lower(trimAscii(value.substr(i, equals - i)));
    std::size_t j = equals + 1;
    while (j < value.size() && (value[j] == ' ' || value[j] == '\t')) ++j;
    std::string text;
    if (j < value.size() && value[j] == '"') {
      ++j;
      while (j < value.size() && value[j] != '"') {
        // A backslash inside quotes takes the next character literally; an unterminated quote runs
        // to the end of the value.
        if (value[j] == '\\' && j + 1 < value.size()) ++j;
        text += value[j++];
      }
      i = value.find(';', j);
    } else {
      const std::size_t end = value.find(';', j);
      text = std::string(trimAscii(value.substr(j, end == std::string_view::npos ? end : end - j)));
      i = end;
    }
    out.emplace_back(std::move(name), std::move(text));
  }
  return out;
}

std::string afterLastSlash(std::string_view text) {
  const std::size_t cut = text.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? text : text.substr(cut + 1));
}

std::string lastPathSegment(std::string_view address) {
  std::string_view rest = address;
  if (const std::size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest.remove_prefix(scheme + 3);
    const std::size_t path = rest.find_first_of("/?#");
    rest = path == std::string_view::npos ? std::string_view() : rest.substr(path);
  }
  rest = rest.substr(0, rest.find_first_of("?#"));
  const std::size_t cut = rest.rfind('/');
  const std::string_view segment = cut == std::string_view::npos ? rest : rest.substr(cut + 1);
  return percentDecoded(segment).value_or(std::string(segment));
}

[[noreturn]] void failWith(std::string_view message) { fail(std::string(message)); }

}  // namespace

std::string badStatusMessage(int status) {
  return "The file host returned HTTP " + std::to_string(status) + ". Check the link and try again.";
}

// Names compare without regard to ASCII case, and the first matching header wins.
std::optional<std::string> ResponseHead::header(std::string_view name) const {
  const std::string wanted = lower(name);
  for (const auto& [key, value] : headers) {
    if (lower(key) == wanted) return value;
  }
  return std::nullopt;
}

// "Image/GIF; charset=x" gives "image/gif". An empty input gives "", which genericType treats as
// generic.
std::string essenceOf(std::string_view contentType) {
  return lower(trimAscii(contentType.substr(0, contentType.find(';'))));
}

bool genericType(std::string_view essence) {
  return essence.empty() || essence == "application/octet-stream" ||
         essence == "binary/octet-stream";
}

std::optional<std::string_view> extensionForType(std::string_view essence) {
  for (const auto& [type, extension] : kTypeExtensions) {
    if (type == essence) return extension;
  }
  return std::nullopt;
}

bool acceptedExtension(std::string_view extension) {
  return std::find(kAcceptedExtensions.begin(), kAcceptedExtensions.end(), extension) !=
         kAcceptedExtensions.end();
}

std::string extensionOf(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  // Only the text after the last '.' counts, lower-cased: "Clip.MP4" gives "mp4" and a name
  // without a dot gives "".
  return dot == std::string_view::npos ? std::string() : lower(name.substr(dot + 1));
}

std::optional<std::string> percentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // A '%' needs two following characters, so "%4" at the end fails.
    if (i + 2 >= text.size()) return std::nullopt;
    const auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int high = hex(text[i + 1]);
    const int low = hex(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  // The decoded bytes must be valid UTF-8, so "%FF" alone fails while "%2F" gives '/'.
  if (!validUtf8(out)) return std::nullopt;
  return out;
}

std::string cleanFileName(std::string_view name) {
  const std::vector<char32_t> points = codePoints(name);
  std::vector<char32_t> kept;
  for (std::size_t i = 0; i < points.size();) {
    // A run of white space and slashes counts only when a control run follows it.
    std::size_t j = i;
    // j scans a run of white space and slashes. If control or bidi characters follow it, the run
    // is dropped together with the whole control run; otherwise the run and the next character are
    // kept. For example, a, space, U+202E, space, b gives "a b".
    while (j < points.size() && (whiteSpace(points[j]) || slash(points[j])) &&
           !controlOrBidi(points[j])) {
      ++j;
    }
    if (j < points.size() && controlOrBidi(points[j])) {
      while (j < points.size() && controlOrBidi(points[j])) ++j;
      i = j;
      continue;
    }
    for (; i < j; ++i) kept.push_back(points[i]);
    if (i < points.size()) kept.push_back(points[i++]);
  }
  for (char32_t& p : kept) {
    // Both kinds of slash become '-', so "x/y" becomes "x-y" and no directory part survives.
    if (slash(p)) p = '-';
  }
  std::size_t begin = 0;
  std::size_t end = kept.size();
  while (begin < end && whiteSpace(kept[begin])) ++begin;
  while (end > begin && whiteSpace(kept[end - 1])) --end;
  std::vector<char32_t> trimmedPoints(kept.begin() + static_cast<std::ptrdiff_t>(begin),
                                      kept.begin() + static_cast<std::ptrdiff_t>(end));
  // Trimming uses the script-style white-space set, and only then is the name cut to
  // kMaxNameLength code points.
  if (trimmedPoints.size() > kMaxNameLength) trimmedPoints.resize(kMaxNameLength);
  return utf8(trimmedPoints);
}

std::string responseFileName(const std::optional<std::string>& disposition,
                             std::string_view address) {
  std::string name;
  if (disposition) {
    std::optional<std::string> chosen;
    const auto parameters = dispositionParameters(*disposition);
    for (const auto& [key, value] : parameters) {
      if (key != "filename*") continue;
      // UTF-8'<language>'<percent-encoded name>
      if (value.size() > 5 && lower(value.substr(0, 5)) == "utf-8") {
        // A filename* is used only when its first quote sits right after the charset. For example,
        // UTF-8''clip%20one.mp4 gives "clip one.mp4", and text that does not decode is kept
        // encoded.
        const std::size_t first = value.find('\'', 5);
        const std::size_t second =
            first == std::string::npos ? std::string::npos : value.find('\'', first + 1);
        if (first == 5 && second != std::string::npos) {
          const std::string encoded = value.substr(second + 1);
          chosen = percentDecoded(encoded).value_or(encoded);
          break;
        }
      }
    }
    // A plain filename is used only when no usable filename* exists. Either one is cut after its
    // last slash, and an empty result falls back to the address.
    if (!chosen) {
      for (const auto& [key, value] : parameters) {
        if (key == "filename") {
          chosen = value;
          break;
        }
      }
    }
    if (chosen) name = afterLastSlash(*chosen);
  }
  if (name.empty()) name = lastPathSegment(address);
  return cleanFileName(name);
}

FetchedMedia fetchMedia(MediaTransport& transport, const std::string& address,
                        std::int64_t roomLeft, const CancelToken& cancel) {
  // The lower of the fetch limit and the caller's remaining room applies, so no room left fails
  // before any request is made.
  const std::int64_t limit = std::min(kFetchLimitBytes, roomLeft);
  if (limit <= 0) failWith(kTooLargeMessage);

  std::unique_ptr<MediaResponse> response;
  try {
    response = transport.open(address, cancel);
  } catch (const RequestFailed&) {
    // A cancelled caller token passes on as the cancellation rather than as the generic open
    // failure.
    cancel.throwIfCancelled();
    failWith(kCannotOpenMessage);
  }
  const ResponseHead& head = response->head();
  if (head.status < 200 || head.status > 299) fail(badStatusMessage(head.status));
  // 206 lies within 2xx, but a partial body is refused.
  if (head.status == 206) failWith(kPartialMessage);
  if (!head.hasBody) failWith(kNoBodyMessage);

  if (const auto declared = head.header("Content-Length")) {
    const std::string_view digits = trimAscii(*declared);
    // A value of up to 18 digits fits std::stoll, and a longer one counts as too large without
    // parsing. With a limit of 10000000, "20000000" fails before any body is read. A non-numeric
    // value is ignored here and left to the read loop's check.
    if (!digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) {
          return std::isdigit(static_cast<unsigned char>(c)) != 0;
        })) {
      // Longer than any limit when it does not fit in 19 digits.
      if (digits.size() > 18 || std::stoll(std::string(digits)) > limit) {
        failWith(kTooLargeMessage);
      }
    }
  }

  const std::string essence = essenceOf(head.header("Content-Type").value_or(""));
  const bool generic = genericType(essence);
  std::string name = responseFileName(head.header("Content-Disposition"), address);
  const bool nameAccepted = acceptedExtension(extensionOf(name));
  const std::optional<std::string_view> implied = extensionForType(essence);
  // A type with a known extension is enough. Otherwise the type must be generic and the name's
  // extension accepted, as for application/octet-stream with "x.gif". So below, a name without an
  // accepted extension always has an implied one to dereference.
  if (!implied && !(generic && nameAccepted)) failWith(kUnsupportedMessage);
  if (!nameAccepted) {
    // Trailing dots are dropped before the extension is added. "clip." with video/mp4 becomes
    // "clip.mp4", and a name of only dots becomes "linked-media.mp4".
    std::size_t end = name.size();
    while (end > 0 && name[end - 1] == '.') --end;
    name.resize(end);
    if (name.empty()) name = "linked-media";
    name += "." + std::string(*implied);
  }

  Bytes body;
  try {
    while (std::optional<Bytes> chunk = response->readChunk(cancel)) {
      cancel.throwIfCancelled();
      // The check comes before appending, so the body never exceeds the limit even when no
      // Content-Length was declared.
      if (static_cast<std::int64_t>(body.size() + chunk->size()) > limit) {
        failWith(kTooLargeMessage);
      }
      body.insert(body.end(), chunk->begin(), chunk->end());
    }
  } catch (const RequestFailed&) {
    // A cancellation is checked first, in the same order as at open.
    cancel.throwIfCancelled();
    failWith(kCannotOpenMessage);  // the connection broke while reading
  }
  // A response that may have a body but delivered no bytes counts as empty.
  if (body.empty()) failWith(kEmptyMessage);
  // A generic type is reported as an empty MIME type rather than as the octet-stream essence.
  return FetchedMedia{std::move(name), generic ? std::string() : essence,
                      std::make_shared<const Bytes>(std::move(body))};
}

}  // namespace zezido::samples
