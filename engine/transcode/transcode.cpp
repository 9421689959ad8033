/*
 * Converts an in-memory source into the job's format by decoding its one video and/or one audio
 * track, reshaping each picture, resampling the sound, and encoding both into an in-memory muxer.
 * transcodeMedia builds a single-use Transcoder whose run validates the job, opens the source and
 * measures it (openSource), checks the trim range, and builds one path per kept track
 * (prepareTracks). convert then places the input at the trim start, feeds packets to the decoders
 * until every path is done or the input ends, and finishStreams drains decoders, resampler and
 * encoders in that order. All times are seconds measured from originSeconds_ and then compared
 * against startSeconds_ and endSeconds_. Afterwards MP4 and M4A output gets its index moved to the
 * front, and the result is probed and checked against the requested size, audio settings and
 * expected duration.
 */
#include "engine/transcode/transcode.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "engine/common/error.h"
#include "engine/media/codec.h"
#include "engine/media/media_info.h"
#include "engine/probe/probe.h"
#include "engine/transcode/encoder_settings.h"
#include "engine/transcode/moov_first.h"
#include "engine/transcode/picture.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
}

namespace zezido {
namespace {

using media::DecodeStatus;

// How far a trim end may pass the measured duration before run rejects it: with a duration of
// 10.0, an end of 10.04 is accepted and an end of 10.06 is refused.
constexpr double kTrimSlackSeconds = 0.05;
// Largest allowed difference between the probed output duration and expectedSeconds_ in run's
// final check.
constexpr double kDurationToleranceSeconds = 0.15;
// Progress is reported only when the fraction has grown by at least this much since the last
// report, or has reached 1.
constexpr double kProgressStep = 0.01;
// Chunk length used when the encoder reports a frame_size of 0, meaning it accepts frames of any
// length.
constexpr int kPcmChunkSamples = 4096;
// Slack for comparing frame times against the range bounds, so rounding in time base conversions
// does not move a frame across a bound.
constexpr double kTimeEpsilon = 1e-6;
// Audio that starts this much after where the output stands (a late first packet, a hole in the
// source) is preceded by silence so that it stays in step with the picture. Smaller offsets are
// timestamp rounding (Matroska stores milliseconds) and are left alone.
constexpr double kAudioGapSeconds = 0.02;
// Longer gaps are damaged timestamps rather than a late start or a hole, and are not filled: a
// single wrong timestamp would otherwise mean hours of silence to encode.
constexpr double kMaxAudioGapSeconds = 60;

// Raised by openSource when it counts more than one video or more than one audio track.
constexpr std::string_view kMultipleTracks =
    "Multiple video or audio tracks are outside this prototype\u2019s scope.";

// Reasons for a track the conversion does not carry over.
constexpr std::string_view kDiscardedByUser = "discarded_by_user";
// The three reasons below mean a track was lost; only kDiscardedByUser is allowed by
// checkTracksKept.
constexpr std::string_view kUnknownSourceCodec = "unknown_source_codec";
constexpr std::string_view kUndecodableSourceCodec = "undecodable_source_codec";
constexpr std::string_view kNoEncodableTargetCodec = "no_encodable_target_codec";

// Shortest decimal text that reads back as the same number (3, 2.5, 0.1).
std::string shortestDecimal(double value) {
  // std::to_chars without a precision writes the shortest round-trip form, and 64 characters hold
  // any double written that way.
  char text[64];
  const auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

// Reports an FFmpeg error code as a failure on the output side; it never returns, so callers need
// no code after it.
[[noreturn]] void failWith(int code) {
  media::failWithFfmpegCode(code, media::FfmpegSide::kOutput);
}

// Cover art is stored as an attached-picture video stream and is not counted, so an audio file
// with embedded art still has no video track.
bool isTrack(const AVStream* stream, AVMediaType type) {
  return stream->codecpar->codec_type == type &&
         !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC);
}

// A kept track refers to its input stream by index and keeps copies of what it needs from it:
// the input is opened again when it cannot seek, and a pointer into the first format context
// would then dangle.
struct VideoPath {
  // Index into the input's stream list; reopenSource checks that it names the same kind of track
  // again.
  int streamIndex = -1;
  // Copy of the source stream's time base, used to turn frame timestamps into seconds.
  AVRational timeBase{0, 1};
  std::optional<media::Decoder> decoder;
  std::optional<media::Encoder> encoder;
  int outputIndex = -1;
  // Output size and placement from planPicture; the encoder and the target frame take their size
  // from it.
  transcode::PictureLayout layout;
  std::optional<transcode::FrameShaper> shaper;
  // The single YUV420P frame that every output picture is drawn into before it is sent to the
  // encoder.
  media::FramePtr target;
  // Derived from the guessed frame rate; 0 when the rate is unknown.
  double frameSeconds = 0;         // nominal frame duration
  // Passed to pumpEncoder; 0 when the frame rate is unknown.
  std::int64_t frameDuration = 1;  // the same in the encoder's time base
  // Last pts sent to the encoder, relative to the trim start; the minimum value means no picture
  // has been encoded yet.
  std::int64_t lastPts = std::numeric_limits<std::int64_t>::min();
  // Pictures sent to the encoder; 0 after conversion makes checkTracksKept report the track as
  // undecodable.
  std::int64_t framesOut = 0;
  // Set once a frame at or past the range end arrives; from then on this stream's packets are no
  // longer decoded.
  bool done = false;
};

struct AudioPath {
  int streamIndex = -1;
  AVRational timeBase{0, 1};
  std::optional<media::Decoder> decoder;
  std::optional<media::Encoder> encoder;
  int outputIndex = -1;
  media::SwrPtr resampler;
  // Layout the current resampler was built for; owned by this path and freed by its destructor.
  AVChannelLayout resamplerInput{};
  // These two start at values no decoded frame carries, so the first frame always builds a
  // resampler.
  int resamplerRate = 0;
  int resamplerFormat = -1;
  // Holds samples already in the encoder's format until a whole encoder frame is ready.
  media::AudioFifoPtr fifo;
  // Grown on demand and never shrunk.
  media::FramePtr converted;  // resampler output, grown on demand
  media::FramePtr chunk;      // one encoder frame
  // The encoder's frame_size, or kPcmChunkSamples when the encoder takes any length.
  int chunkSamples = 0;
  // Samples sent to the encoder so far; each chunk's pts is this count before it is added.
  std::int64_t samplesOut = 0;
  // The silence check compares this against where the next kept sound would start in the output.
  double heldSeconds = 0;  // length of the sound given to the resampler or the FIFO so far
  // Where the next decoded frame starts when it has no timestamp: the previous frame's start plus
  // its length.
  std::optional<double> nextSeconds;  // where the next decoded frame starts when it has no time
  bool done = false;

