#pragma once
// The image editing service that generative edits go to. It is not part of Zezido: the user
// names its address, and the host forwards the page's requests to "/api/zezido/image-edit" of its
// own origin there, so that the page talks only to its own origin. Without an address the path
// is not served specially (it answers the start page like any unknown path), and the page's
// status check reports that editing is unavailable.
//
// Where the address comes from, first found wins:
//   1. the environment variable ZEZIDO_IMAGE_EDIT_URL (and ZEZIDO_IMAGE_EDIT_OPERATOR for the
//      operator's name shown before a billable upload);
//   2. the settings file $XDG_CONFIG_HOME/zezido/image-edit.json (~/.config/... when the
//      variable is unset): {"url": "http://127.0.0.1:8787/edit", "operator": "My Studio"}.
// Only "http://host[:port][/path]" addresses are accepted. There is no built-in address or key.
//
// Thread rules: forwardToImageEditService is thread-safe (one connection per call) and blocks;
// the bridge calls it on its worker pool.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/common/bytes.h"

namespace zezido::host {

inline constexpr std::string_view kImageEditPath = "/api/zezido/image-edit";
inline constexpr std::string_view kImageEditUrlVariable = "ZEZIDO_IMAGE_EDIT_URL";
inline constexpr std::string_view kImageEditOperatorVariable = "ZEZIDO_IMAGE_EDIT_OPERATOR";
inline constexpr std::string_view kUnreachableServiceMessage =
    "The editing server could not be reached.";
// A multipart upload holds one PNG of at most 10,000,000 bytes and a prompt.
inline constexpr std::size_t kMaxImageEditBodyBytes = 12'000'000;
// An edit may take up to 175 seconds at the service; a little more for the transfer.
inline constexpr std::chrono::seconds kImageEditTimeout{180};

struct ImageEditService {
  std::string scheme = "http";
  std::string host;        // name or address
  int port = 80;
  std::string path = "/";  // the service's own path, forwarded to as it is
  std::string operatorName;
  bool operator==(const ImageEditService&) const = default;
};

// "http://host[:port][/path]" → the service; nullopt for anything else.
std::optional<ImageEditService> parseImageEditAddress(std::string_view address);

// The configured service as described above; nullopt when none is configured (an unreadable or
// malformed settings file counts as none). `environment` answers a variable's value (the
// process environment by default).
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;
std::optional<ImageEditService> configuredImageEditService(
    const EnvironmentLookup& environment = {});

// A request of the page and the service's answer, as the bridge hands them on.
struct ForwardedRequest {
  std::string method;       // "GET" or "POST"
  std::string contentType;  // the page's (multipart boundary included); empty for GET
  Bytes body;
};
struct ForwardedAnswer {
  int status = 0;
  std::string contentType;
  Bytes body;
  // The X-Zezido-* headers of the answer, as the service sent them.
  std::vector<std::pair<std::string, std::string>> headers;
  bool timedOut = false;  // no answer came within the limit (the answer is then the 502 above)
};

// Sends the request to the service and returns its answer whatever its status. A service that
// cannot be reached (or does not answer within kImageEditTimeout) answers 502 with the JSON body
// {"error": kUnreachableServiceMessage}, which the page shows as the failure text.
// `limit` bounds the whole exchange (kImageEditTimeout unless given).
ForwardedAnswer forwardToImageEditService(const ImageEditService& service,
                                          const ForwardedRequest& request,
                                          std::chrono::milliseconds limit = kImageEditTimeout);

}  // namespace zezido::host
