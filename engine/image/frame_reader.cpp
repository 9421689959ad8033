#include "engine/image/frame_reader.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "engine/common/error.h"
#include "engine/image/still_codecs.h"
#include "engine/image/surface.h"
#include "engine/image/video_frame.h"
#include "engine/media/codec.h"
#include "engine/media/ffmpeg_handles.h"
#include "engine/media/media_info.h"
#include "engine/media/memory_io.h"

extern "C" {}

namespace zezido::image {
namespace {

// How many decoded frames the decoding thread keeps ready beyond the one being shown.
constexpr std::size_t kFramesAhead = 4;

// A decoded frame, its place in decoding order (from 0) and its pixel aspect.
struct NumberedFrame {
  media::FramePtr frame;
  std::int64_t number = -1;
  AVRational aspect{0, 1};
};

int exifOrientationFor(int clockwiseDegrees) {
  switch (clockwiseDegrees) {
    case 90:
      return 6;
    case 180:
      return 3;
    case 270:
      return 8;
    default:
      return 1;
  }
}

// What a scaler was made for; a new one is made when any of it changes.
struct ScalerKey {
  int width = 0;
  int height = 0;
  int format = -1;
  int outWidth = 0;
  int outHeight = 0;
  int colourspace = -1;
  int fullRange = -1;
  friend bool operator==(const ScalerKey&, const ScalerKey&) = default;
};

// The grab's bicubic at the stored size (only the pixel aspect changes there), so that a picture
// at its display size is the grab's to the bit. Reducing, an area average: it takes every source
// pixel into account as drawing the full picture smaller did, at a third of bicubic's cost.
int scaleFlags(const ScalerKey& key) {
  const bool reduced = key.outWidth * key.outHeight < key.width * key.height &&
                       key.outWidth <= key.width && key.outHeight <= key.height;
  return (reduced ? SWS_AREA : SWS_BICUBIC) | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT;
}

}  // namespace

struct VideoFrameReader::State {
  State(SharedBytes bytes, CancelToken token)
      : cancel(std::move(token)),
        input(std::move(bytes), "Input has an unsupported or unrecognizable format.", cancel) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() { stopDecoding(); }

  CancelToken cancel;
  media::MemoryInput input;
  AVFormatContext* format = nullptr;  // owned by `input`
  AVStream* stream = nullptr;
  std::optional<media::Decoder> decoder;
  media::PacketPtr packet = media::makePacket();
  int rotation = 0;
  std::int64_t startTs = 0;
  double firstSeconds = 0;
  double durationSeconds = 0;
  bool clampToDuration = false;

  // Decoding runs ahead on a thread of its own (started on the first request), so that it goes
  // on while the caller scales and renders. While it runs, only that thread touches the demuxer
  // and the decoder; the fields below up to `mutex` are its own.
  std::thread decoding;
  std::int64_t decodedCount = 0;
  bool flushed = false;       // the end of input was sent to the decoder
  bool decoderEnded = false;  // the decoder has given its last frame
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<NumberedFrame> ready;   // decoded, in presentation order; guarded by `mutex`
  bool decodingDone = false;         // guarded by `mutex`
  bool stopping = false;             // guarded by `mutex`
  std::exception_ptr decodingError;  // guarded by `mutex`

  // A plan (see prepare): its times and sizer, the pictures made for it in order (guarded by
  // `mutex`), and the caller's place in it.
  std::vector<double> plan;
  PictureSizer planSizer;
  std::deque<RgbaImage> prepared;
  std::size_t planCursor = 0;
  std::vector<std::int64_t> planTargets;  // the plan's time stamps, rising
  std::set<std::int64_t> readPts;         // of the packets read so far, while following a plan

  // The position among the frames: `shown` is the last frame not after the previous target,
  // `ahead` the first frame past it (kept for the next call), `ended` once every frame has been
  // taken. These and the scaler below are the decoding thread's while it follows a plan, the
  // caller's otherwise.
  NumberedFrame shown;
  NumberedFrame ahead;
  bool ended = false;
  std::int64_t lastTargetTs = std::numeric_limits<std::int64_t>::min();

  media::SwsPtr scaler;
  ScalerKey scalerKey;
  // The picture handed out last, returned again when the same frame is asked for at the same size
  // (a GIF faster than its source shows frames twice).
  std::int64_t cachedNumber = -1;
  PictureSize cachedSize;
  RgbaImage cached;