  // resamplerInput is a plain C struct and may own channel-map memory, so it must be released by
  // hand.
  ~AudioPath() { av_channel_layout_uninit(&resamplerInput); }
};

// Single-use converter; it stores references to its constructor arguments, so those must outlive
// it.
class Transcoder {
 public:
  Transcoder(const SharedBytes& source, const ExportJob& job, const ProgressCallback& onProgress,
             const StartedCallback& onStarted)
      : source_(source), job_(job), onProgress_(onProgress), onStarted_(onStarted) {}

  // Validates, converts and checks the output; any failure leaves through an exception.
  TranscodeResult run();

 private:
  void openSource();
  void prepareTracks();
  bool prepareVideo(const AVStream* stream, std::vector<std::string_view>& reasons);
  bool prepareAudio(const AVStream* stream, std::vector<std::string_view>& reasons);
  void convert();
  void seekToStart();
  void reopenSource();
  void keepOnlyPathStreams();
  // kPrepared checks only preparation losses; kConverted also counts kept tracks that produced
  // nothing.
  enum class Stage { kPrepared = 1, kConverted = 2 };
  void checkTracksKept(Stage stage) const;
  void decodePacket(AVPacket* packet);
  void receiveVideo();
  void receiveAudio();
  void encodeVideoFrame(AVFrame* frame);
  void resampleAudioFrame(AVFrame* frame);
  void ensureResampler(const AVFrame* frame);
  void encodeAudioChunks(bool final);
  void padSilence(std::int64_t samples);
  void finishStreams();
  void reportProgress(double seconds);
  void checkCancelled() const {
    if (conversion_.cancelled()) failAborted(kTranscodeCanceledMessage);
  }
  // Example: time base 1/1000, timestamp 2500 and an origin of 1.0 give 2.5 - 1.0 = 1.5 seconds.
  double seconds(AVRational timeBase, std::int64_t timestamp) const {
    return static_cast<double>(timestamp) * av_q2d(timeBase) - originSeconds_;
  }

  // References, not copies; transcodeMedia keeps the referenced objects alive for the whole run.
  const SharedBytes& source_;
  const ExportJob& job_;
  const ProgressCallback& onProgress_;
  const StartedCallback& onStarted_;

  // Set in run from the format, before openSource, which uses it to choose which track is
  // required.
  bool audioOnly_ = false;
  // Provides the cancellation token passed to input reads and is handed to onStarted_;
  // checkCancelled polls it.
  RunningConversion conversion_;
  std::unique_ptr<media::MemoryInput> input_;
  // Stays 0 unless the container's timestamps may start anywhere; then it is the earliest video or
  // audio start.
  double originSeconds_ = 0;
  // Measured from the same packet statistics the probe uses.
  double durationSeconds_ = 0;
  double startSeconds_ = 0;
  // Infinite when the job gives no end, so no frame is ever past it.
  double endSeconds_ = std::numeric_limits<double>::infinity();
  // Length the output should have; it drives progress, trailing silence and the final duration
  // check.
  double expectedSeconds_ = 0;
  std::optional<media::MemoryMuxer> muxer_;
  std::optional<VideoPath> video_;
  std::optional<AudioPath> audio_;
  // Why each source track is left out, by stream index, in the words the failure message uses.
  std::vector<std::pair<int, std::string_view>> dropped_;
  // One decoded frame buffer, shared by the video and audio receive loops.
  media::FramePtr frame_ = media::makeFrame();
  media::PacketPtr packet_ = media::makePacket();
  // Shared by every pumpEncoder call for both tracks.
  media::PacketPtr outputPacket_ = media::makePacket();
  // Starts at -1 so a first report at fraction 0 passes the step check (0 >= -1 + 0.01).
  double lastProgress_ = -1;
};

// Opens the source, enforces the track counts the job allows, and measures duration and origin; it
// leaves the input read to its end.
void Transcoder::openSource() {
  input_ = media::openMedia(source_, kUnsupportedInputMessage.data(), conversion_.token());
  AVFormatContext* format = input_->context();
  int videoCount = 0;
  int audioCount = 0;
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    videoCount += isTrack(format->streams[i], AVMEDIA_TYPE_VIDEO) ? 1 : 0;
    audioCount += isTrack(format->streams[i], AVMEDIA_TYPE_AUDIO) ? 1 : 0;
  }
  // Counted with isTrack, so cover art and data streams do not count.
  if (videoCount > 1 || audioCount > 1) fail(std::string(kMultipleTracks));
  if (!audioOnly_ && videoCount == 0) fail("Video export requires a video track.");
  if (audioOnly_ && audioCount == 0) fail("Audio export requires an audio track.");

