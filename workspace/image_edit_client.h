#pragma once
// The client of the image editing service that generative edits go to: the status check that
// asks only whether editing is available, and the upload of one image with the prompt, with the
// answers read as the service's contract fixes them. The service is reached through a transport
// (the host forwards to the address the user configured; tests use a fake service on loopback).
//
// Thread rules: every function runs on the calling thread (a job thread) and blocks on the
// transport; no shared state. Log lines are handed to `log` as they happen.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/common/bytes.h"
#include "engine/common/cancel.h"
#include "engine/common/error.h"
#include "engine/export/export_item.h"
#include "workspace/workspace_item.h"

namespace zezido::workspace {

inline constexpr std::chrono::seconds kStatusCheckLimit{5};
inline constexpr std::chrono::seconds kImageEditLimit{175};
inline constexpr std::chrono::seconds kRateLimitPause{60};
inline constexpr int kUploadLongestSide = 1536;
inline constexpr std::size_t kUploadPngLimitBytes = 10'000'000;

inline constexpr std::string_view kRateLimitMessage =
    "The local editing server has reached its request limit.";
inline constexpr std::string_view kEditingUnavailableMessage = "Generative editing is unavailable.";
inline constexpr std::string_view kNoImageReturnedMessage =
    "The editing server did not return an image.";
inline constexpr std::string_view kUploadTooLargeMessage =
    "The image exceeds the 10 MB upload limit.";
inline constexpr std::string_view kEditTimedOutMessage =
    "The edit timed out. Check provider usage before submitting again.";

inline constexpr std::string_view kAiApiPlace = "AI API";
// A status check whose limit ran out reads as a service that cannot be reached.
inline constexpr std::string_view kEditServerUnreachableMessage =
    "The editing server could not be reached.";

// One request to the service and its answer.
struct EditServiceCall {
  bool post = false;         // false: the status request (GET, no body)
  std::string contentType;   // the multipart type with its boundary; empty for GET
  Bytes body;
  std::chrono::milliseconds limit{0};
};
struct EditServiceAnswer {
  int status = 0;
  std::string contentType;
  Bytes body;
  std::vector<std::pair<std::string, std::string>> headers;  // names as the service sent them
  bool timedOut = false;  // the limit ran out before an answer came
};
using EditServiceTransport = std::function<EditServiceAnswer(const EditServiceCall&)>;

// A 429 answer: a failure of its own kind, so that a batch can pause and retry.
class RateLimitFailure : public EngineError {
 public:
  RateLimitFailure() : EngineError(std::string(kRateLimitMessage)) {}
};
// The limit of an edit ran out.
class EditTimeoutFailure : public EngineError {
 public:
  EditTimeoutFailure() : EngineError(std::string(kEditTimedOutMessage)) {}
};

// The status check: the mode the service reports ("openai" or "demo"). Fails with the rules'
// messages (rate limit, the answer's `error`, "Editing server returned HTTP <n>.", unavailable).
std::string checkEditingStatus(const EditServiceTransport& transport);

using EditLog = std::function<void(std::string place, std::string detail)>;
// Sets the activity log's active place.
using EditPlace = std::function<void(std::string place)>;

struct EditedImage {
  std::string name;  // "<item name without extension>-demo.png" or "-ai-edit.png"
  SharedBytes bytes;
  int width = 0;
  int height = 0;
};

// Edits one image item: its frame at time 0, scaled to at most kUploadLongestSide on the longer
// side, uploaded as source.png with the prompt; answers the returned PNG.
EditedImage editImage(const EditServiceTransport& transport, const ExportItem& item,
                      const std::string& prompt, const std::string& mode, const EditLog& log,
                      const EditPlace& place, const CancelToken& cancel);

// The multipart body of an edit upload (fields image, prompt, confirmed, mode) and its boundary.
struct MultipartBody {
  std::string contentType;
  Bytes body;
};
MultipartBody editUploadBody(const Bytes& png, const std::string& prompt, const std::string& mode);

}  // namespace zezido::workspace