  void open() {
    format = input.context();
    // A failure here is not fatal: the streams found so far may still decode.
    avformat_find_stream_info(format, nullptr);
    const AVCodec* codec = nullptr;
    const int index = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (index == AVERROR_STREAM_NOT_FOUND) fail(kNoVideoFrameMessage);
    if (index < 0 || !codec) fail(kNoFrameAtTimeMessage);
    stream = format->streams[index];
    for (unsigned i = 0; i < format->nb_streams; ++i) {
      if (static_cast<int>(i) != index) format->streams[i]->discard = AVDISCARD_ALL;
    }
    // Cover art attached to an audio file is not a video track.
    if (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) fail(kNoVideoFrameMessage);
    // FFmpeg picks the thread count from the cores (frame and slice threads, its default). A
    // frame that fails to decode ends the track: no picture is shown after a broken one.
    decoder.emplace(stream, kNoFrameAtTimeMessage, media::kAllCores,
                    media::DamagedFrames::kEndTrack);
    rotation = media::rotationDegrees(stream);
    startTs = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
    firstSeconds = static_cast<double>(startTs) * av_q2d(stream->time_base);
  }

  // The time stamp a requested time selects, clamped into the media.
  std::int64_t targetTimestamp(double timeSeconds) const {
    double target = std::max(0.0, std::isfinite(timeSeconds) ? timeSeconds : 0.0);
    if (clampToDuration) target = std::min(target, std::max(0.0, durationSeconds - 0.02));
    target = std::max(firstSeconds, target);
    // A tiny allowance so a time computed as k ÷ rate lands on the frame stamped at that instant.
    return static_cast<std::int64_t>(std::floor(target / av_q2d(stream->time_base) + 1e-6));
  }

  // Whether the frame of `read` cannot be shown at any planned time: a frame read earlier lies
  // after it but not after the first planned time stamp at or after it, so that frame (or a later
  // one) is shown instead. With B-frames the frames after a B-frame are read before it. The
  // decoder then skips the frame when no other frame refers to it: the pictures of the others
  // stay exactly as they are.
  bool unneeded(const AVPacket& read) const {
    if (planTargets.empty() || read.pts == AV_NOPTS_VALUE || (read.flags & AV_PKT_FLAG_KEY)) {
      return false;
    }
    const auto target = std::lower_bound(planTargets.begin(), planTargets.end(), read.pts);
    if (target == planTargets.end()) return false;
    const auto later = readPts.upper_bound(read.pts);
    return later != readPts.end() && *later <= *target;
  }

  // Decodes again from the start, without a plan.
  void restart() {
    stopDecoding();
    plan.clear();
    planTargets.clear();
    readPts.clear();
    planSizer = nullptr;
    lastTargetTs = std::numeric_limits<std::int64_t>::min();
    shown = {};
    ahead = {};
    ended = false;
    flushed = false;
    decoderEnded = false;
    decoder->flush();
    if (av_seek_frame(format, stream->index, startTs, AVSEEK_FLAG_BACKWARD) < 0) {
      fail(kNoFrameAtTimeMessage);
    }
  }

  void endInput() {
    decoder->sendPacket(nullptr);  // flushes the decoder's delayed frames
    flushed = true;
  }

  // The next frame in presentation order; an empty frame at the end of the track.
  NumberedFrame decodeNext() {
    media::FramePtr frame = media::makeFrame();
    while (!decoderEnded) {
      const media::DecodeStatus received = decoder->receiveFrame(frame.get());
      if (received == media::DecodeStatus::kFrame) {
        const AVRational aspect = av_guess_sample_aspect_ratio(format, stream, frame.get());
        return {std::move(frame), decodedCount++, aspect};
      }
      if (received == media::DecodeStatus::kEnded || flushed) {
        decoderEnded = true;
        break;
      }
      cancel.throwIfCancelled();
      const int status = av_read_frame(format, packet.get());
      if (status < 0) {
        cancel.throwIfCancelled();
        endInput();
        continue;
      }
      if (packet->stream_index != stream->index) {
        av_packet_unref(packet.get());
        continue;
      }
      decoder->context()->skip_frame = unneeded(*packet) ? AVDISCARD_NONREF : AVDISCARD_DEFAULT;
      if (packet->pts != AV_NOPTS_VALUE) readPts.insert(packet->pts);
      // A corrupt packet is skipped, as players do.
      decoder->sendPacket(packet.get());
      av_packet_unref(packet.get());
    }
    return {};
  }

