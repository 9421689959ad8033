/*
 * Runs transcodeMedia end to end on small clips built in memory and checks what comes back: the
 * MIME type, the report's probe of the output, its durations, the progress fractions, the exact
 * printed error messages and the pictures and sound that decode from the result. failureOf turns a
 * thrown EngineError into its printed text, so refusals compare as whole strings. decodeTrack
 * decodes one track of an output to measure when it starts and ends and how many frames it holds.
 * remuxed and withBlankVideo rewrite the packets of a generated clip to make damaged sources. Most
 * tests skip, or skip a row, when the FFmpeg build lacks an encoder their clip needs.
 */
#include "engine/transcode/transcode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "engine/common/error.h"
#include "engine/media/codec.h"
#include "engine/media/media_info.h"
#include "engine/media/memory_io.h"
#include "engine/media/testing/clip_maker.h"
#include "engine/probe/probe.h"
#include "engine/transcode/testing/picture_clip.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace zezido {
namespace {

using media::testing::AudioTrackSpec;
using media::testing::ClipSpec;
using media::testing::VideoTrackSpec;

// One second of 25 frames/s H.264 at 320 × 240 with one second of stereo AAC at 48 kHz.
ClipSpec videoWithSound() {
  return ClipSpec{.muxer = "mp4", .video = {VideoTrackSpec{}}, .audio = {AudioTrackSpec{}}};
}

// Wraps the generated clip as SharedBytes, the type that transcodeMedia, probeMedia and
// decodeTrack take.
SharedBytes clip(const ClipSpec& spec) { return shareBytes(media::testing::makeClip(spec)); }

// Returns the printed form of the EngineError that transcodeMedia throws, which carries its prefix
// ("Error: " or "AbortError: ") as the expected strings show. Other exception types are not caught
// and fail the test.
std::string failureOf(const SharedBytes& source, const ExportJob& job) {
  try {
    transcodeMedia(source, job);
  } catch (const EngineError& error) {
    return error.printed();
  }
  // An empty string stands for success, so a conversion that should have been refused shows up as
  // a mismatch against the expected message.
  return "";
}

// Counts the probed tracks of one type, so a test can demand exactly one video track or no audio
// track at all.
int countOf(const ProbeResult& probe, TrackType type) {
  return static_cast<int>(std::count_if(probe.tracks.begin(), probe.tracks.end(),
                                        [type](const TrackInfo& t) { return t.type == type; }));
}

// Returns the first track of the type, or nullptr when there is none. The pointer points into
// probe.tracks, so it is only valid while that probe lives.
const TrackInfo* trackOf(const ProbeResult& probe, TrackType type) {
  for (const auto& track : probe.tracks) {
    if (track.type == type) return &track;
  }
  return nullptr;
}

// Skips the test when the clip's encoders are not built into this FFmpeg. It expands to a bare
// if-statement, so it must be used as a whole statement with no else after it.
#define SKIP_WITHOUT(spec) \
  if (!media::testing::encodersAvailable(spec)) GTEST_SKIP() << "encoder missing"

TEST(TranscodeMedia, EveryFormatPassesItsChecks) {
  const ClipSpec spec = videoWithSound();
  SKIP_WITHOUT(spec);
  const SharedBytes source = clip(spec);
  struct Row {
    TranscodeFormat format;
    const char* videoCodec;  // nullptr: no video track expected
    const char* audioCodec;
  };
  for (const Row& row :
       {Row{TranscodeFormat::kMp4, "avc", "aac"}, Row{TranscodeFormat::kWebm, "vp9", "opus"},
        Row{TranscodeFormat::kM4a, nullptr, "aac"}, Row{TranscodeFormat::kOgg, nullptr, "opus"},
        Row{TranscodeFormat::kWav, nullptr, "pcm-s16"}}) {
    SCOPED_TRACE(std::string(transcodeFormatWord(row.format)));
    // The trim 0.2–0.8 gives an expected duration of 0.6 s. Only the width is set, so the height
    // follows the 4:3 source: 320×240 becomes 160×120.
    ExportJob job{.format = row.format, .start = 0.2, .end = 0.8, .width = 160};
    // The Opus outputs get an explicit rate. 48 kHz is one Opus accepts, unlike 44.1 kHz (see
    // ResamplesAndRemixesAudio).
    if (row.format == TranscodeFormat::kWebm || row.format == TranscodeFormat::kOgg) {
      job.audioSampleRate = 48000;
    }
    std::vector<double> progress;
    const TranscodeResult result =
        transcodeMedia(source, job, [&](double fraction) { progress.push_back(fraction); });
    EXPECT_EQ(result.mimeType, transcodeMimeType(row.format));
    const ProbeResult& probe = result.report.output;
    // The expected duration is exactly end − start, while the probed duration of the encoded
    // output is allowed 0.15 s either way.
    EXPECT_NEAR(result.report.expectedDuration, 0.6, 1e-9);
    EXPECT_NEAR(result.report.sourceDuration, 1.0, 0.05);
    EXPECT_NEAR(probe.duration, 0.6, 0.15);
    // The report's byte count must match the buffer that is handed back.
    EXPECT_EQ(result.report.bytes, static_cast<std::int64_t>(result.bytes->size()));
    const TrackInfo* video = trackOf(probe, TrackType::kVideo);
    if (row.videoCodec) {
      ASSERT_NE(video, nullptr);
      EXPECT_EQ(video->codec, row.videoCodec);
      EXPECT_EQ(video->width, 160);
      EXPECT_EQ(video->height, 120);
      EXPECT_TRUE(result.report.decoded.videoDecoded);
    } else {
      EXPECT_EQ(video, nullptr);
    }
    const TrackInfo* audio = trackOf(probe, TrackType::kAudio);
    ASSERT_NE(audio, nullptr);
    EXPECT_EQ(audio->codec, row.audioCodec);
    EXPECT_TRUE(result.report.decoded.audioDecoded);
    // Progress must be reported, never go backwards, start at or above 0 and end at exactly 1.0.
    ASSERT_FALSE(progress.empty());
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_GE(progress.front(), 0.0);
    EXPECT_EQ(progress.back(), 1.0);
  }
}

// Finds the first occurrence of the four-letter box names "moov" (the index) and "mdat" (the media
// data) in the raw output. The index must come first, so a reader can start without reaching the
// end of the file.
TEST(TranscodeMedia, Mp4PutsItsIndexFirst) {
  const ClipSpec spec = videoWithSound();
  SKIP_WITHOUT(spec);
  const TranscodeResult result = transcodeMedia(clip(spec), ExportJob{});
  const std::string_view text(reinterpret_cast<const char*>(result.bytes->data()),
                              result.bytes->size());
  const auto moov = text.find("moov");
  const auto mdat = text.find("mdat");
  ASSERT_NE(moov, std::string_view::npos);
  ASSERT_NE(mdat, std::string_view::npos);
  EXPECT_LT(moov, mdat);
}

TEST(TranscodeMedia, TrimRangeAgainstTheSourceDuration) {
  const ClipSpec spec = videoWithSound();
  SKIP_WITHOUT(spec);
  const SharedBytes source = clip(spec);
  const ProbeResult probe = probeMedia(source);
  const double duration = probe.duration;

  // Up to 0.05 s past the end is accepted; the expected duration stops at the source end.
  const TranscodeResult result = transcodeMedia(
      source, ExportJob{.format = TranscodeFormat::kWav, .start = 0.5, .end = duration + 0.04});
  // 0.04 s past the end is inside the 0.05 s tolerance. The range is clipped to the source end, so
  // the expected duration is duration − 0.5.
  EXPECT_DOUBLE_EQ(result.report.expectedDuration, duration - 0.5);

  const std::string refused = "Error: Trim range exceeds source duration.";
  // 0.06 s past the end is beyond the tolerance and is refused.
  EXPECT_EQ(failureOf(source, ExportJob{.format = TranscodeFormat::kWav, .end = duration + 0.06}),
            refused);
  // A start equal to the duration leaves an empty range, and it is refused with the same message.
  EXPECT_EQ(failureOf(source, ExportJob{.format = TranscodeFormat::kWav, .start = duration}),
            refused);
}

TEST(TranscodeMedia, RefusesMissingAndExtraTracks) {
  const ClipSpec silentVideo{.muxer = "mp4", .video = {VideoTrackSpec{}}};
  const ClipSpec soundOnly{.muxer = "ogg", .audio = {AudioTrackSpec{.encoder = "libopus"}}};
  const ClipSpec twoAudio{.muxer = "matroska",
                          .video = {VideoTrackSpec{}},
                          .audio = {AudioTrackSpec{}, AudioTrackSpec{.frequencyHz = 880}}};
  const ClipSpec twoVideo{.muxer = "matroska", .video = {VideoTrackSpec{}, VideoTrackSpec{}}};
  struct Row {
    const char* name;
    ClipSpec spec;
    TranscodeFormat format;
    const char* message;
  };
  // The message uses a typographic apostrophe (U+2019), so only that exact character matches.
  const std::string multiple =
      "Error: Multiple video or audio tracks are outside this prototype\u2019s scope.";
  for (const Row& row :
       {Row{"m4a from a silent video", silentVideo, TranscodeFormat::kM4a,
            "Error: Audio export requires an audio track."},
        Row{"mp4 from sound only", soundOnly, TranscodeFormat::kMp4,
            "Error: Video export requires a video track."},
        Row{"two audio tracks", twoAudio, TranscodeFormat::kMp4, multiple.c_str()},
        Row{"two audio tracks, audio only", twoAudio, TranscodeFormat::kWav, multiple.c_str()},
        Row{"two video tracks", twoVideo, TranscodeFormat::kWebm, multiple.c_str()}}) {
    // Unlike SKIP_WITHOUT, a row whose encoders are missing is silently passed over while the
    // other rows still run.
    if (!media::testing::encodersAvailable(row.spec)) continue;
    EXPECT_EQ(failureOf(clip(row.spec), ExportJob{.format = row.format}), row.message) << row.name;
  }
  // Plain text is not media at all, so the failure comes from opening the source and uses the
  // source-format message.
  EXPECT_EQ(failureOf(shareBytes(bytesFromString("not media at all")), ExportJob{}),
            "Error: Input has an unsupported or unrecognizable format.");
}

TEST(TranscodeMedia, MutedMp4HasOnlyVideo) {
  const ClipSpec spec = videoWithSound();
  SKIP_WITHOUT(spec);
  const TranscodeResult result =
      transcodeMedia(clip(spec), ExportJob{.format = TranscodeFormat::kMp4, .mute = true});
  // Muting removes the audio track entirely rather than writing a silent one, and the report says
  // no audio was decoded.
  EXPECT_EQ(countOf(result.report.output, TrackType::kVideo), 1);
  EXPECT_EQ(countOf(result.report.output, TrackType::kAudio), 0);
  EXPECT_TRUE(result.report.decoded.videoDecoded);
  EXPECT_FALSE(result.report.decoded.audioDecoded);
}

TEST(TranscodeMedia, ResamplesAndRemixesAudio) {
  // The source is 44.1 kHz PCM. The row that leaves rate and channels unset shows that the source
  // is stereo and that unset values keep the source's own.
  const ClipSpec spec{.muxer = "wav",
                      .audio = {AudioTrackSpec{.encoder = "pcm_s16le", .sampleRate = 44100}}};
  SKIP_WITHOUT(spec);
  const SharedBytes source = clip(spec);
  struct Row {
    TranscodeFormat format;
    std::optional<int> rate;
    std::optional<int> channels;
    int expectedRate;
    int expectedChannels;
  };
  // Each row gives the requested rate and channel count (empty means keep the source's) and what
  // the output must probe as.
  for (const Row& row : {Row{TranscodeFormat::kWav, 22050, 1, 22050, 1},
                         Row{TranscodeFormat::kWav, {}, {}, 44100, 2},
                         Row{TranscodeFormat::kM4a, 48000, 1, 48000, 1},
                         Row{TranscodeFormat::kOgg, 48000, {}, 48000, 2},
                         // Opus cannot run at 44.1 kHz: the source rate moves to 48 kHz.
                         Row{TranscodeFormat::kOgg, {}, 1, 48000, 1}}) {
    SCOPED_TRACE(std::string(transcodeFormatWord(row.format)));
    const TranscodeResult result = transcodeMedia(source, ExportJob{.format = row.format,
                                                                    .audioSampleRate = row.rate,
                                                                    .audioChannels = row.channels});
    const TrackInfo* audio = trackOf(result.report.output, TrackType::kAudio);
    ASSERT_NE(audio, nullptr);
    EXPECT_EQ(audio->sampleRate, row.expectedRate);
    EXPECT_EQ(audio->channels, row.expectedChannels);
  }
  // Opus has no 44.1 kHz mode, so asking for it cannot be honoured.
  EXPECT_EQ(failureOf(source, ExportJob{.format = TranscodeFormat::kOgg, .audioSampleRate = 44100}),
            "Error: Cannot export all requested tracks: no_encodable_target_codec");
}

// A QuickTime file whose only audio track is MPEG-H 3D audio ("mhm1"): FFmpeg reads the track
// and names its codec but has no decoder for it. Packets are filler bytes.
std::optional<Bytes> undecodableAudioClip() {
  // If this FFmpeg build can decode MPEG-H 3D audio, the track would not be undecodable, so the
  // clip is not made and the test skips.
  if (avcodec_find_decoder(AV_CODEC_ID_MPEGH_3D_AUDIO)) return std::nullopt;
  media::MemoryOutput output;
  AVFormatContext* raw = nullptr;
  // Every FFmpeg failure while building the clip returns nullopt, which also skips the test.
  if (avformat_alloc_output_context2(&raw, nullptr, "mov", nullptr) < 0) return std::nullopt;
  media::OutputFormatPtr format(raw);
  format->pb = output.io();
  // The custom-IO flag tells FFmpeg that pb belongs to the caller, so it neither opens nor closes
  // it; the written bytes collect in output.
  format->flags |= AVFMT_FLAG_CUSTOM_IO;
  AVStream* stream = avformat_new_stream(format.get(), nullptr);
  // With a 1/48000 time base, timestamps count samples. Example: 50 packets of 1024 samples each
  // cover 51200 samples, about 1.07 s.
  stream->time_base = AVRational{1, 48000};
  stream->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
  stream->codecpar->codec_id = AV_CODEC_ID_MPEGH_3D_AUDIO;
  stream->codecpar->sample_rate = 48000;
  av_channel_layout_default(&stream->codecpar->ch_layout, 2);
  if (avformat_write_header(format.get(), nullptr) < 0) return std::nullopt;
  media::PacketPtr packet = media::makePacket();
  for (int i = 0; i < 50; ++i) {
    if (av_new_packet(packet.get(), 64) < 0) return std::nullopt;
    std::memset(packet->data, 0x5a, 64);
    packet->pts = packet->dts = i * 1024;
    packet->duration = 1024;
    packet->flags |= AV_PKT_FLAG_KEY;
    packet->stream_index = 0;
    if (av_write_frame(format.get(), packet.get()) < 0) return std::nullopt;
    av_packet_unref(packet.get());
  }
  if (av_write_trailer(format.get()) < 0) return std::nullopt;
  // The muxer is released before the bytes are taken out of output.
  format.reset();
  return output.take();
}

TEST(TranscodeMedia, UndecodableTrackNamesItsReason) {
  const auto bytes = undecodableAudioClip();
  if (!bytes) GTEST_SKIP() << "no undecodable audio codec can be written here";
  const SharedBytes source = shareBytes(Bytes(*bytes));
  EXPECT_EQ(failureOf(source, ExportJob{.format = TranscodeFormat::kWav}),
            "Error: Cannot export all requested tracks: undecodable_source_codec");
}

// Red left half, blue right half.
std::uint32_t redBlue(int x, int width) { return x < width / 2 ? 0xff0000 : 0x0000ff; }

// The thresholds leave room for compression error. p points at one pixel's bytes in R, G, B order;
// red, for example, needs R above 180 and G and B below 70.
bool isRed(const std::uint8_t* p) { return p[0] > 180 && p[1] < 70 && p[2] < 70; }
bool isBlue(const std::uint8_t* p) { return p[2] > 180 && p[0] < 70 && p[1] < 70; }
bool isBlack(const std::uint8_t* p) { return p[0] < 40 && p[1] < 40 && p[2] < 40; }

TEST(TranscodeMedia, FitAndRotationPutThePictureWhereItBelongs) {
  if (!media::testing::encoderAvailable("libx264")) GTEST_SKIP() << "libx264 missing";
  const int width = 128;
  const int height = 64;
  // A 128×64 source of five frames whose left half is red and whose right half is blue.
  const SharedBytes source = shareBytes(transcode::testing::makePictureClip(
      width, height, 5, [&](int x, int) { return redBlue(x, width); }));

  struct Probe {
    int x, y;
    bool (*check)(const std::uint8_t*);
    const char* what;
  };
  struct Row {
    const char* name;
    TranscodeFormat format;
    std::optional<int> outWidth, outHeight;
    std::optional<FrameFit> fit;
    int rotate;
    int expectedWidth, expectedHeight;
    std::vector<Probe> probes;
  };
  // Worked sizes: contain in 128×128 keeps the picture at 128×64 and centres it, leaving 32-row
  // black bars above and below, so y=8 and y=120 fall in the bars. Cover in 64×64 scales the
  // picture to 128×64 and keeps the middle columns 32–95, which are still red on the left and blue
  // on the right. A 90 turn moves the left half to the top, as the probes show, and makes the
  // picture 64×128. With width 32 and a 270 turn, the 1:2 turned picture becomes 32×64. Turned
  // contain fits 64×128 into 128×128 with 32-column bars at the left and right.
  const std::vector<Row> rows = {
      {"contain letterboxes",
       TranscodeFormat::kMp4,
       128,
       128,
       FrameFit::kContain,
       0,
       128,
       128,
       {{16, 64, isRed, "red left"},
        {112, 64, isBlue, "blue right"},
        {64, 8, isBlack, "black top"},
        {64, 120, isBlack, "black bottom"}}},
      {"cover keeps the centre",
       TranscodeFormat::kMp4,
       64,
       64,
       FrameFit::kCover,
       0,
       64,
       64,
       {{8, 32, isRed, "red left"}, {56, 32, isBlue, "blue right"}}},
      {"fill stretches",
       TranscodeFormat::kWebm,
       64,
       128,
       FrameFit::kFill,
       0,
       64,
       128,
       {{8, 8, isRed, "red top-left"}, {56, 120, isBlue, "blue bottom-right"}}},
      {"quarter turn moves the left half to the top",
       TranscodeFormat::kMp4,
       {},
       {},
       std::nullopt,
       90,
       64,
       128,
       {{32, 16, isRed, "red top"}, {32, 112, isBlue, "blue bottom"}}},
      {"three quarters moves it to the bottom",
       TranscodeFormat::kMp4,
       32,
       {},
       std::nullopt,
       270,
       32,
       64,
       {{16, 56, isRed, "red bottom"}, {16, 8, isBlue, "blue top"}}},
      {"half turn swaps the sides",
       TranscodeFormat::kWebm,
       128,
       128,
       FrameFit::kContain,
       180,
       128,
       128,
       {{16, 64, isBlue, "blue left"},
        {112, 64, isRed, "red right"},
        {64, 8, isBlack, "black top"}}},
      {"turned contain pillarboxes",
       TranscodeFormat::kMp4,
       128,
       128,
       FrameFit::kContain,
       90,
       128,
       128,
       {{64, 16, isRed, "red top"},
        {64, 112, isBlue, "blue bottom"},
        {8, 64, isBlack, "black left"},
        {120, 64, isBlack, "black right"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ExportJob job{
        .format = row.format, .width = row.outWidth, .height = row.outHeight, .rotate = row.rotate};
    job.fit = row.fit;
    const TranscodeResult result = transcodeMedia(source, job);
    // Decodes the output's first picture into an RGBA image; frame.at(x, y) gives that pixel's
    // bytes.
    const RgbaImage frame = transcode::testing::firstFrame(result.bytes);
    ASSERT_EQ(frame.width, row.expectedWidth);
    ASSERT_EQ(frame.height, row.expectedHeight);
    for (const Probe& probe : row.probes) {
      const std::uint8_t* pixel = frame.at(probe.x, probe.y);
      EXPECT_TRUE(probe.check(pixel))
          << probe.what << " at " << probe.x << "," << probe.y << " is " << int(pixel[0]) << ","
          << int(pixel[1]) << "," << int(pixel[2]);
    }
  }
}

TEST(TranscodeMedia, CancelStopsTheRunningConversion) {
  ClipSpec spec = videoWithSound();
  // 100 frames at 25 fps and 4 s of sound make the conversion long enough that a cancel at 30 %
  // lands well before the end.
  spec.video[0].frameCount = 100;
  spec.audio[0].seconds = 4;
  SKIP_WITHOUT(spec);
  const SharedBytes source = clip(spec);
  for (const TranscodeFormat format : {TranscodeFormat::kMp4, TranscodeFormat::kWav}) {
    // The started callback stores the conversion. The progress callback cancels it once the
    // fraction reaches 0.3, and only after that pointer has been set.
    RunningConversion* running = nullptr;
    double lastProgress = 0;
    std::optional<TranscodeResult> result;
    try {
      result = transcodeMedia(
          source, ExportJob{.format = format},
          [&](double fraction) {
            lastProgress = fraction;
            if (fraction >= 0.3 && running) running->cancel();
          },
          [&](RunningConversion& conversion) { running = &conversion; });
      // Reaching this line means transcodeMedia returned normally, so the cancel had no effect.
      ADD_FAILURE() << "the conversion was not cancelled";
    } catch (const EngineError& error) {
      EXPECT_TRUE(error.isAbort());
      EXPECT_EQ(error.message(), "Conversion has been canceled.");
    }
    EXPECT_FALSE(result);
    // The last fraction stays under 0.9, which shows the conversion stopped soon after the cancel
    // rather than running on to the end.
    EXPECT_LT(lastProgress, 0.9);
  }
}

TEST(TranscodeMedia, CancelBeforeTheFirstPacket) {
  const ClipSpec spec = videoWithSound();
  SKIP_WITHOUT(spec);
  try {
    transcodeMedia(clip(spec), ExportJob{}, {},
                   [](RunningConversion& conversion) { conversion.cancel(); });
    ADD_FAILURE() << "the conversion was not cancelled";
  } catch (const EngineError& error) {
    EXPECT_EQ(error.printed(), "AbortError: Conversion has been canceled.");
  }
}

TEST(TranscodeMedia, FollowsTheSourceRotationAndValidatesFirst) {
  ClipSpec spec{.muxer = "mp4", .video = {VideoTrackSpec{.rotationDegrees = 90}}};
  SKIP_WITHOUT(spec);
  const SharedBytes source = clip(spec);
  const TranscodeResult result = transcodeMedia(source, ExportJob{});
  const TrackInfo* video = trackOf(result.report.output, TrackType::kVideo);
  ASSERT_NE(video, nullptr);
  // The source's 90-degree rotation is applied, so its 320×240 picture comes out as 240×320.
  EXPECT_EQ(video->width, 240);
  EXPECT_EQ(video->height, 320);
  // A broken job fails before the source is even opened.
  EXPECT_EQ(failureOf(shareBytes(Bytes{}), ExportJob{.width = 3}),
            "Error: Width must be an even integer from 2 to 7680.");
}

// What decoding one track of an output shows: when its first and last pictures or samples
// fall, how many frames it has, and when its sound first rises above silence.
struct DecodedTrack {
  // Set when the output has a stream of the requested type; when it is false, every other field
  // keeps its zero value.
  bool present = false;
  int frames = 0;
  // Time in seconds of the first decoded frame, in decode-output order.
  double firstSeconds = 0;
  // The greatest frame start plus its length, over all frames.
  double endSeconds = 0;
  // Where the first sample of magnitude above 0.05 falls; it stays empty when the sound never
  // rises above that level.
  std::optional<double> onsetSeconds;
};

// Reads sample index of the first channel as a value of about −1 to 1. Planar formats keep channel
// 0 in a plane of its own (stride 1). Packed formats interleave the channels, so the stride skips
// the others. av_get_packed_sample_fmt lets planar and packed formats share one case. Integers are
// divided by 2^15 or 2^31: an S16 value of 16384 reads as 0.5. Any other format reads as 0.
double sampleAt(const AVFrame* frame, int index) {
  const auto format = static_cast<AVSampleFormat>(frame->format);
  const int stride = av_sample_fmt_is_planar(format) ? 1 : frame->ch_layout.nb_channels;
  const std::uint8_t* data = frame->extended_data[0];
  switch (av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_S16:
      return reinterpret_cast<const std::int16_t*>(data)[index * stride] / 32768.0;
    case AV_SAMPLE_FMT_S32:
      return reinterpret_cast<const std::int32_t*>(data)[index * stride] / 2147483648.0;
    case AV_SAMPLE_FMT_FLT:
      return reinterpret_cast<const float*>(data)[index * stride];
    case AV_SAMPLE_FMT_DBL:
      return reinterpret_cast<const double*>(data)[index * stride];
    default:
      return 0;
  }
}

// Opens the output bytes, picks the primary stream of the type, feeds it every packet of that
// stream and then drains the decoder, measuring each frame as it comes out.
DecodedTrack decodeTrack(const SharedBytes& bytes, AVMediaType type) {
  DecodedTrack track;
  auto input = media::openMedia(bytes, "unreadable output");
  const int index = media::primaryStream(*input, type, nullptr);
  // An output without such a stream yields a track with present left false.
  if (index < 0) return track;
  track.present = true;
  const AVStream* stream = input->context()->streams[index];
  const double tick = av_q2d(stream->time_base);
  media::Decoder decoder(stream, "undecodable output", 1);
  media::PacketPtr packet = media::makePacket();
  media::FramePtr frame = media::makeFrame();
  // A picture lasts until the next one; the last one as long as the one before it.
  std::optional<double> last;
  double step = 0;
  const auto take = [&] {
    while (decoder.receiveFrame(frame.get()) == media::DecodeStatus::kFrame) {
      // best_effort_timestamp times the stream's time base gives seconds.
      const double at = static_cast<double>(frame->best_effort_timestamp) * tick;
      if (!last) track.firstSeconds = at;
      // The step is only updated when the time moves forward, and the first picture has length 0
      // until a second one arrives. Example at 25 fps: pictures at 0, 0.04 and 0.08 give a step of
      // 0.04 and an end of 0.12.
      if (last && at > *last) step = at - *last;
      last = at;
      // A block of sound lasts its sample count over its rate. Example: 1024 samples at 48000 Hz
      // last about 0.0213 s.
      const double length = type == AVMEDIA_TYPE_AUDIO
                                ? static_cast<double>(frame->nb_samples) / frame->sample_rate
                                : step;
      track.endSeconds = std::max(track.endSeconds, at + length);
      ++track.frames;
      // Only frames up to the first loud sample are scanned; once the onset is known, later frames
      // skip the loop.
      if (type == AVMEDIA_TYPE_AUDIO && !track.onsetSeconds) {
        for (int i = 0; i < frame->nb_samples; ++i) {
          if (std::abs(sampleAt(frame.get(), i)) > 0.05) {
            track.onsetSeconds = at + static_cast<double>(i) / frame->sample_rate;
            break;
          }
        }
      }
    }
  };
  while (media::readPacket(*input, packet.get())) {
    // Packets of the other streams are skipped.
    if (packet->stream_index != index) continue;
    decoder.sendPacket(packet.get());
    take();
  }
  // A null packet asks the decoder to flush, and the last take collects the frames it still held
  // back.
  decoder.sendPacket(nullptr);
  take();
  return track;
}

// MPEG-TS as FFmpeg writes it: timestamps start at 1.4 s, pictures are stored out of display
// order and the only key frame is the first one, so a seek into the file lands after it.
ClipSpec transportStream() {
  // 75 frames at 25 fps last 3 s. A key-frame interval of 250 is longer than the clip, so only the
  // first frame is a key frame, and two B-frames put the pictures out of display order.
  return ClipSpec{
      .muxer = "mpegts",
      .video = {VideoTrackSpec{.frameCount = 75, .keyFrameInterval = 250, .bFrames = 2}},
      .audio = {AudioTrackSpec{.seconds = 3}}};
}

TEST(TranscodeMedia, TransportStreamKeepsItsPicture) {
  const ClipSpec spec = transportStream();
  SKIP_WITHOUT(spec);
  const SharedBytes source = clip(spec);
  struct Row {
    const char* name;
    ExportJob job;
  };
  for (const Row& row :
       {Row{"mp4", ExportJob{.format = TranscodeFormat::kMp4}},
        Row{"webm", ExportJob{.format = TranscodeFormat::kWebm}},
        Row{"mp4, muted", ExportJob{.format = TranscodeFormat::kMp4, .mute = true}},
        Row{"webm, trimmed",
            ExportJob{.format = TranscodeFormat::kWebm, .start = 1, .end = 2.5}}}) {
    SCOPED_TRACE(row.name);
    TranscodeResult result;
    ASSERT_NO_THROW(result = transcodeMedia(source, row.job));
    EXPECT_TRUE(result.report.decoded.videoDecoded);
    const double expected = result.report.expectedDuration;
    // The trimmed row keeps 1–2.5 s, that is 1.5 s; the other rows keep the whole 3 s.
    EXPECT_NEAR(expected, row.job.end ? 1.5 : 3.0, 0.05);
    const DecodedTrack video = decodeTrack(result.bytes, AVMEDIA_TYPE_VIDEO);
    ASSERT_TRUE(video.present);
    // The source's timestamps start at 1.4 s, yet the output's first picture must sit at 0.
    EXPECT_NEAR(video.firstSeconds, 0, 0.05);
    EXPECT_NEAR(video.endSeconds, expected, 0.1);
    // About one picture per 1/25 s of output, within two: 75 for 3 s and 37.5 for 1.5 s.
    EXPECT_NEAR(video.frames, expected * 25, 2);
    // The sound is present exactly when the job is not muted.
    EXPECT_EQ(decodeTrack(result.bytes, AVMEDIA_TYPE_AUDIO).present, !row.job.mute);
  }
}

// Containers the converter only reads convert like the ones it writes: the picture and the
// sound of the whole second arrive in an MP4 whose checks pass, and an audio-only output takes
// the sound alone.
TEST(TranscodeMedia, ReadOnlyContainersConvert) {
  for (const auto& row : media::testing::readOnlyContainerClips()) {
    SCOPED_TRACE(row.name);
    if (!media::testing::encodersAvailable(row.spec)) continue;
    const SharedBytes source = clip(row.spec);
    TranscodeResult result;
    ASSERT_NO_THROW(result = transcodeMedia(source, ExportJob{.format = TranscodeFormat::kMp4}));
    // Whatever container the source used, the output probes as MP4.
    EXPECT_EQ(result.report.output.inputFormat, "MP4");
    EXPECT_NEAR(result.report.expectedDuration, 1.0, 0.15);
    ASSERT_NE(trackOf(result.report.output, TrackType::kVideo), nullptr);
    EXPECT_EQ(trackOf(result.report.output, TrackType::kVideo)->codec, "avc");
    ASSERT_NE(trackOf(result.report.output, TrackType::kAudio), nullptr);
    EXPECT_EQ(trackOf(result.report.output, TrackType::kAudio)->codec, "aac");
    const DecodedTrack video = decodeTrack(result.bytes, AVMEDIA_TYPE_VIDEO);
    EXPECT_NEAR(video.firstSeconds, 0, 0.05);
    // The whole second of picture arrives: about 25 frames at 25 fps.
    EXPECT_NEAR(video.frames, 25, 2);

    // The WAV output starts at 0.25 s, has no video track, and its probed length must match the
    // expected duration.
    ASSERT_NO_THROW(result = transcodeMedia(source, ExportJob{.format = TranscodeFormat::kWav,
                                                              .start = 0.25}));
    EXPECT_EQ(countOf(result.report.output, TrackType::kVideo), 0);
    EXPECT_NEAR(result.report.output.duration, result.report.expectedDuration, 0.1);
  }
}

// Sources whose tracks start late: the output keeps the source's timeline (its duration runs to
// the last sample), the first picture opens it and the sound starts where it started.
TEST(TranscodeMedia, LateStartsKeepPictureAndSoundInStep) {
  struct Row {
    const char* name;
    ClipSpec spec;
    double duration;  // of the source, as probed
    double onset;     // where the sound starts in the output
  };
  // Builds a 2 s picture (50 frames) and 1.5 s of sound, each starting at its own offset. The
  // source duration runs from 0 to the later end. Example: a picture from 0.6 s ends at 2.6 s
  // while the sound from 0 ends at 1.5 s, so the duration is 2.6.
  const auto late = [](const char* muxer, double videoStart, double audioStart, int bFrames = 0) {
    return ClipSpec{
        .muxer = muxer,
        .video = {VideoTrackSpec{.frameCount = 50, .bFrames = bFrames, .startSeconds = videoStart}},
        .audio = {AudioTrackSpec{.seconds = 1.5, .startSeconds = audioStart}}};
  };
  const std::vector<Row> rows = {
      {"mp4 starting late (an empty edit)", late("mp4", 1.5, 1.5), 3.5, 1.5},
      {"matroska with a start offset", late("matroska", 2, 2), 4, 2},
      {"mp4 whose sound starts after its picture", late("mp4", 0, 0.5), 2, 0.5},
      {"mp4 whose picture starts after its sound", late("mp4", 0.6, 0), 2.6, 0},
      {"mpeg-ts whose sound starts after its picture", late("mpegts", 0, 0.5), 2, 0.5},
      // B-frames make the first decode time negative: an edit list moves the picture back to 0.
      {"mp4 with B-frames (an edit list) whose sound starts late", late("mp4", 0, 0.3, 2), 2, 0.3},
      {"matroska with B-frames starting late", late("matroska", 1, 1, 2), 3, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (!media::testing::encodersAvailable(row.spec)) continue;
    const SharedBytes source = clip(row.spec);
    // First checks that the generated source probes as the row's duration, so a later mismatch
    // belongs to the conversion.
    EXPECT_NEAR(probeMedia(source).duration, row.duration, 0.05);
    for (const TranscodeFormat format :
         {TranscodeFormat::kMp4, TranscodeFormat::kWebm, TranscodeFormat::kWav}) {
      SCOPED_TRACE(std::string(transcodeFormatWord(format)));
      TranscodeResult result;
      ASSERT_NO_THROW(result = transcodeMedia(source, ExportJob{.format = format}));
      EXPECT_NEAR(result.report.output.duration, row.duration, 0.1);
      // A WAV output has no picture to check.
      if (format != TranscodeFormat::kWav) {
        const DecodedTrack video = decodeTrack(result.bytes, AVMEDIA_TYPE_VIDEO);
        ASSERT_TRUE(video.present);
        EXPECT_NEAR(video.firstSeconds, 0, 0.05);
        EXPECT_NEAR(video.endSeconds, row.duration, 0.1);
      }
      const DecodedTrack audio = decodeTrack(result.bytes, AVMEDIA_TYPE_AUDIO);
      ASSERT_TRUE(audio.onsetSeconds);
      // The sound starts at the same time it did in the source; before that the output holds
      // silence.
      EXPECT_NEAR(*audio.onsetSeconds, row.onset, 0.05);
      // The sound also runs to the end of the timeline. Example: in the 0.6 s row the sound stops
      // at 1.5 s but must end at 2.6 s.
      EXPECT_NEAR(audio.endSeconds, row.duration, 0.1);
    }
  }
}

// A copy of `bytes` in `muxer`, with `change` applied to every packet (in its stream's time base)
// before it is written. Empty when FFmpeg refuses something.
Bytes remuxed(const SharedBytes& bytes, const char* muxer,
              const std::function<void(AVPacket*, const AVStream*)>& change) {
  auto input = media::openMedia(bytes, "unreadable source");
  AVFormatContext* in = input->context();
  media::MemoryOutput output;
  AVFormatContext* raw = nullptr;
  if (avformat_alloc_output_context2(&raw, nullptr, muxer, nullptr) < 0) return {};
  media::OutputFormatPtr format(raw);
  format->pb = output.io();
  format->flags |= AVFMT_FLAG_CUSTOM_IO;
  // Every input stream is copied with its codec parameters and time base.
  for (unsigned i = 0; i < in->nb_streams; ++i) {
    AVStream* stream = avformat_new_stream(format.get(), nullptr);
    avcodec_parameters_copy(stream->codecpar, in->streams[i]->codecpar);
    // Codec tags depend on the container, so the tag is cleared and the target muxer chooses its
    // own.
    stream->codecpar->codec_tag = 0;
    stream->time_base = in->streams[i]->time_base;
  }
  // Writing the header may change the output streams' time bases, so packets are rescaled to those
  // time bases afterwards rather than before.
  if (avformat_write_header(format.get(), nullptr) < 0) return {};
  media::PacketPtr packet = media::makePacket();
  while (media::readPacket(*input, packet.get())) {
    const AVStream* stream = in->streams[packet->stream_index];
    // The packet is made writable before change runs, since change may edit its data or times in
    // place.
    if (av_packet_make_writable(packet.get()) < 0) return {};
    // change sees the packet while its times are still in the input stream's time base, as the
    // comment above promises.
    change(packet.get(), stream);
    av_packet_rescale_ts(packet.get(), stream->time_base,
                         format->streams[packet->stream_index]->time_base);
    // Interleaved writing keeps the packets of all streams in time order in the output.
    if (av_interleaved_write_frame(format.get(), packet.get()) < 0) return {};
  }
  if (av_write_trailer(format.get()) < 0) return {};
  format.reset();
  return output.take();
}

// Video packets that keep their sizes and times but hold only zeros: the track opens, and not
// one picture decodes.
Bytes withBlankVideo(const SharedBytes& bytes) {
  return remuxed(bytes, "mp4", [](AVPacket* packet, const AVStream* stream) {
    // Only the video packets are zeroed; the sound stays intact.
    if (stream->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) return;
    std::memset(packet->data, 0, static_cast<std::size_t>(packet->size));
  });
}

TEST(TranscodeMedia, TrackThatDecodesNothingIsReportedNotDropped) {
  const ClipSpec spec = videoWithSound();
  SKIP_WITHOUT(spec);
  const SharedBytes source = shareBytes(withBlankVideo(clip(spec)));
  ASSERT_FALSE(source->empty());
  const std::string lost = "Error: Cannot export all requested tracks: undecodable_source_codec";
  // The kept video track decodes nothing, so both video outputs fail with undecodable_source_codec
  // rather than dropping the picture.
  EXPECT_EQ(failureOf(source, ExportJob{.format = TranscodeFormat::kMp4}), lost);
  EXPECT_EQ(failureOf(source, ExportJob{.format = TranscodeFormat::kWebm}), lost);
  // With mute the audio is also dropped, and that reason is joined after the first with ", ".
  EXPECT_EQ(failureOf(source, ExportJob{.format = TranscodeFormat::kMp4, .mute = true}),
            lost + ", discarded_by_user");
  // An audio output does not need the picture.
  EXPECT_NO_THROW(transcodeMedia(source, ExportJob{.format = TranscodeFormat::kWav}));
}

// Timestamps that jump an hour ahead are damage, not an hour of silence to encode: the sound is
// not stretched over the jump, and the duration check reports the difference.
TEST(TranscodeMedia, DamagedTimestampIsNotFilledWithSilence) {
  const ClipSpec spec{.muxer = "matroska", .audio = {AudioTrackSpec{.seconds = 2}}};
  SKIP_WITHOUT(spec);
  int packets = 0;
  const SharedBytes source = shareBytes(
      remuxed(clip(spec), "matroska", [&packets](AVPacket* packet, const AVStream* stream) {
        // The first 59 packets are left alone; from the 60th on, every packet moves one hour
        // later.
        if (++packets < 60) return;
        // Converts 3600 s into the stream's ticks. Example: with a 1/1000 time base that is
        // 3600000 ticks.
        const auto hour = av_rescale_q(3600, AVRational{1, 1}, stream->time_base);
        packet->pts += hour;
        packet->dts += hour;
      }));
  ASSERT_FALSE(source->empty());
  const std::string failure = failureOf(source, ExportJob{.format = TranscodeFormat::kWav});
  // rfind with position 0 only matches at the start, so this checks that the message begins with
  // the duration-mismatch text.
  ASSERT_EQ(failure.rfind("Error: Duration mismatch: expected ", 0), 0u) << failure;
  const auto received = failure.find("received ");
  ASSERT_NE(received, std::string::npos) << failure;
  // Reads the number after "received " (9 characters). A value under 3 s shows the sound was not
  // stretched across the hour.
  EXPECT_LT(std::stod(failure.substr(received + 9)), 3) << failure;  // the sound as it is
}

// Reads a whole file of that name from the folder named by ZEZIDO_SHARED_REPRO, or from a fixed
// default folder. Returns nullopt when the file cannot be opened.
std::optional<SharedBytes> reproducer(const char* name) {
  const char* folder = std::getenv("ZEZIDO_SHARED_REPRO");
  std::ifstream in(std::filesystem::path(folder ? folder : "/work/shared/repro") / name,
                   std::ios::binary);
  if (!in) return std::nullopt;
  return shareBytes(Bytes(std::istreambuf_iterator<char>(in), {}));
}

// A WebM whose damaged index makes the seek to the trim start fail, so the input is opened
// again: nothing may still point into the first one.
TEST(TranscodeMedia, DamagedIndexReopensTheInputSafely) {
  const auto source = reproducer("seek-failure.webm");
  if (!source) GTEST_SKIP() << "reproducer folder absent: set ZEZIDO_SHARED_REPRO";
  struct Row {
    TranscodeFormat format;
    double start;
  };
  // Each row gives a format and a trim start; every row must succeed despite the failed seek.
  for (const Row& row : {Row{TranscodeFormat::kWebm, 0}, Row{TranscodeFormat::kWebm, 0.05},
                         Row{TranscodeFormat::kMp4, 0.02}, Row{TranscodeFormat::kWav, 0}}) {
    SCOPED_TRACE(std::string(transcodeFormatWord(row.format)) + " from " +
                 std::to_string(row.start));
    TranscodeResult result;
    ASSERT_NO_THROW(
        result = transcodeMedia(*source, ExportJob{.format = row.format, .start = row.start}));
    EXPECT_TRUE(result.report.decoded.audioDecoded);
    // The picture decodes for every output except WAV, which carries no picture.
    EXPECT_EQ(result.report.decoded.videoDecoded, row.format != TranscodeFormat::kWav);
  }
}

}  // namespace
}  // namespace zezido