  // The same duration the probe reports, so that a trim end taken from the probe always fits.
  const auto stats = media::collectPacketStats(*input_, conversion_.token());
  durationSeconds_ = media::mediaDurationSeconds(*input_, stats);
  if (media::timestampsStartAnywhere(*input_)) {
    // The origin the duration was measured from: the earliest picture or sound (a data stream
    // such as timed metadata may start elsewhere).
    double earliest = std::numeric_limits<double>::infinity();
    // The loop stops at the shorter of the stream list and the statistics; streams without
    // statistics are skipped.
    for (unsigned i = 0; i < format->nb_streams && i < stats.size(); ++i) {
      const AVMediaType type = format->streams[i]->codecpar->codec_type;
      if (!stats[i] || (type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO)) continue;
      earliest = std::min(earliest, stats[i]->startSeconds);
    }
    // With no video or audio statistics the origin stays 0.
    if (std::isfinite(earliest)) originSeconds_ = earliest;
  }
}

namespace {
// Records why a source track cannot be decoded at all; true when it can.
bool sourceCodecUsable(const AVStream* stream, std::vector<std::string_view>& reasons) {
  // The container names no known codec for this track.
  if (stream->codecpar->codec_id == AV_CODEC_ID_NONE) {
    reasons.push_back(kUnknownSourceCodec);
    return false;
  }
  if (!media::Decoder::canOpen(stream->codecpar)) {
    reasons.push_back(kUndecodableSourceCodec);
    return false;
  }
  return true;
}
}  // namespace

// Returns false only when the track is lost; a track the job drops returns true with
// kDiscardedByUser recorded. Every failure resets video_, so no half-built path remains.
bool Transcoder::prepareVideo(const AVStream* stream, std::vector<std::string_view>& reasons) {
  // An audio-only export drops the video, which counts as complete.
  if (audioOnly_) {
    reasons.push_back(kDiscardedByUser);
    return true;
  }
  if (!sourceCodecUsable(stream, reasons)) return false;
  const AVCodec* codec = transcode::findVideoEncoder(job_.format);
  if (!codec) {
    reasons.push_back(kNoEncodableTargetCodec);
    return false;
  }
  // The path exists before the decoder is opened, so each failure below must reset it.
  VideoPath& path = video_.emplace();
  path.streamIndex = stream->index;
  path.timeBase = stream->time_base;
  try {
    path.decoder.emplace(stream, kUndecodableSourceCodec,
                         transcode::decoderThreadCount(job_.threads));
  } catch (const EngineError&) {
    video_.reset();
    reasons.push_back(kUndecodableSourceCodec);
    return false;
  }

  AVFormatContext* format = input_->context();
  transcode::PictureRequest request;
  request.storageWidth = stream->codecpar->width;
  request.storageHeight = stream->codecpar->height;
  request.pixelAspect =
      av_guess_sample_aspect_ratio(format, const_cast<AVStream*>(stream), nullptr);
  // The stream's own rotation plus the job's (run allows only 0, 90, 180 or 270), for example 270
  // + 180 = 450, and 450 % 360 = 90.
  request.rotate = (media::rotationDegrees(stream) + job_.rotate) % 360;
  request.width = job_.width;
  request.height = job_.height;
  // Contain is used when the job names no fit.
  request.fit = job_.fit.value_or(FrameFit::kContain);
  path.layout = transcode::planPicture(request);

  transcode::VideoEncoderParams params;
  params.width = path.layout.outputWidth;
  params.height = path.layout.outputHeight;
  // A starting value only; the frame duration below reads the time base the opened encoder context
  // actually holds.
  params.timeBase = stream->time_base;
  params.frameRate = av_guess_frame_rate(format, const_cast<AVStream*>(stream), nullptr);
  params.bitrateBps = job_.videoBitrate;
  params.threads = job_.threads;
  const AVCodecParameters* source = stream->codecpar;
  // Containers that need codec headers out of band get them from the encoder.
  const bool globalHeader = muxer_->context()->oformat->flags & AVFMT_GLOBALHEADER;
  media::OptionDictionary options;
  try {
    // The lambda configures the codec context before it is opened; colour primaries, transfer and
    // matrix come from the source, while the range is always tagged limited.
    path.encoder.emplace(
        codec->name, globalHeader ? media::GlobalHeader::kWanted : media::GlobalHeader::kNotWanted,
        [&](AVCodecContext* context) {
          transcode::configureVideoEncoder(context, options, job_.format, params);
          context->color_primaries = source->color_primaries;
          context->color_trc = source->color_trc;
          context->colorspace = source->color_space;
          context->color_range = AVCOL_RANGE_MPEG;
        },
        &options);
  } catch (const EngineError&) {
    video_.reset();
    reasons.push_back(kNoEncodableTargetCodec);
    return false;
  }
  // Output streams are added in input order, after the encoder is opened.
  path.outputIndex = muxer_->addStream(*path.encoder);

  const AVRational encoderBase = path.encoder->context()->time_base;
  // Example: 25/1 frames/s with an encoder base of 1/12800 gives 0.04 seconds and 512 ticks;
  // 30000/1001 with a base of 1/30000 gives 1001 ticks. Both are 0 when the rate is unknown.
  path.frameSeconds = params.frameRate.num > 0 ? 1.0 / av_q2d(params.frameRate) : 0;
  path.frameDuration =
      params.frameRate.num > 0
          ? std::max<std::int64_t>(1, av_rescale_q(1, av_inv_q(params.frameRate), encoderBase))
          : 0;
  path.shaper.emplace(path.layout, job_.threads);
  path.target = media::makeFrame();
  // The target buffer is allocated once here and reused for every picture.
  path.target->format = AV_PIX_FMT_YUV420P;
  path.target->width = path.layout.outputWidth;
  path.target->height = path.layout.outputHeight;
  if (av_frame_get_buffer(path.target.get(), 0) < 0) fail("Out of memory.");
  return true;
}

// Same contract as prepareVideo. Mute drops the audio of a video export only; an audio-only export
// ignores it.
bool Transcoder::prepareAudio(const AVStream* stream, std::vector<std::string_view>& reasons) {
  if (job_.mute && !audioOnly_) {
    reasons.push_back(kDiscardedByUser);
    return true;
  }
  if (!sourceCodecUsable(stream, reasons)) return false;
  // A missing encoder is only reported after the decoder opens, since choosing the rate needs the
  // decoder's sample rate.
  const AVCodec* codec = transcode::findAudioEncoder(job_.format);
  AudioPath& path = audio_.emplace();
  path.streamIndex = stream->index;
  path.timeBase = stream->time_base;
  try {
    path.decoder.emplace(stream, kUndecodableSourceCodec,
                         transcode::decoderThreadCount(job_.threads));
  } catch (const EngineError&) {
    audio_.reset();
    reasons.push_back(kUndecodableSourceCodec);
    return false;
  }
  const AVCodecContext* decoder = path.decoder->context();

  const std::optional<int> rate =
      codec ? transcode::encoderSampleRate(codec, job_.audioSampleRate, decoder->sample_rate)
            : std::nullopt;
  if (!codec || !rate) {
    audio_.reset();
    reasons.push_back(kNoEncodableTargetCodec);
    return false;
  }
  transcode::AudioEncoderParams params;
  params.sampleRate = *rate;
  params.sampleFormat = transcode::encoderSampleFormat(codec);
  // 128 kb/s when the job gives no audio bitrate.
  params.bitrateBps = job_.audioBitrate.value_or(128000);
  // The requested channel count, or the decoder's, and at least 1.
  const int channels = job_.audioChannels.value_or(std::max(1, decoder->ch_layout.nb_channels));
  // The source layout is kept only when no count is requested and its order is known; for example,
  // a 6-channel source with audioChannels 2 gets the default stereo layout.
  if (!job_.audioChannels && decoder->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC) {
    av_channel_layout_copy(&params.channelLayout, &decoder->ch_layout);
  } else {
    av_channel_layout_default(&params.channelLayout, channels);
  }
  const bool globalHeader = muxer_->context()->oformat->flags & AVFMT_GLOBALHEADER;
  media::OptionDictionary options;
  try {
    path.encoder.emplace(
        codec->name, globalHeader ? media::GlobalHeader::kWanted : media::GlobalHeader::kNotWanted,
        [&](AVCodecContext* context) {
          transcode::configureAudioEncoder(context, options, job_.format, params);
        },
        &options);
  } catch (const EngineError&) {
    // params owns a layout copy, which is released on both the failure and the success path.
    av_channel_layout_uninit(&params.channelLayout);
    audio_.reset();
    reasons.push_back(kNoEncodableTargetCodec);
    return false;
  }
  av_channel_layout_uninit(&params.channelLayout);
  path.outputIndex = muxer_->addStream(*path.encoder);

  const AVCodecContext* encoder = path.encoder->context();
  // Codecs with a fixed frame size must get exactly that many samples per frame, except the last.
  path.chunkSamples = encoder->frame_size > 0 ? encoder->frame_size : kPcmChunkSamples;
  // The FIFO starts with room for four chunks; av_audio_fifo_write grows it when more is needed.
  path.fifo = media::makeAudioFifo(encoder->sample_fmt, encoder->ch_layout.nb_channels,
                                   path.chunkSamples * 4);
  path.chunk = media::makeFrame();
  path.converted = media::makeFrame();
  return true;
}

// Creates the muxer first, because both prepare methods read its global-header flag and add
// streams to it.
void Transcoder::prepareTracks() {
  muxer_.emplace(transcode::muxerName(job_.format));
  bool complete = true;
  AVFormatContext* format = input_->context();
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    const AVStream* stream = format->streams[i];
    std::vector<std::string_view> reasons;
    // The prepare call comes before `&& complete`, so every track is still prepared after one
    // fails and all reasons are collected.
    if (isTrack(stream, AVMEDIA_TYPE_VIDEO)) complete = prepareVideo(stream, reasons) && complete;
    if (isTrack(stream, AVMEDIA_TYPE_AUDIO)) complete = prepareAudio(stream, reasons) && complete;
    for (const std::string_view reason : reasons) dropped_.emplace_back(stream->index, reason);
  }
  // Fails with every collected reason whenever a track was lost.
  if (!complete) checkTracksKept(Stage::kPrepared);
  // Done on every run, so untracked streams are skipped while reading.
  keepOnlyPathStreams();
}

