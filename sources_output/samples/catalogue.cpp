/*
 * Holds the fixed sample list and loads one sample by id. loadCatalogueSample finds the sample,
 * builds its address and runs fetchMedia under a CancelSource that either the caller's token or a
 * Deadline can fire; it then rewords failures as SampleError. Deadline runs a helper thread that
 * waits on a condition variable until it is destroyed or the limit passes. OwnOriginTransport
 * answers only addresses under its origin, passing the path to its serve function and wrapping the
 * result in a ServedResponse.
 */
#include "sources_output/samples/catalogue.h"

#include <array>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "engine/common/error.h"

namespace zezido::samples {

namespace {

// The labels say what each file is; see assets/sample-credits.html for where it comes from.
constexpr std::array<Sample, 11> kCatalogue{{
    {"Video", "big-buck-bunny", "Cockatoo close-up · MP4", "big-buck-bunny.mp4", "video/mp4", ""},
    {"Video", "city-traffic", "City towers at night · MP4", "city-traffic.mp4", "video/mp4", ""},
    {"Video", "flower", "Windowsill plant · MP4", "flower.mp4", "video/mp4", ""},
    {"Animated GIF", "maximus", "Are You Not Entertained? · Tenor",
     "are-you-not-entertained-maximus.gif", "image/gif",
     "https://media.tenor.com/are-you-not-entertained-maximus.gif"},
    {"Animated GIF", "bouncing-ball", "Bouncing ball · GIF", "bouncing-ball.gif", "image/gif", ""},
    {"Animated GIF", "rotating-earth", "Cockatoo · GIF", "rotating-earth.gif", "image/gif", ""},
    {"Image", "city-portrait", "City portrait · JPEG", "sample-image-2.jpg", "image/jpeg", ""},
    {"Image", "transparent-badge", "Transparent city badge · PNG", "sample-image-3.png",
     "image/png", ""},
    {"Image", "grapefruit", "Cup of coffee · JPEG", "grapefruit.jpg", "image/jpeg", ""},
    {"Audio", "music", "Tabla loop · MP3", "music.mp3", "audio/mpeg", ""},
    {"Audio", "t-rex-roar", "Piano note · MP3", "t-rex-roar.mp3", "audio/mpeg", ""},
}};

// Cancels `source` when `limit` has passed, unless destroyed first.
class Deadline {
 public:
  // The thread sleeps until the destructor sets finished_ or `limit` passes. wait_for returns
  // false only on a timeout with finished_ still false, so a Deadline destroyed in time never
  // cancels.
  Deadline(CancelSource& source, std::chrono::milliseconds limit)
      : thread_([this, &source, limit] {
          std::unique_lock lock(mutex_);
          if (!wake_.wait_for(lock, limit, [this] { return finished_; })) {
            expired_ = true;
            // The mutex is released before cancel(), so whatever the cancellation triggers runs
            // without it held and expired() is not blocked behind it.
            lock.unlock();
            source.cancel();
          }
        }) {}
  // finished_ is set under the lock before notifying, so the thread sees it even if it had not
  // started waiting yet. join then returns only after the thread has left, so `source` is never
  // cancelled after this object is gone.
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  bool expired() {
    std::lock_guard lock(mutex_);
    return expired_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool finished_ = false;
  bool expired_ = false;
  std::thread thread_;  // last: starts once the state above exists
};

class ServedResponse final : public MediaResponse {
 public:
  ServedResponse(int status, std::optional<ServedFile> file) : file_(std::move(file)) {
    head_.status = status;
    if (file_) {
      head_.headers = {{"Content-Type", file_->mimeType},
                       {"Content-Length", std::to_string(file_->bytes->size())}};
    }
  }
  const ResponseHead& head() const override { return head_; }
  std::optional<Bytes> readChunk(const CancelToken& cancel) override {
    cancel.throwIfCancelled();
    // The first call returns the whole file. Every later call, and any call on a 404 without a
    // file, returns nullopt, which ends the reader's loop.
    if (!file_ || sent_) return std::nullopt;
    sent_ = true;
    return *file_->bytes;
  }

 private:
  ResponseHead head_;
  std::optional<ServedFile> file_;
  bool sent_ = false;
};

}  // namespace

std::span<const Sample> sampleCatalogue() { return kCatalogue; }

const Sample* findSample(std::string_view id) {
  for (const Sample& sample : kCatalogue) {
    if (sample.id == id) return &sample;
  }
  return nullptr;
}

std::string sampleTimeoutMessage(std::string_view label) {
  return "Loading " + std::string(label) + " took too long. Try again or choose another sample.";
}

LoadedSample loadCatalogueSample(MediaTransport& transport, std::string_view id,
                                 std::string_view origin, std::int64_t roomLeft,
                                 const CancelToken& cancel, std::chrono::milliseconds limit) {
  const Sample* sample = findSample(id);
  if (sample == nullptr) throw SampleError(std::string(kUnknownSampleMessage));
  const std::string address = sample->url.empty()
                                  ? std::string(origin) + std::string(kFixturesPath) +
                                        std::string(sample->filename)
                                  : std::string(sample->url);
  // The time limit and the caller's cancel both stop the fetch.
  CancelSource stop;
  const CancelToken::Registration forward = cancel.onCancel([&stop] { stop.cancel(); });
  // Its destructor joins the timer thread when this function returns or throws.
  Deadline deadline(stop, limit);
  try {
    FetchedMedia fetched = fetchMedia(transport, address, roomLeft, stop.token());
    return LoadedSample{std::string(sample->filename), std::string(sample->mime),
                        std::move(fetched.bytes)};
  } catch (const EngineError& error) {
    // An abort is sorted by its cause: the caller's cancel first, then the time limit. Any other
    // abort is rethrown as it came.
    if (error.isAbort()) {
      cancel.throwIfCancelled();  // the caller's own cancel passes on as it is
      if (deadline.expired()) throw SampleError(sampleTimeoutMessage(sample->label));
      throw;
    }
    // Every non-abort engine error is reworded, with the sample's label and then the fetch's own
    // message.
    throw SampleError("Could not add " + std::string(sample->label) + ". " + error.message());
  }
}

std::unique_ptr<MediaResponse> OwnOriginTransport::open(const std::string& address,
                                                        const CancelToken& cancel) {
  cancel.throwIfCancelled();
  if (address.size() <= origin_.size() || address.compare(0, origin_.size(), origin_) != 0 ||
      address[origin_.size()] != '/') {
    throw RequestFailed("refused by the page's content security policy: " + address);
  }
  std::string_view path(address);
  path.remove_prefix(origin_.size());
  // Query and fragment are cut, so ".../fixtures/a.gif?x=1" asks serve_ for "/fixtures/a.gif".
  path = path.substr(0, path.find_first_of("?#"));
  std::optional<ServedFile> file = serve_(path);
  const int status = file ? 200 : 404;
  return std::make_unique<ServedResponse>(status, std::move(file));
}

}  // namespace zezido::samples
