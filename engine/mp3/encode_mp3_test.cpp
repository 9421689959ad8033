/*
 * Tests MP3 export end to end through encodeMp3, together with the stream check it relies on.
 * Small helpers build a 16-bit WAV sine source, the item facts that describe it, MP3 settings with
 * a trim end, and the printed message of a thrown EngineError. The tests cover bitrate rounding,
 * each refusal message, cancellation before and during the work, sample-rate choice,
 * stereo-to-mono mixing, trimming, progress order, the equivalence of streamed and whole encodes,
 * and Mp3StreamCheck's duration against a full decode.
 */
#include "engine/mp3/encode_mp3.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/common/error.h"
#include "engine/mp3/lame_encode.h"
#include "engine/mp3/mp3_check.h"
#include "engine/mp3/pcm_decode.h"

namespace zezido::mp3 {
namespace {

// A 16-bit PCM WAV file of `seconds` with a sine of leftHz on channel 0 and rightHz on channel 1.
SharedBytes sineWav(int rate, int channels, double seconds, double leftHz, double rightHz) {
  // The frame count is truncated, so 1.5 s at 44100 Hz gives 66150 frames per channel.
  const auto frames = static_cast<std::uint32_t>(seconds * rate);
  // The 44-byte canonical WAV header is followed by interleaved 2-byte samples, one per channel in
  // each frame.
  Bytes out(44 + static_cast<std::size_t>(frames) * channels * 2);
  auto put = [&](std::size_t at, std::uint32_t value, int size) {
    for (int i = 0; i < size; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
  };
  std::copy_n("RIFF", 4, out.begin());
  // The RIFF size counts everything after the first 8 bytes.
  put(4, static_cast<std::uint32_t>(out.size() - 8), 4);
  std::copy_n("WAVEfmt ", 8, out.begin() + 8);
  put(16, 16, 4);
  put(20, 1, 2);
  put(22, static_cast<std::uint32_t>(channels), 2);
  put(24, static_cast<std::uint32_t>(rate), 4);
  // The byte rate is rate × channels × 2, for example 176400 for 44.1 kHz stereo.
  put(28, static_cast<std::uint32_t>(rate * channels * 2), 4);
  // The block align is the bytes per frame: 4 for stereo and 2 for mono.
  put(32, static_cast<std::uint32_t>(channels * 2), 2);
  put(34, 16, 2);
  std::copy_n("data", 4, out.begin() + 36);
  put(40, frames * channels * 2, 4);
  std::size_t at = 44;
  for (std::uint32_t i = 0; i < frames; ++i) {
    for (int k = 0; k < channels; ++k) {
      const double hz = k == 0 ? leftHz : rightHz;
      // The peak is 0.4 × 32767, about 13107, which leaves room for negating a sample without
      // overflow.
      const auto sample = static_cast<std::int16_t>(
          std::lround(0.4 * 32767 * std::sin(2 * std::numbers::pi * hz * i / rate)));
      put(at, static_cast<std::uint16_t>(sample), 2);
      at += 2;
    }
  }
  return shareBytes(std::move(out));
}

// Facts for an audio-only item whose rate and channels match the WAV built from the same
// arguments.
ItemFacts audioFacts(double seconds, int rate, int channels) {
  ItemFacts facts;
  facts.kind = ItemKind::kAudio;
  facts.durationSeconds = seconds;
  facts.audio = true;
  facts.audioRate = rate;
  facts.audioChannels = channels;
  return facts;
}

// Trims from 0 to `end`, so a test that changes start only has to set it.
ConversionSettings mp3Settings(double end) {
  ConversionSettings settings;
  settings.format = OutputFormat::kMp3;
  settings.start = 0;
  settings.end = end;
  return settings;
}

// Returns the printed message of the EngineError the call throws, for example "Error: …" or
// "AbortError: Aborted".
std::string failureOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const EngineError& error) {
    return error.printed();
  }
  // Any other exception propagates, and a call that succeeds yields a marker that no expected
  // message equals.
  return "(no failure)";
}

TEST(Mp3Bitrate, NearestWithTiesToTheLower) {
  const struct {
    double target;
    int chosen;
  } cases[] = {{144, 128}, {150, 160}, {128, 128}, {10, 32},
               {36, 32},   {500, 320}, {176, 160}, {177, 192}};
  // Ties keep the lower rate: 144 is 16 from both 128 and 160 and gives 128, 176 gives 160, while
  // 177 is 15 from 192 and gives 192; 36 is 4 from both 32 and 40 and gives 32.
  for (const auto& c : cases) EXPECT_EQ(nearestMp3BitrateKbps(c.target), c.chosen) << c.target;
}

TEST(EncodeMp3, RefusesWithTheRuleMessages) {
  const SharedBytes wav = sineWav(44100, 2, 1, 440, 660);
  ItemFacts silent = audioFacts(1, 44100, 2);
  silent.audio = false;
  // 301 s is over the 300 s source limit, and the check uses the source duration rather than the
  // trimmed range.
  ItemFacts tooLong = audioFacts(301, 44100, 2);
  ConversionSettings layered = mp3Settings(1);
  layered.layers = std::vector<nlohmann::json>{{{"type", "text"}, {"enabled", true}}};
  ConversionSettings lowRateHighBitrate = mp3Settings(1);
  lowRateHighBitrate.audioSampleRate = 22050;
  // 192000 b/s becomes 192 kb/s, which is over 160 at a rate below 32 kHz.
  lowRateHighBitrate.audioBitrate = 192000;
  ConversionSettings sixChannels = mp3Settings(1);
  sixChannels.audioChannels = 6;
  // 1.03 is past the 1 s duration plus the 0.02 s slack, so the trim is refused.
  ConversionSettings trimTooFar = mp3Settings(1.03);
  ConversionSettings shortTrimOfLongSource = mp3Settings(10);

  const struct {
    const char* name;
    ItemFacts facts;
    ConversionSettings settings;
    std::string message;
  } cases[] = {
      {"no audio", silent, mp3Settings(1), "Error: This source has no audio track."},
      {"301 s even when trimmed to 10 s", tooLong, shortTrimOfLongSource,
       "Error: MP3 export currently supports source files up to 5 minutes and 32 MB."},
      {"layers", audioFacts(1, 44100, 2), layered,
       "Error: MP3 export does not yet mix added layers. Remove the layers or choose another audio "
       "format."},
      {"trim past the end", audioFacts(1, 44100, 2), trimTooFar,
       "Error: Choose a valid audio trim range."},
      {"22.05 kHz at 192 kb/s", audioFacts(1, 44100, 2), lowRateHighBitrate,
       "Error: MP3 below 32 kHz requires a bitrate of 160 kb/s or less. Choose a lower bitrate or "
       "higher sample rate."},
      {"six channels", audioFacts(1, 44100, 2), sixChannels,
       "Error: Choose mono or stereo for MP3 output."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A default CancelToken never fires, so each case fails only by its rule.
    EXPECT_EQ(failureOf([&] { encodeMp3(c.facts, c.settings, wav, {}, CancelToken()); }),
              c.message);
  }
}

TEST(EncodeMp3, FiredSignalAbortsBeforeAnyWork) {
  CancelSource cancel;
  // Cancels before the call, so the first signal check throws before any decoding or worker start.
  cancel.cancel();
  EXPECT_EQ(failureOf([&] {
              encodeMp3(audioFacts(1, 44100, 2), mp3Settings(1), sineWav(44100, 2, 1, 440, 660), {},
                        cancel.token());
            }),
            "AbortError: Aborted");
}

TEST(EncodeMp3, SampleRateChoice) {
  const struct {
    const char* name;
    int sourceRate;
    std::optional<int> setting;
    std::optional<std::int64_t> bitrate;
    int expectedRate;
  } cases[] = {
      {"44.1 kHz kept", 44100, std::nullopt, std::nullopt, 44100},
      {"96 kHz becomes 48 kHz", 96000, std::nullopt, std::nullopt, 48000},
      {"22.05 kHz at 160 kb/s encodes", 44100, 22050, 160000, 22050},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A 1.5 s trim gives enough MP3 frames to decode and time with a 0.1 s tolerance.
    ConversionSettings settings = mp3Settings(1.5);
    settings.audioSampleRate = c.setting;
    settings.audioBitrate = c.bitrate;
    std::vector<double> progress;
    Bytes mp3 = encodeMp3(
        audioFacts(1.5, c.sourceRate, 2), settings, sineWav(c.sourceRate, 2, 1.5, 440, 660),
        [&](double p) { progress.push_back(p); }, CancelToken());
    ASSERT_FALSE(progress.empty());
    // Progress must finish at exactly 1.0.
    EXPECT_DOUBLE_EQ(progress.back(), 1.0);
    const PcmAudio decoded = decodePcm(shareBytes(std::move(mp3)), 0, CancelToken());
    EXPECT_EQ(decoded.rateHz, c.expectedRate);
    EXPECT_NEAR(decoded.durationSeconds(), 1.5, 0.1);
  }
}

TEST(EncodeMp3, StereoToMonoIsTheMeanOfBothChannels) {
  // Left and right are the same tone in opposite phase: the mean is silence, either channel alone
  // is loud.
  const int rate = 44100;
  const auto frames = static_cast<std::uint32_t>(rate);
  Bytes wav = *sineWav(rate, 2, 1, 440, 440);
  for (std::uint32_t i = 0; i < frames; ++i) {
    // The offset of frame i's right-channel sample: the 44-byte header plus 4 bytes per stereo
    // frame plus 2.
    const std::size_t right = 44 + static_cast<std::size_t>(i) * 4 + 2;
    const auto value = static_cast<std::int16_t>(wav[right] | wav[right + 1] << 8);
    // Negating makes right the exact opposite of left, so their mean is zero in every frame.
    const auto flipped = static_cast<std::uint16_t>(static_cast<std::int16_t>(-value));
    wav[right] = static_cast<std::uint8_t>(flipped);
    wav[right + 1] = static_cast<std::uint8_t>(flipped >> 8);
  }
  ConversionSettings settings = mp3Settings(1);
  settings.audioChannels = 1;
  Bytes mp3 =
      encodeMp3(audioFacts(1, rate, 2), settings, shareBytes(std::move(wav)), {}, CancelToken());
  const PcmAudio decoded = decodePcm(shareBytes(std::move(mp3)), 0, CancelToken());
  ASSERT_EQ(decoded.sourceChannels, 1);
  double peak = 0;
  for (float sample : decoded.channels[0])
    peak = std::max(peak, std::abs(static_cast<double>(sample)));
  // The mean of opposite channels is silent, so only encoder noise can remain.
  EXPECT_LT(peak, 0.02);

  // The same source kept stereo stays loud.
  ConversionSettings stereo = mp3Settings(1);
  Bytes loud =
      encodeMp3(audioFacts(1, rate, 2), stereo, sineWav(rate, 2, 1, 440, 440), {}, CancelToken());
  const PcmAudio loudDecoded = decodePcm(shareBytes(std::move(loud)), 0, CancelToken());
  double loudPeak = 0;
  for (float sample : loudDecoded.channels[0])
    loudPeak = std::max(loudPeak, std::abs(static_cast<double>(sample)));
  // Left alone keeps its 0.4 amplitude, well above 0.3.
  EXPECT_GT(loudPeak, 0.3);
}

TEST(EncodeMp3, TrimRangeSetsTheLength) {
  ConversionSettings settings = mp3Settings(2.5);
  // Trims 1 to 2.5 s out of a 3 s source, which is 1.5 s long.
  settings.start = 1;
  Bytes mp3 = encodeMp3(audioFacts(3, 48000, 2), settings, sineWav(48000, 2, 3, 440, 660), {},
                        CancelToken());
  const PcmAudio decoded = decodePcm(shareBytes(std::move(mp3)), 0, CancelToken());
  EXPECT_NEAR(decoded.durationSeconds(), 1.5, 0.1);
}

TEST(EncodeMp3, ProgressAfterEachChunkInOrder) {
  // 2.5 s at 44.1 kHz is 110,250 samples per channel: five full chunks and a short one.
  const int rate = 44100;
  const std::size_t total = 110250;
  std::vector<double> progress;
  encodeMp3(
      audioFacts(2.5, rate, 2), mp3Settings(2.5), sineWav(rate, 2, 2.5, 440, 660),
      [&](double p) { progress.push_back(p); }, CancelToken());
  std::vector<double> expected;
  // One progress value per chunk, each the fraction done after it, with the last clamped to 1.0.
  for (std::size_t start = 0; start < total; start += kChunkSamples) {
    expected.push_back(
        std::min(1.0, static_cast<double>(start + kChunkSamples) / static_cast<double>(total)));
  }
  EXPECT_EQ(progress, expected);
}

TEST(EncodeMp3, StreamedEncodingDecodesLikeOneWholeEncode) {
  // The worker gets the PCM in parts and sends the MP3 back in pieces with its Info tag last; put
  // together, the stream must play exactly like one encode of the whole signal. A 16-bit track
  // kept at its rate and channels travels as its 16-bit samples; a resampled or remixed one as
  // float.
  struct Case {
    int channels;
    std::optional<int> outRate;
    std::optional<int> outChannels;
    bool sixteenBit;
  };
  // The first two cases keep the source's rate and channels and so travel as 16-bit samples. The
  // last two resample or mix to mono and so travel as float.
  const Case cases[] = {{1, {}, {}, true},
                        {2, {}, {}, true},
                        {2, 48000, {}, false},
                        {2, {}, 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.channels) + " channels to " + std::to_string(c.outRate.value_or(0)) +
                 " Hz, " + std::to_string(c.outChannels.value_or(0)) + " channels");
    const int rate = 44100;
    const double seconds = 7.3;  // several parts, and a part that ends mid-chunk
    const SharedBytes wav = sineWav(rate, c.channels, seconds, 440, 660);
    ConversionSettings settings = mp3Settings(seconds);
    settings.audioBitrate = 128000;
    settings.audioSampleRate = c.outRate;
    settings.audioChannels = c.outChannels;
    Bytes streamed =
        encodeMp3(audioFacts(seconds, rate, c.channels), settings, wav, {}, CancelToken());

    // The reference PCM is decoded at the requested rate, or with 0 when none is set, as in the
    // 16-bit cases that keep the source rate.
    const PcmAudio source = decodePcm(wav, c.outRate.value_or(0), CancelToken());
    Bytes whole;
    if (c.sixteenBit) {
      std::vector<std::vector<std::int16_t>> samples;
      for (const auto& channel : source.channels) {
        auto& out = samples.emplace_back();
        // Rebuilds the 16-bit samples from float the same way the export rounds them, value ×
        // 32768 rounded.
        for (float value : channel) out.push_back(static_cast<std::int16_t>(std::lround(value * 32768)));
      }
      std::vector<std::span<const std::int16_t>> pcm(samples.begin(), samples.end());
      whole = encodeWithLame(source.rateHz, 128, pcm);
      // The same encoder input in the same order: the same stream, byte for byte, and the same as
      // from the float samples.
      EXPECT_TRUE(streamed == whole);
      std::vector<std::span<const float>> floats(source.channels.begin(), source.channels.end());
      // The float path must produce the same bytes, which shows that sending 16-bit samples
      // changes nothing in the encoder input.
      EXPECT_TRUE(encodeWithLame(source.rateHz, 128, floats) == whole);
    } else {
      // Remixes to mono as the mean of the two channels, the same as the export's mixing.
      std::vector<std::vector<float>> channels = source.channels;
      if (c.outChannels == 1) {
        for (std::size_t i = 0; i < channels[0].size(); ++i)
          channels[0][i] = (channels[0][i] + channels[1][i]) * 0.5f;
        channels.resize(1);
      }
      std::vector<std::span<const float>> pcm(channels.begin(), channels.end());
      whole = encodeWithLame(source.rateHz, 128, pcm);
    }

    const PcmAudio a = decodePcm(shareBytes(std::move(streamed)), 0, CancelToken());
    const PcmAudio b = decodePcm(shareBytes(std::move(whole)), 0, CancelToken());
    // The channel count is the requested one, or the source's when none is set.
    ASSERT_EQ(a.channels.size(), static_cast<std::size_t>(c.outChannels.value_or(c.channels)));
    // Equal frame counts and equal samples mean the streamed file plays exactly like one whole
    // encode.
    ASSERT_EQ(a.frames(), b.frames());
    EXPECT_NEAR(a.durationSeconds(), seconds, 0.03);
    for (std::size_t k = 0; k < a.channels.size(); ++k) {
      EXPECT_EQ(a.channels[k], b.channels[k]) << "channel " << k;
    }
  }
}

TEST(EncodeMp3, FailuresWhileStreaming) {
  // 20 s of stereo: the worker is still encoding when the first progress arrives.
  const int rate = 44100;
  const SharedBytes wav = sineWav(rate, 2, 20, 440, 660);
  struct Case {
    const char* name;
    std::string message;
  };
  const Case cases[] = {
      {"cancel", "AbortError: Aborted"},
      {"worker killed", "Error: MP3 worker failed."},
      {"time-out", "Error: MP3 encoding timed out."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    CancelSource cancel;
    Mp3Options options;
    int pid = -1;
    options.onWorkerStarted = [&](int started) { pid = started; };
    // A 1 ms limit ends the worker long before 20 s of audio can be encoded.
    if (name == "time-out") options.timeout = std::chrono::milliseconds(1);
    int progressCalls = 0;
    const auto onProgress = [&](double) {
      // Acts only on the first progress call, while the worker is still encoding.
      if (++progressCalls > 1) return;
      if (name == "cancel") cancel.cancel();
      if (name == "worker killed") ::kill(pid, SIGKILL);
    };
    EXPECT_EQ(failureOf([&] {
                encodeMp3(audioFacts(20, rate, 2), mp3Settings(20), wav, onProgress, cancel.token(),
                          options);
              }),
              c.message);
    // Whatever ended the call stopped and reaped the worker.
    ASSERT_GT(pid, 0);
    int status = 0;
    // waitpid returns -1 once the pid is no longer an unreaped child, which shows the call reaped
    // the worker.
    EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1);
  }
}

TEST(Mp3StreamCheck, CountsWhatAWholeFileDecodeCounts) {
  // The stream arrives without its first frame, which comes last as the completed Info tag.
  const struct {
    int rate;
    int channels;
    int bitrateKbps;
    double seconds;
  } cases[] = {
      {44100, 2, 192, 3.0},  // MPEG-1
      {22050, 1, 64, 2.0},   // MPEG-2
      {8000, 1, 32, 1.3},    // MPEG-2.5: the Info frame and delays are long against the 0.25 s rule
      {48000, 2, 128, 0.05},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    // A sine at amplitude 0.3 on each channel, truncated to whole samples, for example 0.05 s at
    // 48 kHz gives 2400.
    std::vector<std::vector<float>> pcm(
        static_cast<std::size_t>(c.channels),
        std::vector<float>(static_cast<std::size_t>(c.seconds * c.rate)));
    for (auto& channel : pcm) {
      for (std::size_t i = 0; i < channel.size(); ++i) {
        channel[i] = static_cast<float>(
            0.3 * std::sin(2 * std::numbers::pi * 330 * static_cast<double>(i) / c.rate));
      }
    }
    LameEncoder encoder(c.rate, c.bitrateKbps, c.channels);
    Bytes stream;
    for (std::size_t at = 0; at < pcm[0].size(); at += kChunkSamples) {
      const auto count = static_cast<int>(std::min<std::size_t>(kChunkSamples, pcm[0].size() - at));
      // For mono, pcm.back() is the same channel as pcm[0].
      const ByteView piece = encoder.encode(pcm[0].data() + at, pcm.back().data() + at, count);
      stream.insert(stream.end(), piece.begin(), piece.end());
    }
    const ByteView last = encoder.flush();
    stream.insert(stream.end(), last.begin(), last.end());
    const Bytes tag = encoder.tagFrame();
    ASSERT_FALSE(tag.empty());
    // Writes the completed tag over the stream's first tag.size() bytes, giving the whole file the
    // check is compared with.
    std::copy(tag.begin(), tag.end(), stream.begin());

    Mp3StreamCheck check;
    // The check gets the stream without its first frame, the same way the export feeds it.
    const ByteView body = ByteView(stream).subspan(tag.size());
    // Uneven pieces, split inside frames.
    for (std::size_t at = 0; at < body.size(); at += 777)
      check.add(body.subspan(at, std::min<std::size_t>(777, body.size() - at)));
    const std::optional<double> seconds = check.finish(tag);
    ASSERT_TRUE(seconds);
    const PcmAudio whole = decodePcm(shareBytes(Bytes(stream)), 0, CancelToken());
    // The check's duration must agree with a full decode, and with the input's length, to within
    // one sample.
    EXPECT_NEAR(*seconds, whole.durationSeconds(), 1.0 / c.rate);
    EXPECT_NEAR(*seconds, static_cast<double>(pcm[0].size()) / c.rate, 1.0 / c.rate);

    // Damage: a tag frame that is no Info tag, and bytes that are no MP3 at all, decode to nothing.
    Mp3StreamCheck badTag;
    badTag.add(body);
    // Uses the body's first tag.size() bytes as the tag, which are audio and not an Info tag.
    EXPECT_FALSE(badTag.finish(ByteView(stream).subspan(tag.size(), tag.size())));
    Mp3StreamCheck noise;
    // Constant filler bytes of the body's length, so the check gets as much data as the real
    // stream.
    const Bytes junk(body.size(), 0x5a);
    noise.add(junk);
    EXPECT_FALSE(noise.finish(tag));
  }
}

}  // namespace
}  // namespace zezido::mp3