// Fails with every reason a track was left out when a track other than those the job drops was
// lost (at preparation, or because not a single frame of it could be decoded).
void Transcoder::checkTracksKept(Stage stage) const {
  // Works on a copy so the method stays const. When it fails, the message lists all reasons, user
  // discards included, in stream order, for example "Cannot export all requested tracks:
  // discarded_by_user, undecodable_source_codec".
  std::vector<std::pair<int, std::string_view>> dropped = dropped_;
  if (stage == Stage::kConverted && video_ && video_->framesOut == 0) {
    dropped.emplace_back(video_->streamIndex, kUndecodableSourceCodec);
  }
  if (stage == Stage::kConverted && audio_ && audio_->samplesOut == 0) {
    dropped.emplace_back(audio_->streamIndex, kUndecodableSourceCodec);
  }
  const bool lost = std::any_of(dropped.begin(), dropped.end(),
                                [](const auto& entry) { return entry.second != kDiscardedByUser; });
  if (!lost) return;
  // Stable, so the reasons of one stream keep their recorded order.
  std::stable_sort(dropped.begin(), dropped.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string message = "Cannot export all requested tracks: ";
  for (std::size_t i = 0; i < dropped.size(); ++i) {
    if (i) message += ", ";
    message += dropped[i].second;
  }
  fail(std::move(message));
}

// Streams the muxer does not carry are not even read off the input.
void Transcoder::keepOnlyPathStreams() {
  // Discard flags belong to the format context, so reopenSource must set them again.
  AVFormatContext* format = input_->context();
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    const bool kept = (video_ && video_->streamIndex == static_cast<int>(i)) ||
                      (audio_ && audio_->streamIndex == static_cast<int>(i));
    format->streams[i]->discard = kept ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
  }
}