  // The decoding thread's loop: decodes until kFramesAhead frames wait, the track ends, decoding
  // fails (the error goes to the caller) or stopDecoding asks it to stop.
  void decodeAhead() {
    try {
      for (;;) {
        {
          std::unique_lock lock(mutex);
          changed.wait(lock, [&] { return stopping || ready.size() < kFramesAhead; });
          if (stopping) return;
        }
        NumberedFrame next = decodeNext();
        const std::lock_guard lock(mutex);
        if (!next.frame) {
          decodingDone = true;
          changed.notify_all();
          return;
        }
        ready.push_back(std::move(next));
        changed.notify_all();
      }
    } catch (...) {
      const std::lock_guard lock(mutex);
      decodingError = std::current_exception();
      decodingDone = true;
      changed.notify_all();
    }
  }

  // The decoding thread's loop with a plan: picks and scales the planned frames in order, until
  // kFramesAhead pictures wait, the plan is done or stopDecoding asks it to stop.
  void prepareAhead() {
    try {
      for (const double time : plan) {
        {
          std::unique_lock lock(mutex);
          changed.wait(lock, [&] { return stopping || prepared.size() < kFramesAhead; });
          if (stopping) return;
        }
        const NumberedFrame* found = advanceTo(targetTimestamp(time), Source::kDecoder);
        if (!found) fail(kNoFrameAtTimeMessage);
        RgbaImage picture = this->picture(*found, planSizer);
        const std::lock_guard lock(mutex);
        prepared.push_back(std::move(picture));
        changed.notify_all();
      }
    } catch (...) {
      const std::lock_guard lock(mutex);
      decodingError = std::current_exception();
    }
    const std::lock_guard lock(mutex);
    decodingDone = true;
    changed.notify_all();
  }

  // The next planned picture.
  RgbaImage takePrepared() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return !prepared.empty() || decodingDone; });
    if (prepared.empty()) {
      if (decodingError) std::rethrow_exception(decodingError);
      fail(kNoFrameAtTimeMessage);
    }
    RgbaImage picture = std::move(prepared.front());
    prepared.pop_front();
    ++planCursor;
    changed.notify_all();
    return picture;
  }

  void stopDecoding() {
    if (!decoding.joinable()) return;
    {
      const std::lock_guard lock(mutex);
      stopping = true;
    }
    changed.notify_all();
    decoding.join();
    ready.clear();
    prepared.clear();
    decodingDone = false;
    stopping = false;
    decodingError = nullptr;
  }

  // The next frame in presentation order; an empty frame at the end of the track.
  NumberedFrame takeNext() {
    if (!decoding.joinable()) decoding = std::thread([this] { decodeAhead(); });
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return !ready.empty() || decodingDone; });
    if (ready.empty()) {
      if (decodingError) std::rethrow_exception(decodingError);
      return {};
    }
    NumberedFrame next = std::move(ready.front());
    ready.pop_front();
    changed.notify_all();
    return next;
  }

  // Moves the decoding position to the frame shown at `targetTs`; returns that frame (the first
  // frame when every frame lies after it), or null when nothing decodes.
  // Frames come from the decoding thread's queue (kQueue), or straight from the decoder when the
  // decoding thread itself follows a plan (kDecoder).
  enum class Source { kQueue, kDecoder };
  const NumberedFrame* advanceTo(std::int64_t targetTs, Source source) {
    if (targetTs < lastTargetTs) restart();
    lastTargetTs = targetTs;
    for (;;) {
      if (ahead.frame) {
        const std::int64_t pts = ahead.frame->best_effort_timestamp;
        if (pts != AV_NOPTS_VALUE && pts > targetTs) break;
        shown = std::move(ahead);
        ahead = {};
      }
      if (ended) break;
      cancel.throwIfCancelled();
      ahead = source == Source::kDecoder ? decodeNext() : takeNext();
      ended = !ahead.frame;
    }
    if (shown.frame) return &shown;
    if (ahead.frame) return &ahead;
    return nullptr;
  }

  RgbaImage picture(const NumberedFrame& found, const PictureSizer& sizer) {
    const AVFrame* frame = found.frame.get();
    const std::int64_t number = found.number;
    const AVRational aspect = found.aspect;
    const int width = frame->width;
    const int height = frame->height;
    if (width <= 0 || height <= 0 || !frame->data[0]) fail(kNoFrameAtTimeMessage);
    int displayWidth = width;
    if (aspect.num > 0 && aspect.den > 0 && aspect.num != aspect.den) {
      displayWidth = std::max(1, static_cast<int>(std::lround(width * av_q2d(aspect))));
    }
    if (!fitsImageLimits(displayWidth, height)) fail(kImageDimensionsMessage);
    const bool sideways = rotation == 90 || rotation == 270;
    const PictureSize display =
        sideways ? PictureSize{height, displayWidth} : PictureSize{displayWidth, height};
    const PictureSize wanted = sizer ? sizer(display) : display;
    if (!fitsImageLimits(wanted.width, wanted.height)) fail(kImageDimensionsMessage);
    if (number == cachedNumber && wanted == cachedSize) return cached;

    // The picture is scaled before it is turned upright, so its sides swap for a quarter turn.
    const int outWidth = sideways ? wanted.height : wanted.width;
    const int outHeight = sideways ? wanted.width : wanted.height;
    // Untagged video follows the usual convention: BT.709 from 720 lines up, BT.601 below.
    int colourspace = frame->colorspace;
    if (colourspace == AVCOL_SPC_UNSPECIFIED || colourspace == AVCOL_SPC_RGB) {
      colourspace = height >= 720 ? SWS_CS_ITU709 : SWS_CS_ITU601;
    }
    const int fullRange = frame->color_range == AVCOL_RANGE_JPEG ? 1 : 0;
    const ScalerKey key{width, height, frame->format, outWidth, outHeight, colourspace, fullRange};
    if (!scaler || !(key == scalerKey)) {
      scaler.reset();
      scaler.reset(sws_getContext(width, height, static_cast<AVPixelFormat>(frame->format),
                                  outWidth, outHeight, AV_PIX_FMT_RGBA, scaleFlags(key), nullptr,
                                  nullptr, nullptr));
      if (!scaler) fail(kNoFrameAtTimeMessage);
      sws_setColorspaceDetails(scaler.get(), sws_getCoefficients(colourspace), fullRange,
                               sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
      scalerKey = key;
    }
    RgbaImage scaled(outWidth, outHeight);
    std::uint8_t* planes[4] = {scaled.pixels.data(), nullptr, nullptr, nullptr};
    int strides[4] = {static_cast<int>(scaled.stride()), 0, 0, 0};
    if (sws_scale(scaler.get(), frame->data, frame->linesize, 0, height, planes, strides) <= 0) {
      fail(kNoFrameAtTimeMessage);
    }
    RgbaImage upright = rotation == 0
                            ? std::move(scaled)
                            : applyExifOrientation(std::move(scaled), exifOrientationFor(rotation));
    cached = upright;
    cachedNumber = number;
    cachedSize = wanted;
    return upright;
  }
};

