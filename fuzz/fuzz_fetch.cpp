// The media fetch's response rules: status, declared and read length, content type and the file
// name taken from Content-Disposition or the address. The input is a response as the transport
// would hand it over:
//   line 1: the address; line 2: the status code; then header lines "Name: value" up to an
//   empty line; the rest is the body, cut into pieces at every 0xff byte.
// A fetched file must respect the byte limit, be non-empty, and carry a name that is safe to use
// as a file name on every platform we save to.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/common/cancel.h"
#include "fuzz/fuzz_support.h"
#include "sources_output/samples/media_fetch.h"

namespace {

using namespace zezido;

class ScriptedResponse final : public samples::MediaResponse {
 public:
  ScriptedResponse(samples::ResponseHead head, std::vector<Bytes> chunks)
      : head_(std::move(head)), chunks_(std::move(chunks)) {}
  const samples::ResponseHead& head() const override { return head_; }
  std::optional<Bytes> readChunk(const CancelToken&) override {
    if (next_ >= chunks_.size()) return std::nullopt;
    return chunks_[next_++];
  }

 private:
  samples::ResponseHead head_;
  std::vector<Bytes> chunks_;
  std::size_t next_ = 0;
};

class ScriptedTransport final : public samples::MediaTransport {
 public:
  explicit ScriptedTransport(std::unique_ptr<ScriptedResponse> response)
      : response_(std::move(response)) {}
  std::unique_ptr<samples::MediaResponse> open(const std::string&, const CancelToken&) override {
    if (!response_) throw samples::RequestFailed("opened twice");
    return std::move(response_);
  }

 private:
  std::unique_ptr<ScriptedResponse> response_;
};

std::string_view nextLine(std::string_view& text) {
  const std::size_t end = text.find('\n');
  const std::string_view line = text.substr(0, end);
  text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  return line;
}

bool unsafeInName(unsigned char c) { return c < 0x20 || c == 0x7f || c == '/' || c == '\\'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string address(nextLine(text));
  samples::ResponseHead head;
  const std::string_view statusLine = nextLine(text);
  head.status = 0;
  for (char c : statusLine.substr(0, 4)) {
    if (c >= '0' && c <= '9') head.status = head.status * 10 + (c - '0');
  }
  head.hasBody = statusLine.find('!') == std::string_view::npos;
  while (!text.empty()) {
    const std::string_view line = nextLine(text);
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    head.headers.emplace_back(std::string(line.substr(0, colon)),
                              std::string(line.substr(colon + 1)));
  }
  std::vector<Bytes> chunks;
  Bytes piece;
  for (char c : text) {
    if (static_cast<unsigned char>(c) == 0xff) {
      chunks.push_back(std::move(piece));
      piece.clear();
    } else {
      piece.push_back(static_cast<std::uint8_t>(c));
    }
  }
  if (!piece.empty()) chunks.push_back(std::move(piece));
  // A small room left makes the byte limit reachable.
  const std::int64_t roomLeft = address.size() % 3 == 0 ? 64 : samples::kFetchLimitBytes;

  ScriptedTransport transport(std::make_unique<ScriptedResponse>(std::move(head), std::move(chunks)));
  CancelSource cancel;
  fuzz::expectOnlyEngineErrors("fetchMedia", [&] {
    const samples::FetchedMedia media =
        samples::fetchMedia(transport, address, roomLeft, cancel.token());
    if (!media.bytes || media.bytes->empty()) fuzz::finding("fetchMedia", "an empty file");
    if (static_cast<std::int64_t>(media.bytes->size()) > roomLeft) {
      fuzz::finding("fetchMedia", "a file over the byte limit");
    }
    const std::string& name = media.name;
    if (name.empty() || name == "." || name == "..") fuzz::finding("fetchMedia", "no usable name");
    if (std::any_of(name.begin(), name.end(),
                    [](char c) { return unsafeInName(static_cast<unsigned char>(c)); })) {
      fuzz::finding("fetchMedia", "a name with a separator or control character: " + name);
    }
    if (!samples::acceptedExtension(samples::extensionOf(name))) {
      fuzz::finding("fetchMedia", "a name without an accepted extension: " + name);
    }
    if (name.size() > 4 * 220) fuzz::finding("fetchMedia", "a name longer than the limit");
  });
  // The name rules on their own: whatever the header says, the name is safe.
  const std::string name =
      samples::responseFileName(std::string(reinterpret_cast<const char*>(data), size), address);
  if (std::any_of(name.begin(), name.end(),
                  [](char c) { return unsafeInName(static_cast<unsigned char>(c)); })) {
    fuzz::finding("responseFileName", "a name with a separator or control character");
  }
  return 0;
}