// Opens the source again, to read it from its first byte. The old format context is freed here,
// so the paths hold stream indices, never pointers into it; the new context must offer the same
// streams at those indices.
void Transcoder::reopenSource() {
  // The old context is freed before the new one opens, so at most one is held at a time.
  input_.reset();
  input_ = media::openMedia(source_, kUnsupportedInputMessage.data(), conversion_.token());
  const AVFormatContext* format = input_->context();
  // Index in range, same kind of track and same time base; each path's conversion of timestamps to
  // seconds relies on the last.
  const auto same = [format](int index, AVMediaType type, AVRational timeBase) {
    if (index < 0 || static_cast<unsigned>(index) >= format->nb_streams) return false;
    const AVStream* stream = format->streams[index];
    return isTrack(stream, type) && av_cmp_q(stream->time_base, timeBase) == 0;
  };
  if ((video_ && !same(video_->streamIndex, AVMEDIA_TYPE_VIDEO, video_->timeBase)) ||
      (audio_ && !same(audio_->streamIndex, AVMEDIA_TYPE_AUDIO, audio_->timeBase))) {
    fail(std::string(kUnsupportedInputMessage));
  }
  keepOnlyPathStreams();
}

// Leaves the input ready to read from the trim start, or from its first byte.
void Transcoder::seekToStart() {
  // Demuxers with a complete sample index (MP4, QuickTime, Matroska and WebM cues) land on the
  // key frame before the target. The others find a time by bisecting the file (MPEG-TS, Ogg, MP3)
  // and may land after the only key frame, which would lose the whole picture: those are read
  // from the start, and what comes before the trim start is decoded and left out.
  const std::string_view demuxer(input_->context()->iformat->name);
  const bool indexed = demuxer.starts_with("mov,") || demuxer == "matroska,webm";
  // A start of 0 always reopens, since the input was left at its end.
  if (indexed && startSeconds_ > 0) {
    const int index = video_ ? video_->streamIndex : audio_->streamIndex;
    const AVRational base = video_ ? video_->timeBase : audio_->timeBase;
    // Example: start 2.0, origin 0.5 and a time base of 1/1000 give floor(2500) = 2500. The video
    // stream is used whenever there is one.
    const auto target =
        static_cast<std::int64_t>(std::floor((startSeconds_ + originSeconds_) / av_q2d(base)));
    // AVSEEK_FLAG_BACKWARD asks for the key frame at or before the target.
    if (av_seek_frame(input_->context(), index, target, AVSEEK_FLAG_BACKWARD) >= 0) return;
  }
  // Reading the packet statistics left the input at its end; a damaged index may refuse the seek.
  reopenSource();
}

// The fraction is the position inside the range: start 10, expected 20 and position 15 give 0.25.
// It is clamped to 0..1.
void Transcoder::reportProgress(double at) {
  if (!onProgress_ || expectedSeconds_ <= 0) return;
  const double fraction = std::clamp((at - startSeconds_) / expectedSeconds_, 0.0, 1.0);
  // Skipped unless it grew by a full step, but a fraction of 1 is always reported.
  if (fraction < lastProgress_ + kProgressStep && fraction < 1) return;
  lastProgress_ = fraction;
  onProgress_(fraction);
}

// Places one decoded picture in the output, or drops it when it lies outside the range.
void Transcoder::encodeVideoFrame(AVFrame* frame) {
  VideoPath& path = *video_;
  const std::int64_t timestamp = frame->best_effort_timestamp;
  // Without a timestamp, the first picture sits at the trim start and each later one a frame after
  // the last pts.
  const double at =
      timestamp == AV_NOPTS_VALUE
          ? (path.lastPts == std::numeric_limits<std::int64_t>::min()
                 ? startSeconds_
                 : startSeconds_ + path.lastPts * av_q2d(path.encoder->context()->time_base) +
                       path.frameSeconds)
          : seconds(path.timeBase, timestamp);
  if (at >= endSeconds_ - kTimeEpsilon) {
    path.done = true;
    return;
  }
  // A frame still on screen at the start of the range is kept (moved to the start).
  if (at + std::max(path.frameSeconds, kTimeEpsilon) <= startSeconds_ + kTimeEpsilon) return;
  const AVRational base = path.encoder->context()->time_base;
  // Example: a picture at 2.5 with a start of 2.0 and a base of 1/12800 gets 0.5 / (1/12800) =
  // 6400.
  std::int64_t pts = std::llround(std::max(0.0, at - startSeconds_) / av_q2d(base));
  // The first picture opens the output even when the source's picture starts late (an empty
  // edit, a later first timestamp than the sound's), as players show it until the next one.
  if (path.framesOut == 0) pts = 0;
  // Pts must rise strictly, so a repeated or earlier time is moved one tick past the last one.
  if (pts <= path.lastPts) pts = path.lastPts + 1;
  path.lastPts = pts;
  ++path.framesOut;

  // The buffer may still be referenced from the last send; av_frame_make_writable then gives it a
  // private copy before it is overwritten.
  if (const int code = av_frame_make_writable(path.target.get()); code < 0) failWith(code);
  path.shaper->shape(frame, path.target.get());
  path.target->pts = pts;
  // Clears any picture type, leaving the encoder to choose frame types itself.
  path.target->pict_type = AV_PICTURE_TYPE_NONE;
  path.encoder->sendFrame(path.target.get());
  media::pumpEncoder(*path.encoder, *muxer_, path.outputIndex, outputPacket_.get(),
                     path.frameDuration);
  reportProgress(at);
}

