#include "engine/mp3/encode_mp3.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "engine/common/error.h"
#include "engine/mp3/lame_encode.h"
#include "engine/mp3/mp3_check.h"
#include "engine/mp3/pcm_decode.h"

namespace zezido::mp3 {
namespace {

constexpr double kMaxSourceSeconds = 300;
constexpr std::size_t kMaxSourceBytes = 33'554'432;
constexpr double kMaxPcmSamples = 28'800'000;
constexpr double kTrimSlackSeconds = 0.02;
constexpr double kDurationToleranceSeconds = 0.25;

bool isMp3Rate(int rateHz) {
  return std::find(std::begin(kMp3SampleRatesHz), std::end(kMp3SampleRatesHz), rateHz) !=
         std::end(kMp3SampleRatesHz);
}

bool anyEnabledLayer(const ConversionSettings& settings) {
  if (!settings.layers) return false;
  return std::any_of(settings.layers->begin(), settings.layers->end(), [](const auto& layer) {
    const auto enabled = layer.find("enabled");
    return enabled == layer.end() || !enabled->is_boolean() || enabled->template get<bool>();
  });
}

// Samples per channel in one part of the streamed request: eight encoder chunks (1.2 MB of stereo
// float), small enough to keep the decoder just ahead of the encoder.
constexpr std::size_t kChunkFrames = kChunkSamples;
constexpr std::size_t kPartFrames = 8 * kChunkFrames;

// Writes `count` frames of `block` from `offset` into `part` at `at`, as `channels` channels: a
// stereo block mixed to mono is the mean, a mono block made stereo is duplicated.
void mixInto(std::vector<std::vector<float>>& part, std::size_t at,
             const std::vector<std::vector<float>>& block, std::size_t offset, std::size_t count) {
  const float* left = block[0].data() + offset;
  const float* right = block.size() == 2 ? block[1].data() + offset : left;
  if (part.size() == 1 && block.size() == 2) {
    float* out = part[0].data() + at;
    for (std::size_t i = 0; i < count; ++i) out[i] = (left[i] + right[i]) * 0.5f;
    return;
  }
  std::copy_n(left, count, part[0].data() + at);
  if (part.size() == 2) std::copy_n(right, count, part[1].data() + at);
}

// Float samples of a 16-bit track (sample / 32768) back to the 16-bit samples, rounded and
// clamped.
void toSixteenBit(const float* in, std::size_t count, std::int16_t* out) {
  for (std::size_t i = 0; i < count; ++i) {
    const float scaled = std::nearbyint(in[i] * 32768.0f);
    out[i] = static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
  }
}

}  // namespace

int nearestMp3BitrateKbps(double targetKbps) {
  int best = kMp3BitratesKbps[0];
  for (int candidate : kMp3BitratesKbps) {
    // Strictly nearer only: on a tie the lower (earlier) bitrate stays.
    if (std::abs(candidate - targetKbps) < std::abs(best - targetKbps)) best = candidate;
  }
  return best;
}

Bytes encodeMp3(const ItemFacts& item, const ConversionSettings& settings,
                const SharedBytes& source, const std::function<void(double)>& onProgress,
                const CancelToken& signal, const Mp3Options& options) {
  const auto checkSignal = [&] { signal.throwIfCancelled(kAbortedMessage); };
  checkSignal();

  if (!item.audio) fail("This source has no audio track.");
  if (item.durationSeconds > kMaxSourceSeconds || !source || source->size() > kMaxSourceBytes) {
    fail("MP3 export currently supports source files up to 5 minutes and 32 MB.");
  }
  if (anyEnabledLayer(settings)) {
    fail(
        "MP3 export does not yet mix added layers. Remove the layers or choose another audio "
        "format.");
  }
  const double start = settings.start.value_or(0);
  const double end = settings.end.value_or(item.durationSeconds);
  if (!std::isfinite(start) || !std::isfinite(end) || start < 0 || start >= end ||
      end > item.durationSeconds + kTrimSlackSeconds) {
    fail("Choose a valid audio trim range.");
  }
  checkSignal();

  // The output rate: the setting, else the source's own rate when MP3 has it, else 48 kHz.
  const auto rateFor = [&](int decodedRate) {
    if (settings.audioSampleRate) return *settings.audioSampleRate;
    const int sourceRate = item.audioRate.value_or(decodedRate);
    return isMp3Rate(sourceRate) ? sourceRate : 48000;
  };
  // Decoding starts here and runs while the worker encodes; the rules below need only what the
  // first decoded frame tells (rate and channels).
  PcmDecoder decoder(source, signal);
  const int decodedRate = decoder.decodedRateHz();
  checkSignal();
  const int rate = rateFor(decodedRate);
  const int channels = settings.audioChannels.value_or(decoder.sourceChannels());
  const int bitrate =
      nearestMp3BitrateKbps(static_cast<double>(audioBitrateFor(item, settings)) / 1000);
  const double span = end - start;
  const double frames = std::ceil(span * rate);
  const char* refusal = nullptr;
  if (!isMp3Rate(rate)) {
    refusal = "Choose a sample rate that MP3 supports.";
  } else if (channels != 1 && channels != 2) {
    refusal = "Choose mono or stereo for MP3 output.";
  } else if (rate < 32000 && bitrate > 160) {
    refusal =
        "MP3 below 32 kHz requires a bitrate of 160 kb/s or less. Choose a lower bitrate or higher "
        "sample rate.";
  } else if (frames * channels > kMaxPcmSamples) {
    refusal = "MP3 PCM memory limit exceeded.";
  }
  if (refusal) {
    // The whole source is decoded before these rules apply: a source that fails to decode fails
    // with the decoder's message first.
    decoder.start(0);
    while (decoder.next()) {
    }
    checkSignal();
    fail(refusal);
  }
  decoder.start(rate);
  checkSignal();
  // A 16-bit track kept at its rate and channels goes to the worker as its 16-bit samples: the
  // same encoder input (sample / 32768), in half the bytes of float.
  const bool sixteenBit = decoder.sixteenBit() && rate == decodedRate &&
                          channels == decoder.sourceChannels();

  const auto totalFrames = static_cast<std::size_t>(frames);
  const auto firstFrame = static_cast<std::size_t>(std::llround(start * rate));
  const char* checkFailed = "Encoded MP3 did not pass independent duration/decode checks.";

  // The MP3 comes back in pieces with the progress; each is test-decoded as it arrives.
  Bytes body;
  body.reserve(static_cast<std::size_t>(span * bitrate * 125) + 65536);
  Mp3StreamCheck check;
  worker::CallOptions call;
  call.timeout = options.timeout;
  call.timeoutMessage = "MP3 encoding timed out.";
  call.failureMessage = "MP3 worker failed.";
  call.onProgress = onProgress;
  call.onStarted = options.onWorkerStarted;
  call.onPieces = [&](std::vector<Bytes> pieces) {
    for (const Bytes& piece : pieces) {
      body.insert(body.end(), piece.begin(), piece.end());
      check.add(piece);
    }
  };
  // A constant-bitrate stream is about bitrate × span; allow generous room for any one frame.
  call.maxReplyBytes = static_cast<std::size_t>(span * bitrate * 125 * 2) + (1 << 20);
  worker::StreamingCall worker(kMp3WorkerKind, signal, std::move(call));

  // Render [start, start + span) at `rate` as `channels` channels straight into the part that is
  // sent next (silence past the end of the decoded audio).
  const std::size_t partCapacity = std::min(kPartFrames, totalFrames);
  std::vector<std::vector<float>> part(static_cast<std::size_t>(channels),
                                       std::vector<float>(partCapacity));
  std::vector<std::vector<std::int16_t>> narrow(sixteenBit ? part.size() : 0,
                                                 std::vector<std::int16_t>(partCapacity));
  std::size_t filled = 0;
  std::size_t rendered = 0;
  bool firstPart = true;
  const auto placed = [&](std::size_t count) {
    filled += count;
    rendered += count;
    if (filled < partCapacity && rendered < totalFrames) return;
    worker::Request request;
    if (firstPart) {
      nlohmann::json header{{"rate", rate}, {"bitrate", bitrate}, {"frames", totalFrames}};
      if (sixteenBit) header["samples"] = "s16";
      request.header = header.dump();
    }
    for (std::size_t k = 0; k < part.size(); ++k) {
      if (sixteenBit) {
        toSixteenBit(part[k].data(), filled, narrow[k].data());
        request.buffers.emplace_back(reinterpret_cast<const std::uint8_t*>(narrow[k].data()),
                                     filled * sizeof(std::int16_t));
      } else {
        request.buffers.emplace_back(reinterpret_cast<const std::uint8_t*>(part[k].data()),
                                     filled * sizeof(float));
      }
    }
    worker.send(request);
    firstPart = false;
    filled = 0;
  };
  std::size_t position = 0;  // decoded frames seen so far
  while (rendered < totalFrames) {
    const auto* block = decoder.next();
    if (!block) break;
    const std::size_t blockFrames = (*block)[0].size();
    std::size_t offset = position < firstFrame ? std::min(blockFrames, firstFrame - position) : 0;
    position += blockFrames;
    while (offset < blockFrames && rendered < totalFrames) {
      const std::size_t count =
          std::min({blockFrames - offset, partCapacity - filled, totalFrames - rendered});
      mixInto(part, filled, *block, offset, count);
      offset += count;
      placed(count);
    }
  }
  while (rendered < totalFrames) {
    const std::size_t count = std::min(partCapacity - filled, totalFrames - rendered);
    for (auto& channel : part)
      std::fill_n(channel.begin() + static_cast<std::ptrdiff_t>(filled), count, 0.0f);
    placed(count);
  }
  std::vector<std::vector<float>>().swap(part);
  // The rest of the source is decoded too, so that a damaged source fails the same way whatever
  // range is exported.
  while (decoder.next()) {
  }

  worker::Message reply = worker.finish();
  if (reply.buffers.size() != 2) fail("MP3 worker failed.");
  body.insert(body.end(), reply.buffers[0].begin(), reply.buffers[0].end());
  check.add(reply.buffers[0]);
  const Bytes& tag = reply.buffers[1];
  checkSignal();

  // Independent check: the result must decode to the requested length.
  if (body.empty() && tag.empty()) fail(checkFailed);
  const std::optional<double> decodedSeconds = check.finish(tag);
  if (!decodedSeconds || std::abs(*decodedSeconds - span) > kDurationToleranceSeconds)
    fail(checkFailed);
  checkSignal();
  Bytes mp3;
  mp3.reserve(tag.size() + body.size());
  mp3.insert(mp3.end(), tag.begin(), tag.end());
  mp3.insert(mp3.end(), body.begin(), body.end());
  return mp3;
}

}  // namespace zezido::mp3
