/*
 * Builds small test clips entirely in memory by feeding one encoder per requested track into a
 * MemoryMuxer. Video tracks carry a moving gradient and audio tracks a sine tone. makeClip opens
 * every track and writes the header with optional brand and movflags. It then repeatedly picks the
 * unflushed track whose next frame is earliest in seconds and sends that frame, or a flush once
 * the track's count is reached. Each packet the encoder returns is shifted by the track's start
 * time and written. Track holds pointers into the ClipSpec, which stays alive for the whole call.
 */
#include "engine/media/testing/clip_maker.h"

#include <cmath>
#include <memory>
#include <numbers>

#include "engine/common/error.h"
#include "engine/media/codec.h"
#include "engine/media/ffmpeg_handles.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
#include <libavutil/opt.h>
}

namespace zezido::media::testing {
namespace {

// Fast, quiet settings so that tests stay quick.
void speedOptions(std::string_view encoder, OptionDictionary& options) {
  if (encoder == "libx264") options.set("preset", "ultrafast");
  if (encoder == "libx265") {
    options.set("preset", "ultrafast");
    options.set("x265-params", "log-level=none");
  }
  if (encoder == "libvpx" || encoder == "libvpx-vp9") {
    options.set("deadline", "realtime");
    options.set("cpu-used", "8");
  }
  if (encoder == "libaom-av1") {
    options.set("cpu-used", "8");
    options.set("usage", "realtime");
  }
  if (encoder == "libsvtav1") options.set("preset", "12");
}

AVSampleFormat pickSampleFormat(const AVCodec* codec) {
  // Encoders that list no sample formats get planar float; otherwise the first listed format is
  // used, and storeSample must be able to write it.
  if (!codec->sample_fmts) return AV_SAMPLE_FMT_FLTP;
  return codec->sample_fmts[0];
}

// value lies in -1..1 and is scaled for the packed form of the frame's format. Planar formats keep
// one plane per channel, indexed by sample. Interleaved formats put channels side by side in plane
// 0, so in stereo, sample 5 of channel 1 lands in slot 11.
void storeSample(AVFrame* frame, int channel, int index, double value) {
  const auto format = static_cast<AVSampleFormat>(frame->format);
  const int channels = frame->ch_layout.nb_channels;
  const bool planar = av_sample_fmt_is_planar(format);
  std::uint8_t* base = planar ? frame->extended_data[channel] : frame->extended_data[0];
  const int slot = planar ? index : index * channels + channel;
  switch (av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_U8:
      // Unsigned 8-bit is centred on 128, so silence is 128 and 0.3 becomes 166.
      base[slot] = static_cast<std::uint8_t>(std::lround(value * 127 + 128));
      break;
    case AV_SAMPLE_FMT_S16:
      reinterpret_cast<std::int16_t*>(base)[slot] =
          static_cast<std::int16_t>(std::lround(value * 32767));
      break;
    case AV_SAMPLE_FMT_S32:
      reinterpret_cast<std::int32_t*>(base)[slot] =
          static_cast<std::int32_t>(std::lround(value * 2147483647.0));
      break;
    case AV_SAMPLE_FMT_FLT:
      reinterpret_cast<float*>(base)[slot] = static_cast<float>(value);
      break;
    case AV_SAMPLE_FMT_DBL:
      reinterpret_cast<double*>(base)[slot] = value;
      break;
    // Formats with no case here, such as 64-bit integers, stop the clip with an error.
    default:
      fail("Unsupported sample format in test clip.");
  }
}

// One track being written: its encoder, stream and the next frame to send.
struct Track {
  std::unique_ptr<Encoder> encoder;
  int stream = -1;
  bool video = false;
  const VideoTrackSpec* videoSpec = nullptr;
  const AudioTrackSpec* audioSpec = nullptr;
  std::int64_t next = 0;   // frame number (video) or sample offset (audio)
  std::int64_t total = 0;  // frames (video) or samples (audio)
  bool flushed = false;