// Rebuilds the resampler only when the frame's rate, format or layout differs from what it was
// built for. A frame with an unspecified or empty layout gets the default layout for its channel
// count, at least mono.
void Transcoder::ensureResampler(const AVFrame* frame) {
  AudioPath& path = *audio_;
  AVChannelLayout layout{};
  if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || frame->ch_layout.nb_channels == 0) {
    av_channel_layout_default(&layout, std::max(1, frame->ch_layout.nb_channels));
  } else {
    av_channel_layout_copy(&layout, &frame->ch_layout);
  }
  if (path.resampler && path.resamplerRate == frame->sample_rate &&
      path.resamplerFormat == frame->format &&
      av_channel_layout_compare(&path.resamplerInput, &layout) == 0) {
    av_channel_layout_uninit(&layout);
    return;
  }
  const AVCodecContext* encoder = path.encoder->context();
  SwrContext* raw = nullptr;
  // Converts from the frame's layout, format and rate to the encoder's.
  int code = swr_alloc_set_opts2(&raw, &path.encoder->context()->ch_layout, encoder->sample_fmt,
                                 encoder->sample_rate, &layout, AVSampleFormat(frame->format),
                                 frame->sample_rate, 0, nullptr);
  // Wrapped before the result is checked, so a failed init still frees the context.
  media::SwrPtr resampler(raw);
  if (code >= 0) code = swr_init(resampler.get());
  if (code < 0) {
    av_channel_layout_uninit(&layout);
    failWith(code);
  }
  path.resampler = std::move(resampler);
  av_channel_layout_uninit(&path.resamplerInput);
  // The old layout is released first; the new one owns the copy made above.
  path.resamplerInput = layout;  // takes over the copy
  path.resamplerRate = frame->sample_rate;
  path.resamplerFormat = frame->format;
}

// Trims one decoded audio frame to the range, fills any gap before it with silence, and resamples
// the rest into the FIFO.
void Transcoder::resampleAudioFrame(AVFrame* frame) {
  AudioPath& path = *audio_;
  // Guards the divisions below against a frame that reports a rate of 0.
  const int rate = frame->sample_rate > 0 ? frame->sample_rate : 1;
  const double at = frame->best_effort_timestamp == AV_NOPTS_VALUE
                        ? path.nextSeconds.value_or(startSeconds_)
                        : seconds(path.timeBase, frame->best_effort_timestamp);
  // Set before the early returns, so skipped frames still move the position of an untimed
  // successor.
  path.nextSeconds = at + static_cast<double>(frame->nb_samples) / rate;
  if (at >= endSeconds_ - kTimeEpsilon) {
    path.done = true;
    return;
  }
  // Samples before the trim start are skipped: at 48000 Hz, a frame at 1.99 with a start of 2.0
  // skips 480 samples.
  const int first =
      std::clamp(static_cast<int>(std::lround((startSeconds_ - at) * rate)), 0, frame->nb_samples);
  int last = frame->nb_samples;
  if (std::isfinite(endSeconds_)) {
    // With an end of 3.0, a frame at 2.99 keeps samples below 480 of its 1024.
    last = std::clamp(static_cast<int>(std::lround((endSeconds_ - at) * rate)), 0, last);
  }
  if (last <= first) return;

  const AVCodecContext* encoder = path.encoder->context();
  // Example: the kept sound starts at 1.5 s of output while 1.0 s is held, so the 0.5 s gap
  // becomes 24000 samples of silence at 48000 Hz.
  const double keptAt = std::max(at, startSeconds_) - startSeconds_;
  if (const double gap = keptAt - path.heldSeconds;
      gap > kAudioGapSeconds && gap <= kMaxAudioGapSeconds) {
    padSilence(std::llround(gap * encoder->sample_rate));
  }
  ensureResampler(frame);
  const int count = last - first;
  const int channels = frame->ch_layout.nb_channels;
  const int bytesPerSample = av_get_bytes_per_sample(AVSampleFormat(frame->format));
  const bool planar = av_sample_fmt_is_planar(AVSampleFormat(frame->format));
  // Planar data has one pointer per channel, interleaved data a single one; each is moved past
  // `first` samples, for example 480 * 2 bytes * 2 channels = 1920 bytes for interleaved 16-bit
  // stereo.
  std::vector<const std::uint8_t*> in(planar ? channels : 1);
  for (std::size_t i = 0; i < in.size(); ++i) {
    in[i] = frame->extended_data[i] +
            static_cast<std::ptrdiff_t>(first) * bytesPerSample * (planar ? 1 : channels);
  }

  // Room for every output sample the resampler could give, including what it still buffers.
  const int capacity = swr_get_out_samples(path.resampler.get(), count);
  if (capacity > path.converted->nb_samples) {
    av_frame_unref(path.converted.get());
    path.converted->format = encoder->sample_fmt;
    path.converted->sample_rate = encoder->sample_rate;
    av_channel_layout_copy(&path.converted->ch_layout, &encoder->ch_layout);
    path.converted->nb_samples = capacity;
    if (const int code = av_frame_get_buffer(path.converted.get(), 0); code < 0) failWith(code);
  }
  const int made =
      swr_convert(path.resampler.get(), path.converted->extended_data, capacity, in.data(), count);
  if (made < 0) failWith(made);
  // Output can be 0 while the resampler fills its delay; nothing is written then.
  if (made > 0 &&
      av_audio_fifo_write(path.fifo.get(), reinterpret_cast<void**>(path.converted->extended_data),
                          made) < made) {
    fail("Out of memory.");
  }
  // Counts the source samples used, at the source rate, not the resampled output.
  path.heldSeconds += static_cast<double>(count) / rate;
  encodeAudioChunks(false);
  // With a video track, progress follows the pictures instead.
  if (!video_) reportProgress(at + static_cast<double>(last) / rate);
}

