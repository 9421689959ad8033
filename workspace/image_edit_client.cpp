/*
 * Talks to the image editing service through a caller-supplied transport. checkEditingStatus sends
 * a bodiless status call with the short limit and accepts only a JSON mode of "openai" or "demo".
 * editImage takes the item's first frame, shrinks it if it is too large, encodes it as PNG and
 * posts it in the multipart body from editUploadBody. It then logs the provider's usage headers
 * and checks the PNG that comes back. Both requests hand any answer outside 200 to 299 to
 * failStatus, and cancellation is checked after the frame grab and after the transport returns.
 */
#include "workspace/image_edit_client.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>

#include "assistant/interpret.h"
#include "engine/image/render.h"
#include "engine/image/still_codecs.h"

namespace zezido::workspace {
namespace {

// The cast to unsigned char keeps bytes above 127 out of tolower's undefined range; only ASCII
// letters change.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The answer keeps header names as the service sent them, so names are compared
// case-insensitively. The first matching header wins and later duplicates are ignored.
std::optional<std::string> header(const EditServiceAnswer& answer, std::string_view name) {
  const std::string wanted = lower(name);
  for (const auto& [key, value] : answer.headers) {
    if (lower(key) == wanted) return value;
  }
  return std::nullopt;
}

bool success(int status) { return status >= 200 && status <= 299; }

// The failure rules shared by both requests for a status outside 200 to 299.
[[noreturn]] void failStatus(const EditServiceAnswer& answer) {
  // The 429 check comes before the body is read, so a rate limit is reported the same way whatever
  // the body holds.
  if (answer.status == 429) throw RateLimitFailure();
  // With exceptions off, malformed JSON gives a value that fails is_object. That answer, like one
  // with a missing or empty error string, falls through to the generic HTTP message.
  const nlohmann::json body = nlohmann::json::parse(answer.body.begin(), answer.body.end(),
                                                    nullptr, /*allow_exceptions=*/false);
  if (body.is_object()) {
    const auto error = body.find("error");
    if (error != body.end() && error->is_string() && !error->get<std::string>().empty()) {
      throw EngineError(error->get<std::string>());
    }
  }
  throw EngineError("Editing server returned HTTP " + std::to_string(answer.status) + ".");
}

// Only the last extension is cut: "a.b.png" gives "a.b", a name without a dot stays whole, and
// ".png" gives an empty base.
std::string baseName(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

bool isPng(const Bytes& body) {
  static constexpr std::uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // The body must be strictly longer than the signature, so a body holding only the signature
  // bytes is refused.
  return body.size() > sizeof kSignature &&
         std::equal(std::begin(kSignature), std::end(kSignature), body.begin());
}

}  // namespace

std::string checkEditingStatus(const EditServiceTransport& transport) {
  EditServiceCall call;
  call.limit = kStatusCheckLimit;
  const EditServiceAnswer answer = transport(call);
  // A status check that ran out of time is reported as an unreachable server, not as the edit
  // timeout.
  if (answer.timedOut) throw EngineError(std::string(kEditServerUnreachableMessage));
  if (!success(answer.status)) failStatus(answer);
  const nlohmann::json body = nlohmann::json::parse(answer.body.begin(), answer.body.end(),
                                                    nullptr, /*allow_exceptions=*/false);
  if (body.is_object()) {
    const auto mode = body.find("mode");
    if (mode != body.end() && mode->is_string() &&
        (*mode == "openai" || *mode == "demo")) {
      return mode->get<std::string>();
    }
  }
  // Any other shape is reported as unavailable: a non-object body, a missing mode, a non-string
  // mode or an unknown value.
  throw EngineError(std::string(kEditingUnavailableMessage));
}

MultipartBody editUploadBody(const Bytes& png, const std::string& prompt, const std::string& mode) {
  // The boundary never occurs in the PNG's bytes by construction of a long random-looking text;
  // the service finds parts by it.
  const std::string boundary = "----zezido-image-edit-7f3a9c41d2e86b50";
  MultipartBody out;
  out.contentType = "multipart/form-data; boundary=" + boundary;
  const auto append = [&out](std::string_view text) {
    out.body.insert(out.body.end(), text.begin(), text.end());
  };
  const auto field = [&](std::string_view name, std::string_view value) {
    append("--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + std::string(name) +
           "\"\r\n\r\n");
    append(value);
    append("\r\n");
  };
  append("--" + boundary +
         "\r\nContent-Disposition: form-data; name=\"image\"; filename=\"source.png\"\r\n"
         "Content-Type: image/png\r\n\r\n");
  out.body.insert(out.body.end(), png.begin(), png.end());
  append("\r\n");
  field("prompt", prompt);
  field("confirmed", "true");
  field("mode", mode);
  append("--" + boundary + "--\r\n");
  return out;
}

EditedImage editImage(const EditServiceTransport& transport, const ExportItem& item,
                      const std::string& prompt, const std::string& mode, const EditLog& log,
                      const EditPlace& place, const CancelToken& cancel) {
  const image::SourceItem source{item.facts, item.file, item.mimeType, nullptr, item.gifFrames};
  std::optional<int> width;
  const int longer = std::max(item.facts.width, item.facts.height);
  // Example: a 3072 × 2048 item gives scale 0.5 and a requested width of 1536. An item within the
  // limit leaves width empty and is grabbed at its own size.
  if (longer > kUploadLongestSide) {
    const double scale = static_cast<double>(kUploadLongestSide) / longer;
    // Adding 0.5 before flooring rounds halves up, and the max keeps a very thin image at least 1
    // px wide.
    width = std::max(1, static_cast<int>(std::floor(item.facts.width * scale + 0.5)));
  }
  const RgbaImage frame =
      image::grabFrame(source, 0, width, image::GifFrameTiming::kPlayback, cancel).toRgba();
  cancel.throwIfCancelled();
  const Bytes png = image::encodePng(frame);
  // The limit applies to the encoded PNG, not to the source file.
  if (png.size() > kUploadPngLimitBytes) throw EngineError(std::string(kUploadTooLargeMessage));

  log(std::string(kOnDevicePlace),
      "Submitting " + item.name + " as source.png (" + std::to_string(frame.width) + " × " +
          std::to_string(frame.height) + ", " +
          assistant::groupDigits(static_cast<double>(png.size())) + " bytes) and prompt “" +
          prompt + "”.");
  place(mode == "openai" ? std::string(kAiApiPlace) : std::string(kOnDevicePlace));

  MultipartBody upload = editUploadBody(png, prompt, mode);
  EditServiceCall call;
  call.post = true;
  call.contentType = std::move(upload.contentType);
  call.body = std::move(upload.body);
  call.limit = kImageEditLimit;
  const EditServiceAnswer answer = transport(call);
  cancel.throwIfCancelled();
  if (answer.timedOut) throw EditTimeoutFailure();

  const std::optional<std::string> provider = header(answer, "X-Zezido-Provider");
  // The usage line is written before the status is checked. A failed call that carries the
  // provider header is therefore still logged before failStatus throws.
  if (provider || (mode == "openai" && success(answer.status))) {
    std::string tokens = "Token usage unavailable";
    // Input and output counts that are missing appear as "?" next to the total.
    if (const auto total = header(answer, "X-Zezido-total-tokens")) {
      tokens = *total + " API tokens (" + header(answer, "X-Zezido-input-tokens").value_or("?") +
               " input, " + header(answer, "X-Zezido-output-tokens").value_or("?") + " output)";
    }
    std::string line = "OpenAI · " + provider.value_or("image edit") + " · " + item.name + ". " +
                       (success(answer.status) ? "Returned an edited PNG." :
                                                 "No usable image returned.") +
                       " " + tokens + ".";
    if (const auto credits = header(answer, "X-Zezido-Credits")) {
      line += " " + *credits + " Zezido credits.";
    }
    log(std::string(kAiApiPlace), std::move(line));
  }

  if (!success(answer.status)) failStatus(answer);
  // rfind at position 0 is a prefix test, so a type such as "image/png; charset=..." passes, in
  // any letter case.
  const bool pngType = lower(answer.contentType).rfind("image/png", 0) == 0;
  if (!pngType || answer.body.empty() || !isPng(answer.body)) {
    throw EngineError(std::string(kNoImageReturnedMessage));
  }
  RgbaImage returned;
  try {
    // A decode failure is reported with the same message as a missing image.
    returned = image::decodePng(answer.body);
  } catch (const EngineError&) {
    throw EngineError(std::string(kNoImageReturnedMessage));
  }
  log(std::string(kOnDevicePlace),
      "Received a " + std::to_string(returned.width) + " × " + std::to_string(returned.height) +
          " PNG preview (" + assistant::groupDigits(static_cast<double>(answer.body.size())) +
          " bytes).");
  EditedImage edited;
  edited.name = baseName(item.name) + (mode == "demo" ? "-demo.png" : "-ai-edit.png");
  edited.width = returned.width;
  edited.height = returned.height;
  // The stored bytes are a copy of the PNG as the service sent it; the decoded pixels only supply
  // the size.
  edited.bytes = shareBytes(Bytes(answer.body));
  return edited;
}

}  // namespace zezido::workspace