  // Presentation time of the next unsent frame or sample, which makeClip compares to interleave
  // tracks. For example, video at 25 frames/s starting at 0.5 s with next 10 gives 0.9 s.
  double nextSeconds() const {
    return video ? startSeconds() + static_cast<double>(next) / videoSpec->frameRate
                 : startSeconds() + static_cast<double>(next) / audioSpec->sampleRate;
  }
  double startSeconds() const { return video ? videoSpec->startSeconds : audioSpec->startSeconds; }
};

std::unique_ptr<Encoder> openVideo(const VideoTrackSpec& spec) {
  OptionDictionary options;
  speedOptions(spec.encoder, options);
  return std::make_unique<Encoder>(
      spec.encoder, GlobalHeader::kWanted,
      [&](AVCodecContext* context) {
        context->width = spec.width;
        context->height = spec.height;
        context->pix_fmt = AV_PIX_FMT_YUV420P;
        // One tick per frame, so a frame's pts is simply its frame number.
        context->time_base = AVRational{1, spec.frameRate};
        context->framerate = AVRational{spec.frameRate, 1};
        context->sample_aspect_ratio = AVRational{spec.sampleAspectNum, spec.sampleAspectDen};
        if (spec.bitrate > 0) context->bit_rate = spec.bitrate;
        // A GOP of 1 makes each frame a key frame when keyFramesOnly is set; otherwise
        // keyFrameInterval applies.
        context->gop_size = spec.keyFramesOnly ? 1 : spec.keyFrameInterval;
        context->max_b_frames = spec.bFrames;
        context->thread_count = 1;
      },
      &options);
}

std::unique_ptr<Encoder> openAudio(const AudioTrackSpec& spec) {
  // The codec is looked up first, so a missing encoder fails with a message naming it and its
  // sample formats are known before the context is configured.
  const AVCodec* codec = Encoder::find(spec.encoder);
  if (!codec) fail("Encoder " + spec.encoder + " is not available.");
  return std::make_unique<Encoder>(spec.encoder, GlobalHeader::kWanted,
                                   [&](AVCodecContext* context) {
                                     context->sample_rate = spec.sampleRate;
                                     av_channel_layout_default(&context->ch_layout, spec.channels);
                                     context->sample_fmt = pickSampleFormat(codec);
                                     // One tick per sample, so audio pts count samples.
                                     context->time_base = AVRational{1, spec.sampleRate};
                                     if (spec.bitrate > 0) context->bit_rate = spec.bitrate;
                                     // Lets encoders that FFmpeg marks experimental open.
                                     context->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;
                                   });
}

// Luma is a diagonal ramp that shifts by 3 per frame. Both chroma planes are at half resolution,
// rounded up for odd sizes, and drift with n, so consecutive frames differ. Values wrap modulo 256
// through the cast; for example, x 10, y 20 in frame 2 gives luma 36.
void paintPicture(AVFrame* frame, std::int64_t n) {
  for (int y = 0; y < frame->height; ++y) {
    for (int x = 0; x < frame->width; ++x) {
      frame->data[0][y * frame->linesize[0] + x] = static_cast<std::uint8_t>(x + y + n * 3);
    }
  }
  for (int y = 0; y < (frame->height + 1) / 2; ++y) {
    for (int x = 0; x < (frame->width + 1) / 2; ++x) {
      frame->data[1][y * frame->linesize[1] + x] = static_cast<std::uint8_t>(128 + y - n);
      frame->data[2][y * frame->linesize[2] + x] = static_cast<std::uint8_t>(64 + x + n);
    }
  }
}

void sendNext(Track& track, AVFrame* frame) {
  AVCodecContext* context = track.encoder->context();
  // One frame object is reused for every call, so the previous buffers are dropped before new ones
  // are allocated.
  av_frame_unref(frame);
  if (track.video) {
    frame->format = context->pix_fmt;
    frame->width = context->width;
    frame->height = context->height;
    if (av_frame_get_buffer(frame, 0) < 0) fail("Out of memory.");
    paintPicture(frame, track.next);
    frame->pts = track.next;
    frame->pict_type = track.videoSpec->keyFramesOnly ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    track.next += 1;
  } else {
    // A fixed-size encoder gets its own frame_size; variable-size encoders, or encoders reporting
    // none, get 1024. The last frame takes whatever remains. For example, AAC at 48000 Hz for 1 s
    // sends 46 frames of 1024 samples, then 896.
    const bool variable = context->codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE;
    const int frameSize = context->frame_size > 0 && !variable ? context->frame_size : 1024;
    const auto count =
        static_cast<int>(std::min<std::int64_t>(frameSize, track.total - track.next));
    frame->format = context->sample_fmt;
    frame->sample_rate = context->sample_rate;
    frame->nb_samples = count;
    if (av_channel_layout_copy(&frame->ch_layout, &context->ch_layout) < 0) fail("Out of memory.");
    if (av_frame_get_buffer(frame, 0) < 0) fail("Out of memory.");
    // The phase is computed from the absolute sample index next + i, so the tone stays continuous
    // across frame boundaries.
    const double step = 2 * std::numbers::pi * track.audioSpec->frequencyHz / context->sample_rate;
    for (int i = 0; i < count; ++i) {
      const double value = 0.3 * std::sin(step * static_cast<double>(track.next + i));
      for (int c = 0; c < frame->ch_layout.nb_channels; ++c) storeSample(frame, c, i, value);
    }
    // pts counts samples here, matching the 1/sampleRate time base.
    frame->pts = track.next;
    track.next += count;
  }
  track.encoder->sendFrame(frame);
}

}  // namespace

std::vector<ReadOnlyContainerClip> readOnlyContainerClips() {
  // Specs built here keep every other default, giving 320 × 240 video at 25 frames/s for 25 frames
  // and one second of stereo.
  const auto video = [](const char* encoder) {
    VideoTrackSpec spec;
    spec.encoder = encoder;
    return spec;
  };
  const auto audio = [](const char* encoder, int sampleRate, std::int64_t bitrate) {
    AudioTrackSpec spec;
    spec.encoder = encoder;
    spec.sampleRate = sampleRate;
    spec.bitrate = bitrate;
    return spec;
  };
  return {
      {"mpeg_ps",
       ClipSpec{.muxer = "vob",
                .video = {video("mpeg2video")},
                .audio = {audio("mp2", 48000, 192000)}},
       "MPEG-PS (MPEG-2 Program Stream)", ".mpg"},
      {"avi",
       ClipSpec{.muxer = "avi",
                .video = {video("mpeg4")},
                .audio = {audio("libmp3lame", 44100, 128000)}},
       "AVI (Audio Video Interleaved)", ".avi"},
      {"flv",
       ClipSpec{.muxer = "flv",
                .video = {video("flv")},
                .audio = {audio("libmp3lame", 44100, 128000)}},
       "FLV (Flash Video)", ".flv"},
      {"wmv",
       ClipSpec{.muxer = "asf",
                .video = {video("wmv2")},
                .audio = {audio("wmav2", 44100, 128000)}},
       "ASF (Advanced / Active Streaming Format)", ".wmv"},
  };
}

bool encoderAvailable(std::string_view name) { return Encoder::find(name) != nullptr; }

// Stops at the first missing encoder; a spec with no tracks counts as available.
bool encodersAvailable(const ClipSpec& spec) {
  for (const auto& video : spec.video) {
    if (!encoderAvailable(video.encoder)) return false;
  }
  for (const auto& audio : spec.audio) {
    if (!encoderAvailable(audio.encoder)) return false;
  }
  return true;
}

Bytes makeClip(const ClipSpec& spec) {
  MemoryMuxer muxer(spec.muxer);
  std::vector<Track> tracks;
  // An unset flag leaves FFmpeg's disposition alone; true or false sets or clears only the default
  // bit.
  const auto setDefault = [&](int index, std::optional<bool> markedDefault) {
    if (!markedDefault) return;
    AVStream* stream = muxer.context()->streams[index];
    if (*markedDefault) {
      stream->disposition |= AV_DISPOSITION_DEFAULT;
    } else {
      stream->disposition &= ~AV_DISPOSITION_DEFAULT;
    }
  };
  for (const auto& video : spec.video) {
    Track track;
    track.video = true;
    track.videoSpec = &video;
    track.encoder = openVideo(video);
    track.stream = muxer.addStream(*track.encoder);
    track.total = video.frameCount;
    AVStream* stream = muxer.context()->streams[track.stream];
    stream->sample_aspect_ratio = AVRational{video.sampleAspectNum, video.sampleAspectDen};
    if (video.rotationDegrees != 0) {
      auto* matrix = reinterpret_cast<std::int32_t*>(
          av_stream_new_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(std::int32_t)));
      if (!matrix) fail("Out of memory.");
      av_display_rotation_set(matrix, -video.rotationDegrees);
    }
    setDefault(track.stream, video.markedDefault);
    // videoSpec points into spec.video, not into tracks, so moving the Track leaves it valid.
    tracks.push_back(std::move(track));
  }
  for (const auto& audio : spec.audio) {
    Track track;
    track.audioSpec = &audio;
    track.encoder = openAudio(audio);
    track.stream = muxer.addStream(*track.encoder);
    // Length is rounded to whole samples, so 1.0 s at 44100 Hz gives 44100.
    track.total = std::llround(audio.seconds * audio.sampleRate);
    setDefault(track.stream, audio.markedDefault);
    tracks.push_back(std::move(track));
  }