// Writes `samples` of silence (at the encoder's rate) into the FIFO.
void Transcoder::padSilence(std::int64_t samples) {
  AudioPath& path = *audio_;
  const AVCodecContext* encoder = path.encoder->context();
  media::FramePtr silence = media::makeFrame();
  silence->format = encoder->sample_fmt;
  silence->sample_rate = encoder->sample_rate;
  if (av_channel_layout_copy(&silence->ch_layout, &encoder->ch_layout) < 0) fail("Out of memory.");
  silence->nb_samples = static_cast<int>(std::min<std::int64_t>(samples, encoder->sample_rate));
  // A request of zero or fewer samples writes nothing.
  if (silence->nb_samples <= 0) return;
  if (av_frame_get_buffer(silence.get(), 0) < 0) fail("Out of memory.");
  av_samples_set_silence(silence->extended_data, 0, silence->nb_samples,
                         silence->ch_layout.nb_channels, encoder->sample_fmt);
  while (samples > 0) {
    const int count = static_cast<int>(std::min<std::int64_t>(samples, silence->nb_samples));
    if (av_audio_fifo_write(path.fifo.get(), reinterpret_cast<void**>(silence->extended_data),
                            count) < count) {
      fail("Out of memory.");
    }
    samples -= count;
    path.heldSeconds += static_cast<double>(count) / encoder->sample_rate;
    // Encodes as it goes, so a long gap does not pile up in the FIFO.
    encodeAudioChunks(false);
  }
}

// Sends each whole chunk in the FIFO to the encoder; with `final`, the shorter remainder is sent
// as a last chunk too.
void Transcoder::encodeAudioChunks(bool final) {
  AudioPath& path = *audio_;
  const AVCodecContext* encoder = path.encoder->context();
  while (av_audio_fifo_size(path.fifo.get()) >= path.chunkSamples ||
         (final && av_audio_fifo_size(path.fifo.get()) > 0)) {
    const int count = std::min(av_audio_fifo_size(path.fifo.get()), path.chunkSamples);
    // Each chunk gets fresh buffers rather than overwriting ones already handed to the encoder.
    av_frame_unref(path.chunk.get());
    path.chunk->format = encoder->sample_fmt;
    path.chunk->sample_rate = encoder->sample_rate;
    av_channel_layout_copy(&path.chunk->ch_layout, &encoder->ch_layout);
    path.chunk->nb_samples = count;
    if (const int code = av_frame_get_buffer(path.chunk.get(), 0); code < 0) failWith(code);
    if (av_audio_fifo_read(path.fifo.get(), reinterpret_cast<void**>(path.chunk->extended_data),
                           count) < count) {
      fail("Out of memory.");
    }
    path.chunk->pts = path.samplesOut;
    path.samplesOut += count;
    path.encoder->sendFrame(path.chunk.get());
    // 0 as the frame duration for audio packets.
    media::pumpEncoder(*path.encoder, *muxer_, path.outputIndex, outputPacket_.get(), 0);
  }
}

// Drains every frame the decoder holds; frames after the path is done are received and dropped.
void Transcoder::receiveVideo() {
  while (video_->decoder->receiveFrame(frame_.get()) == DecodeStatus::kFrame) {
    checkCancelled();
    if (!video_->done) encodeVideoFrame(frame_.get());
  }
}

void Transcoder::receiveAudio() {
  while (audio_->decoder->receiveFrame(frame_.get()) == DecodeStatus::kFrame) {
    checkCancelled();
    if (!audio_->done) resampleAudioFrame(frame_.get());
  }
}

// Packets of other streams, or of a path already done, are ignored.
void Transcoder::decodePacket(AVPacket* packet) {
  if (video_ && packet->stream_index == video_->streamIndex && !video_->done) {
    video_->decoder->sendPacket(packet);  // a damaged packet is skipped, as players do
    receiveVideo();
  } else if (audio_ && packet->stream_index == audio_->streamIndex && !audio_->done) {
    audio_->decoder->sendPacket(packet);
    receiveAudio();
  }
}

// Flushes in pipeline order: decoder, then the resampler and trailing silence for sound, then
// encoder. A done path's decoder is not drained, since its remaining frames lie past the range.
void Transcoder::finishStreams() {
  if (video_) {
    if (!video_->done) {
      video_->decoder->sendPacket(nullptr);
      receiveVideo();
    }
    video_->encoder->sendFrame(nullptr);
    media::pumpEncoder(*video_->encoder, *muxer_, video_->outputIndex, outputPacket_.get(),
                       video_->frameDuration);
  }
  if (audio_) {
    if (!audio_->done) {
      audio_->decoder->sendPacket(nullptr);
      receiveAudio();
    }
    AudioPath& path = *audio_;
    if (path.resampler) {
      // Whatever the resampler still holds (its filter delay).
      const int capacity = std::max(path.converted->nb_samples, path.chunkSamples);
      if (capacity > path.converted->nb_samples) {
        const AVCodecContext* encoder = path.encoder->context();
        av_frame_unref(path.converted.get());
        path.converted->format = encoder->sample_fmt;
        path.converted->sample_rate = encoder->sample_rate;
        av_channel_layout_copy(&path.converted->ch_layout, &encoder->ch_layout);
        path.converted->nb_samples = capacity;
        if (const int code = av_frame_get_buffer(path.converted.get(), 0); code < 0) failWith(code);
      }
      // Repeats until the resampler gives no more samples.
      for (;;) {
        const int made =
            swr_convert(path.resampler.get(), path.converted->extended_data, capacity, nullptr, 0);
        if (made < 0) failWith(made);
        if (made == 0) break;
        if (av_audio_fifo_write(path.fifo.get(),
                                reinterpret_cast<void**>(path.converted->extended_data),
                                made) < made) {
          fail("Out of memory.");
        }
      }
    }
    // Sound that ends before the range does (a shorter audio track, a damaged tail) is followed by
    // silence, so that the output lasts the range, as the picture or the source duration says.
    const AVCodecContext* encoder = path.encoder->context();
    // Only sound that produced something is padded, so a track with no kept sound stays empty and
    // checkTracksKept reports it.
    if (const double gap = expectedSeconds_ - path.heldSeconds;
        path.heldSeconds > 0 && gap > kAudioGapSeconds && gap <= kMaxAudioGapSeconds) {
      padSilence(std::llround(gap * encoder->sample_rate));
    }
    encodeAudioChunks(true);
    path.encoder->sendFrame(nullptr);
    media::pumpEncoder(*path.encoder, *muxer_, path.outputIndex, outputPacket_.get(), 0);
  }
}

