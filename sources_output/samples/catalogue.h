#pragma once
// The sample catalogue (the files that ship in the application's sample folder, served at
// "/fixtures/<filename>" on the page's own origin, plus one external address) and the loader of a
// catalogue sample with its time limit.
//
// Thread rules: the catalogue is constant data; loadCatalogueSample blocks the calling thread (a
// bridge worker, never the workspace strand) for at most the time limit.

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sources_output/samples/media_fetch.h"

namespace zezido::samples {

struct Sample {
  std::string_view group;  // "Video", "Animated GIF", "Image", "Audio"
  std::string_view id;
  std::string_view label;
  std::string_view filename;
  std::string_view mime;
  std::string_view url;  // empty: "/fixtures/" + filename on the page's own origin
};

// In catalogue order, grouped.
std::span<const Sample> sampleCatalogue();
const Sample* findSample(std::string_view id);

inline constexpr std::string_view kFixturesPath = "/fixtures/";
inline constexpr std::string_view kUnknownSampleMessage = "Choose a sample file from the list.";
inline constexpr auto kSampleTimeLimit = std::chrono::seconds(20);

// "Loading <label> took too long. Try again or choose another sample."
std::string sampleTimeoutMessage(std::string_view label);

// A sample failure: its text is the whole message, shown without any kind prefix.
class SampleError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct LoadedSample {
  std::string name;  // the sample's filename
  std::string mimeType;
  SharedBytes bytes;
};

// Loads sample `id` from `origin` ("http://127.0.0.1:1234") with the fetch routine, at most
// `roomLeft` bytes, within `limit`. Throws SampleError with "Choose a sample file from the list.",
// the time-limit message or "Could not add <label>. <fetch message>"; a cancelled `cancel` passes
// on as EngineError{AbortError}.
LoadedSample loadCatalogueSample(MediaTransport& transport, std::string_view id,
                                 std::string_view origin, std::int64_t roomLeft,
                                 const CancelToken& cancel,
                                 std::chrono::milliseconds limit = kSampleTimeLimit);

// A transport for the page's own origin, answered in process (the bridge serves the same bytes):
// `origin` + path goes to `serve`, which answers the bytes and type of that path, or nullopt (404).
// Any other address is refused as the page's content policy refuses it: fetches reach only the
// page's own origin.
struct ServedFile {
  SharedBytes bytes;
  std::string mimeType;
};
class OwnOriginTransport final : public MediaTransport {
 public:
  OwnOriginTransport(std::string origin,
                     std::function<std::optional<ServedFile>(std::string_view path)> serve)
      : origin_(std::move(origin)), serve_(std::move(serve)) {}
  std::unique_ptr<MediaResponse> open(const std::string& address,
                                      const CancelToken& cancel) override;

 private:
  std::string origin_;
  std::function<std::optional<ServedFile>(std::string_view path)> serve_;
};

}  // namespace zezido::samples