  OptionDictionary options;
  if (!spec.brand.empty()) options.set("brand", spec.brand.c_str());
  if (!spec.movFlags.empty()) options.set("movflags", spec.movFlags.c_str());
  muxer.writeHeader(&options);

  FramePtr frame = makeFrame();
  PacketPtr packet = makePacket();
  // Ties go to the earlier entry in tracks, video first, because only a strictly earlier time
  // replaces the choice. The loop ends once every track is flushed.
  while (true) {
    Track* nextTrack = nullptr;
    for (auto& track : tracks) {
      if (track.flushed) continue;
      if (!nextTrack || track.nextSeconds() < nextTrack->nextSeconds()) nextTrack = &track;
    }
    if (!nextTrack) break;
    // After a track's last frame, one more visit sends the end-of-stream flush and marks the track
    // done, so later passes skip it.
    if (nextTrack->next < nextTrack->total) {
      sendNext(*nextTrack, frame.get());
    } else {
      nextTrack->encoder->sendFrame(nullptr);
      nextTrack->flushed = true;
    }
    // Packets move by the track's start (in the encoder's time base) before they are written.
    const AVCodecContext* context = nextTrack->encoder->context();
    // For example, audio starting at 0.5 s with time base 1/48000 shifts by 24000 ticks; video at
    // 1/25 shifts by 12.5 ticks, rounded to 13.
    const std::int64_t shift = std::llround(nextTrack->startSeconds() / av_q2d(context->time_base));
    // Packets are drained after every send, so the muxer receives them in roughly ascending time
    // across tracks.
    while (nextTrack->encoder->receivePacket(packet.get()) == DecodeStatus::kFrame) {
      // A packet with no duration gets one frame tick for video, while audio keeps 0.
      if (packet->duration <= 0) packet->duration = nextTrack->video ? 1 : 0;
      if (packet->pts != AV_NOPTS_VALUE) packet->pts += shift;
      if (packet->dts != AV_NOPTS_VALUE) packet->dts += shift;
      muxer.writePacket(packet.get(), nextTrack->stream, context->time_base);
    }
  }
  return muxer.finish();
}

}  // namespace zezido::media::testing
