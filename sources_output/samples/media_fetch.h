#pragma once
// Fetching one media file from an address under the workspace's size limit: the response rules
// (status, declared and read length, content type, file name) and their messages. The request
// itself goes through a MediaTransport: HttpTransport (http_transport.h) speaks HTTP/1.1, and the
// host answers its own origin from its asset table.
//
// Thread rules: fetchMedia keeps no state; a transport and its responses are used by one thread at
// a time. Cancellation: the token is checked between chunks and passed to the transport, which
// stops a request in progress; a cancelled fetch throws EngineError{AbortError}.

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/common/bytes.h"
#include "engine/common/cancel.h"

namespace zezido::samples {

// The most a fetched file may hold (the workspace limit, 100 binary megabytes).
inline constexpr std::int64_t kFetchLimitBytes = 104'857'600;

inline constexpr std::string_view kTooLargeMessage =
    "This file would exceed the 100 MB workspace limit.";
inline constexpr std::string_view kCannotOpenMessage =
    "Could not open this link. Use a direct HTTPS file URL that allows access from other sites, or "
    "save the file and choose it in Zezido.";
inline constexpr std::string_view kPartialMessage =
    "The link only returned part of the media file. Use a direct link to the complete file.";
inline constexpr std::string_view kNoBodyMessage = "The link did not return a media file.";
inline constexpr std::string_view kUnsupportedMessage =
    "This link did not return a supported image, audio, or video file. Use a direct link to the "
    "file, not a streaming or web page link.";
inline constexpr std::string_view kEmptyMessage = "The linked file is empty.";
// "The file host returned HTTP <status>. Check the link and try again."
std::string badStatusMessage(int status);

// A request that could not be made (refused address, connection failure, redirect, broken
// response). Its text is for logs; the user sees kCannotOpenMessage.
class RequestFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ResponseHead {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  bool hasBody = true;
  // The first header of that name (any case), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
};

class MediaResponse {
 public:
  virtual ~MediaResponse() = default;
  virtual const ResponseHead& head() const = 0;
  // The next piece of the body, or nullopt at its end. Throws RequestFailed when the connection
  // breaks, EngineError{AbortError} when `cancel` fires.
  virtual std::optional<Bytes> readChunk(const CancelToken& cancel) = 0;
};

class MediaTransport {
 public:
  virtual ~MediaTransport() = default;
  // Sends the request (no credentials, no referrer, no cache, redirects refused) and answers once
  // the response head has arrived. Throws RequestFailed, or EngineError{AbortError} on cancel.
  virtual std::unique_ptr<MediaResponse> open(const std::string& address,
                                              const CancelToken& cancel) = 0;
};

struct FetchedMedia {
  std::string name;
  std::string mimeType;  // empty when the response's type was generic
  SharedBytes bytes;
};

// Fetches `address` with at most min(kFetchLimitBytes, roomLeft) bytes. Failures are EngineError
// with the messages above (kind Error), or AbortError when `cancel` fired.
FetchedMedia fetchMedia(MediaTransport& transport, const std::string& address,
                        std::int64_t roomLeft, const CancelToken& cancel);

// ---- The rules, one by one
// The type before any ';', trimmed and lower-cased.
std::string essenceOf(std::string_view contentType);
// Absent, "application/octet-stream" or "binary/octet-stream".
bool genericType(std::string_view essence);
// The extension a known content type implies ("audio/mpeg" -> "mp3"), else nullopt.
std::optional<std::string_view> extensionForType(std::string_view essence);
// One of the 24 accepted media extensions (lower case expected).
bool acceptedExtension(std::string_view extension);
// The lower-cased text after the name's last dot ("" without a dot).
std::string extensionOf(std::string_view name);
// The file name from Content-Disposition (filename* in UTF-8 form first, then filename), else the
// last segment of the address's path; then cleaned (cleanFileName).
std::string responseFileName(const std::optional<std::string>& disposition,
                             std::string_view address);
// Control and bidirectional formatting characters removed with any slashes, backslashes and white
// space right before them; remaining slashes and backslashes become "-"; trimmed; at most 200
// characters.
std::string cleanFileName(std::string_view name);
// "%41" -> "A"; nullopt when an escape is malformed or the result is not UTF-8.
std::optional<std::string> percentDecoded(std::string_view text);

}  // namespace zezido::samples