VideoFrameReader::VideoFrameReader(SharedBytes bytes, std::optional<double> durationSeconds,
                                   CancelToken cancel) {
  cancel.throwIfCancelled();
  state_ = std::make_unique<State>(std::move(bytes), std::move(cancel));
  state_->open();
  if (durationSeconds) {
    state_->durationSeconds = *durationSeconds;
  } else if (state_->format->duration != AV_NOPTS_VALUE) {
    state_->durationSeconds = static_cast<double>(state_->format->duration) / AV_TIME_BASE;
  }
  state_->clampToDuration = durationSeconds.has_value() || state_->durationSeconds > 0;
}

VideoFrameReader::~VideoFrameReader() = default;

RgbaImage VideoFrameReader::frameAt(double timeSeconds, const PictureSizer& sizer) {
  State& state = *state_;
  state.cancel.throwIfCancelled();
  if (!state.plan.empty()) {
    if (state.planCursor < state.plan.size() && timeSeconds == state.plan[state.planCursor]) {
      return state.takePrepared();
    }
    state.restart();  // off the plan: on without one
  }
  const NumberedFrame* found =
      state.advanceTo(state.targetTimestamp(timeSeconds), State::Source::kQueue);
  state.cancel.throwIfCancelled();
  if (!found) fail(kNoFrameAtTimeMessage);
  return state.picture(*found, sizer);
}

void VideoFrameReader::prepare(std::vector<double> timesSeconds, PictureSizer sizer) {
  State& state = *state_;
  if (state.decoding.joinable() || state.decodedCount > 0) state.restart();
  if (timesSeconds.empty() || !std::is_sorted(timesSeconds.begin(), timesSeconds.end()) ||
      std::adjacent_find(timesSeconds.begin(), timesSeconds.end()) != timesSeconds.end()) {
    return;
  }
  state.plan = std::move(timesSeconds);
  for (const double time : state.plan) state.planTargets.push_back(state.targetTimestamp(time));
  state.planSizer = std::move(sizer);
  state.planCursor = 0;
  state.decoding = std::thread([&state] { state.prepareAhead(); });
}

}  // namespace zezido::image
