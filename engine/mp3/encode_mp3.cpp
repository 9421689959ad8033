#include "engine/mp3/encode_mp3.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "engine/common/error.h"
#include "engine/mp3/lame_encode.h"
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

// Cuts [firstFrame, firstFrame + frames) out of the decoded audio (silence past its end) and
// mixes it to `channels`: stereo to mono is the mean, mono to stereo duplicates.
std::vector<std::vector<float>> renderChannels(PcmAudio& audio, std::size_t firstFrame,
                                               std::size_t frames, int channels) {
  std::vector<std::vector<float>> source;
  for (auto& channel : audio.channels) {
    std::vector<float> cut(frames, 0.0f);
    if (firstFrame < channel.size()) {
      const std::size_t count = std::min(frames, channel.size() - firstFrame);
      std::copy_n(channel.begin() + static_cast<std::ptrdiff_t>(firstFrame), count, cut.begin());
    }
    std::vector<float>().swap(channel);  // release the decoded track as we go
    source.push_back(std::move(cut));
  }
  if (source.empty()) source.emplace_back(frames, 0.0f);
  if (channels == 1 && source.size() == 2) {
    for (std::size_t i = 0; i < frames; ++i) source[0][i] = (source[0][i] + source[1][i]) * 0.5f;
    source.pop_back();
  } else if (channels == 2 && source.size() == 1) {
    source.push_back(source[0]);
  }
  return source;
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

Bytes encodeMp3(const ItemFacts& item, const ConversionSettings& settings, const SharedBytes& source,
                const std::function<void(double)>& onProgress, const CancelToken& signal,
                const Mp3Options& options) {
  const auto checkSignal = [&] { signal.throwIfCancelled(kAbortedMessage); };
  checkSignal();

  if (!item.audio) fail("This source has no audio track.");
  if (item.durationSeconds > kMaxSourceSeconds || !source || source->size() > kMaxSourceBytes) {
    fail("MP3 export currently supports source files up to 5 minutes and 32 MB.");
  }
  if (anyEnabledLayer(settings)) {
    fail("MP3 export does not yet mix added layers. Remove the layers or choose another audio format.");
  }
  const double start = settings.start.value_or(0);
  const double end = settings.end.value_or(item.durationSeconds);
  if (!std::isfinite(start) || !std::isfinite(end) || start < 0 || start >= end ||
      end > item.durationSeconds + kTrimSlackSeconds) {
    fail("Choose a valid audio trim range.");
  }
  checkSignal();

  // The output rate: the setting, else the source's own rate when MP3 has it, else 48 kHz. When
  // the probe knows the source rate, the audio is decoded straight at the output rate.
  const auto rateFor = [&](int decodedRate) {
    if (settings.audioSampleRate) return *settings.audioSampleRate;
    const int sourceRate = item.audioRate.value_or(decodedRate);
    return isMp3Rate(sourceRate) ? sourceRate : 48000;
  };
  const bool rateKnown = settings.audioSampleRate || item.audioRate;
  PcmAudio audio = decodePcm(source, rateKnown ? rateFor(0) : 0, signal);
  checkSignal();
  const int rate = rateFor(audio.rateHz);
  if (!isMp3Rate(rate)) fail("Choose a sample rate that MP3 supports.");

  const int channels = settings.audioChannels.value_or(audio.sourceChannels);
  if (channels != 1 && channels != 2) fail("Choose mono or stereo for MP3 output.");

  const int bitrate = nearestMp3BitrateKbps(static_cast<double>(audioBitrateFor(item, settings)) / 1000);
  if (rate < 32000 && bitrate > 160) {
    fail("MP3 below 32 kHz requires a bitrate of 160 kb/s or less. Choose a lower bitrate or higher "
         "sample rate.");
  }
  const double span = end - start;
  const double frames = std::ceil(span * rate);
  if (frames * channels > kMaxPcmSamples) fail("MP3 PCM memory limit exceeded.");

  if (audio.rateHz != rate) {
    audio = decodePcm(source, rate, signal);  // the source rate was unknown and MP3 lacks it
  }
  checkSignal();
  const auto firstFrame = static_cast<std::size_t>(std::llround(start * rate));
  std::vector<std::vector<float>> pcm =
      renderChannels(audio, firstFrame, static_cast<std::size_t>(frames), channels);
  checkSignal();

  nlohmann::json header = {{"rate", rate}, {"bitrate", bitrate}};
  worker::Request request{header.dump(), {}};
  for (const auto& channel : pcm) {
    request.buffers.emplace_back(reinterpret_cast<const std::uint8_t*>(channel.data()),
                                 channel.size() * sizeof(float));
  }
  worker::CallOptions call;
  call.timeout = options.timeout;
  call.timeoutMessage = "MP3 encoding timed out.";
  call.failureMessage = "MP3 worker failed.";
  call.onProgress = onProgress;
  // A constant-bitrate stream is about bitrate × span; allow generous room.
  call.maxReplyBytes = static_cast<std::size_t>(span * bitrate * 125 * 2) + (1 << 20);
  worker::Message reply = worker::runWorker(kMp3WorkerKind, request, signal, call);
  pcm.clear();
  if (reply.buffers.size() != 1) fail("MP3 worker failed.");
  Bytes mp3 = std::move(reply.buffers[0]);
  checkSignal();

  // Independent check: the result must decode to the requested length.
  const char* checkFailed = "Encoded MP3 did not pass independent duration/decode checks.";
  if (mp3.empty()) fail(checkFailed);
  auto shared = std::make_shared<Bytes>(std::move(mp3));
  try {
    const PcmAudio decoded = decodePcm(shared, 0, signal);
    if (decoded.frames() == 0 || std::abs(decoded.durationSeconds() - span) > kDurationToleranceSeconds) {
      fail(checkFailed);
    }
  } catch (const EngineError& error) {
    if (error.isAbort()) throw EngineError(std::string(kAbortedMessage), ErrorKind::kAbortError);
    fail(checkFailed);
  }
  checkSignal();
  return std::move(*shared);
}

worker::Message serveMp3(worker::Message request, worker::ReplyChannel& channel) {
  const auto header = nlohmann::json::parse(request.header, nullptr, /*allow_exceptions=*/false);
  if (!header.is_object() || !header.contains("rate") || !header.contains("bitrate") ||
      !header["rate"].is_number_integer() || !header["bitrate"].is_number_integer()) {
    fail("MP3 worker received a malformed request.");
  }
  std::vector<std::span<const float>> channels;
  for (const Bytes& buffer : request.buffers) {
    if (buffer.size() % sizeof(float) != 0) fail("MP3 worker received a malformed request.");
    channels.emplace_back(reinterpret_cast<const float*>(buffer.data()), buffer.size() / sizeof(float));
  }
  Bytes mp3 = encodeWithLame(header["rate"].get<int>(), header["bitrate"].get<int>(), channels,
                             [&](double fraction) { channel.progress(fraction); });
  worker::Message reply;
  reply.buffers.push_back(std::move(mp3));
  return reply;
}

}  // namespace zezido::mp3
