#pragma once
// transcodeMedia: one source in memory to one "mp4", "webm", "m4a", "ogg" or "wav" output in
// memory. Decodes the primary video and audio tracks over the trim range, scales, fits and turns
// the pictures, resamples and remixes the audio, re-encodes everything (packets are never copied)
// and checks the output independently (probe, decode check, requested sizes and duration) before
// handing it back. A failed or cancelled conversion returns nothing.
//
// Thread rules: transcodeMedia runs on the calling thread (the codecs add their own worker
// threads) and is re-entrant; RunningConversion::cancel may be called from any thread.

#include <functional>
#include <memory>

#include "engine/common/bytes.h"
#include "engine/common/cancel.h"
#include "engine/transcode/export_job.h"

namespace zezido {

// The conversion while it runs. cancel() makes it stop at the next packet or frame, or inside a
// blocking FFmpeg call through the interrupt callback, and fail with AbortError
// "Conversion has been canceled.".
class RunningConversion {
 public:
  RunningConversion() = default;
  RunningConversion(const RunningConversion&) = delete;
  RunningConversion& operator=(const RunningConversion&) = delete;

  void cancel() { cancel_.cancel(); }
  bool cancelled() const noexcept { return cancel_.cancelled(); }
  CancelToken token() const { return cancel_.token(); }
  // A cancel operation that stays safe to call after the conversion is gone (it shares the
  // conversion's cancel state), for cancel signals that may fire from another thread.
  std::function<void()> canceller() const {
    return [source = cancel_]() mutable { source.cancel(); };
  }

 private:
  CancelSource cancel_;
};

// Fractions from 0 to 1 of the trim range converted; called on the converting thread.
using ProgressCallback = std::function<void(double fraction)>;
// Receives the conversion once it is prepared, before the first packet is converted. The
// reference is valid until transcodeMedia returns.
using StartedCallback = std::function<void(RunningConversion& conversion)>;

struct TranscodeResult {
  SharedBytes bytes;
  std::string mimeType;
  ExportReport report;
};

// Fails (EngineError) with the job's validation message, the track and trim refusals, "Cannot
// export all requested tracks: <reasons>" (also when a kept track decodes nothing at all), the
// engine's message for an FFmpeg failure (media::ffmpegFailureMessage: "Input has an unsupported
// or unrecognizable format." for the source, "No output produced." for the output), the
// verification and output-check messages, or AbortError "Conversion has been canceled.".
// Damaged packets of the source are skipped, as players do; the sound keeps its place on the
// source's timeline (silence fills where it starts late or stops early).
TranscodeResult transcodeMedia(const SharedBytes& source, const ExportJob& job,
                               const ProgressCallback& onProgress = {},
                               const StartedCallback& onStarted = {});

}  // namespace zezido