// Places the input, writes the header with the format's options, and reads until all paths are
// done or the input ends.
void Transcoder::convert() {
  seekToStart();
  media::OptionDictionary options;
  transcode::configureMuxer(options, job_.format);
  muxer_->writeHeader(&options);

  const auto allDone = [this] { return (!video_ || video_->done) && (!audio_ || audio_->done); };
  while (!allDone()) {
    checkCancelled();
    // The input has ended; finishStreams handles what remains in the codecs.
    if (!media::readPacket(*input_, packet_.get())) break;
    decodePacket(packet_.get());
  }
  checkCancelled();
  finishStreams();
  checkCancelled();
  // Fails when a kept track produced nothing, after the whole input was read.
  checkTracksKept(Stage::kConverted);
}

TranscodeResult Transcoder::run() {
  const auto started = std::chrono::steady_clock::now();
  validateExportJob(job_);
  // prepareVideo adds this to the stream's own rotation and reduces it modulo 360.
  if (job_.rotate != 0 && job_.rotate != 90 && job_.rotate != 180 && job_.rotate != 270) {
    fail("Rotation must be 0, 90, 180 or 270 degrees.");
  }
  audioOnly_ = isAudioOnly(job_.format);
  openSource();
  // The start must lie inside the source; the end may pass its duration only by kTrimSlackSeconds.
  if (job_.start >= durationSeconds_ ||
      (job_.end && *job_.end > durationSeconds_ + kTrimSlackSeconds)) {
    fail("Trim range exceeds source duration.");
  }
  startSeconds_ = job_.start;
  if (job_.end) endSeconds_ = *job_.end;
  // The end is capped at the duration: with a duration of 10, a start of 2 and an end of 10.04,
  // the output should last 8.
  expectedSeconds_ = std::min(job_.end.value_or(durationSeconds_), durationSeconds_) - job_.start;

  prepareTracks();
  // Called only after preparation succeeded, giving the caller conversion_ so it can cancel.
  if (onStarted_) onStarted_(conversion_);

  Bytes bytes;
  try {
    convert();
    bytes = muxer_->finish();
  } catch (const EngineError&) {
    // During cancellation, whatever error stopped the conversion is reported as a cancellation
    // instead.
    if (conversion_.cancelled()) failAborted(kTranscodeCanceledMessage);
    throw;
  }
  // The codecs' frame pools are released before the output is rewritten and checked, so that
  // the peak memory of an export is that of the conversion, not of both at once.
  muxer_.reset();
  video_.reset();
  audio_.reset();
  input_.reset();
  // Moves the index of MP4 and M4A output to the front of the bytes.
  if (job_.format == TranscodeFormat::kMp4 || job_.format == TranscodeFormat::kM4a) {
    transcode::moveIndexToFront(bytes);
  }
  if (bytes.empty()) fail("No output produced.");
  // Ensures the caller always sees progress end at 1.
  if (onProgress_ && lastProgress_ < 1) onProgress_(1.0);

  TranscodeResult result;
  result.mimeType = std::string(transcodeMimeType(job_.format));
  result.bytes = shareBytes(std::move(bytes));
  ExportReport& report = result.report;
  report.job = job_;
  report.sourceDuration = durationSeconds_;
  report.expectedDuration = expectedSeconds_;
  // The output is probed and decoded again, and the checks below use that probe.
  report.output = probeMedia(result.bytes);
  report.decoded = verifyDecodable(result.bytes);
  report.bytes = static_cast<std::int64_t>(result.bytes->size());

  for (const TrackInfo& track : report.output.tracks) {
    if (track.type != TrackType::kAudio) continue;
    if (job_.audioChannels && track.channels != *job_.audioChannels) {
      fail("Output channel count does not match request.");
    }
    if (job_.audioSampleRate && track.sampleRate != *job_.audioSampleRate) {
      fail("Output sample rate does not match request.");
    }
  }
  if (!audioOnly_) {
    for (const TrackInfo& track : report.output.tracks) {
      if (track.type != TrackType::kVideo) continue;
      if (job_.width && track.width != *job_.width) {
        fail("Output width does not match requested width.");
      }
      if (job_.height && track.height != *job_.height) {
        fail("Output height does not match requested height.");
      }
    }
  }
  // Example: an expected 8 against an output of 8.2 fails with "Duration mismatch: expected 8,
  // received 8.2"; an output of 8.1 passes.
  if (std::abs(report.output.duration - expectedSeconds_) > kDurationToleranceSeconds) {
    fail("Duration mismatch: expected " + shortestDecimal(expectedSeconds_) + ", received " +
         shortestDecimal(report.output.duration));
  }
  report.elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - started)
                         .count();
  return result;
}

}  // namespace

// The transcoder lives on this stack frame, so the references it keeps stay valid for the whole
// run.
TranscodeResult transcodeMedia(const SharedBytes& source, const ExportJob& job,
                               const ProgressCallback& onProgress,
                               const StartedCallback& onStarted) {
  Transcoder transcoder(source, job, onProgress, onStarted);
  return transcoder.run();
}

}  // namespace zezido
