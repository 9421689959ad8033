#pragma once
// MP3 export: checks the request, decodes and renders the source's audio as PCM, encodes it with
// LAME in a worker process and checks the result independently. No partial MP3 is ever returned.
//
// The work is streamed: the worker starts as soon as the checks pass, the PCM goes to it in parts
// as it is decoded and rendered, and the MP3 comes back in pieces (with the progress), which are
// test-decoded as they arrive. So decoding, encoding and checking run at the same time on
// different cores, and no full copy of the PCM is ever held.
//
// Thread rules: runs on the calling thread (a job thread); keeps no state between calls; the
// cancel token may fire from any thread and stops the worker at once.

#include <chrono>
#include <functional>
#include <span>
#include <string_view>

#include "engine/common/bytes.h"
#include "engine/common/cancel.h"
#include "engine/settings/settings.h"
#include "engine/worker/worker.h"

namespace zezido::mp3 {

inline constexpr std::string_view kMp3WorkerKind = "mp3";
inline constexpr std::string_view kMp3MimeType = "audio/mpeg";
inline constexpr int kMp3BitratesKbps[] = {32,  40,  48,  64,  80,  96, 112,
                                           128, 160, 192, 224, 256, 320};
inline constexpr int kMp3SampleRatesHz[] = {8000,  11025, 12000, 16000, 22050,
                                            24000, 32000, 44100, 48000};

// The MP3 bitrate nearest to targetKbps; the lower one on a tie.
int nearestMp3BitrateKbps(double targetKbps);

struct Mp3Options {
  // The worker's time limit; tests shorten it.
  std::chrono::milliseconds timeout{90'000};
  // Called with the worker's pid once it started (observation only: tests kill it through this).
  std::function<void(int pid)> onWorkerStarted;
};

// Encodes [start, end) of the source's audio as constant-bitrate MP3. `source` is the item's
// file, or a WAV mix when layers were rendered first. Fails with the exact messages of the MP3
// rules; AbortError "Aborted" when `signal` fires.
Bytes encodeMp3(const ItemFacts& item, const ConversionSettings& settings,
                const SharedBytes& source, const std::function<void(double)>& onProgress,
                const CancelToken& signal, const Mp3Options& options = {});

// The worker side (runs in the child), a streamed request. The first part's header is
// {"rate", "bitrate", "frames"} (frames: samples per channel in the whole request), with
// "samples": "s16" when the parts hold 16-bit samples instead of float; every part holds one
// buffer per channel, of any length. Each chunk of kChunkSamples is encoded as
// soon as it is complete and answered with a progress frame carrying the MP3 bytes it produced.
// The stream's first frame (LAME's Info tag) is held back; the reply's two buffers are the
// stream's last bytes and then its completed first frame, which goes in front of everything.
worker::Message serveMp3(worker::RequestStream& request, worker::ReplyChannel& channel);

}  // namespace zezido::mp3
