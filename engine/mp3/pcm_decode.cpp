#include "engine/mp3/pcm_decode.h"

#include <algorithm>
#include <optional>

#include "engine/common/error.h"
#include "engine/media/ffmpeg_handles.h"
#include "engine/media/memory_io.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

namespace zezido::mp3 {
namespace {

void checkAv(int status, const char* what) {
  if (status < 0) fail(std::string("Audio decoding failed: ") + what + ": " + media::ffmpegErrorText(status));
}

class PcmCollector {
 public:
  PcmCollector(const AVCodecContext* decoder, int outRate) {
    int inChannels = decoder->ch_layout.nb_channels;
    if (inChannels <= 0) fail("Audio decoding failed: unknown channel layout");
    outChannels_ = std::min(inChannels, 2);
    AVChannelLayout inLayout;
    if (decoder->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
      av_channel_layout_default(&inLayout, inChannels);
    } else {
      checkAv(av_channel_layout_copy(&inLayout, &decoder->ch_layout), "layout");
    }
    AVChannelLayout outLayout;
    if (outChannels_ == inChannels) {
      checkAv(av_channel_layout_copy(&outLayout, &inLayout), "layout");
    } else {
      av_channel_layout_default(&outLayout, outChannels_);
    }
    outRate_ = outRate > 0 ? outRate : decoder->sample_rate;
    SwrContext* raw = nullptr;
    const int status = swr_alloc_set_opts2(&raw, &outLayout, AV_SAMPLE_FMT_FLTP, outRate_,
                                           &inLayout, decoder->sample_fmt, decoder->sample_rate, 0,
                                           nullptr);
    av_channel_layout_uninit(&inLayout);
    av_channel_layout_uninit(&outLayout);
    swr_.reset(raw);
    checkAv(status, "resampler");
    checkAv(swr_init(swr_.get()), "resampler");
    channels_.resize(static_cast<std::size_t>(outChannels_));
  }

  // frame == nullptr drains the resampler.
  void add(const AVFrame* frame) {
    const int inSamples = frame ? frame->nb_samples : 0;
    const int capacity = swr_get_out_samples(swr_.get(), inSamples);
    if (capacity <= 0) return;
    const std::size_t start = channels_[0].size();
    for (auto& channel : channels_) channel.resize(start + static_cast<std::size_t>(capacity));
    std::vector<std::uint8_t*> planes;
    for (auto& channel : channels_) planes.push_back(reinterpret_cast<std::uint8_t*>(channel.data() + start));
    const int converted =
        swr_convert(swr_.get(), planes.data(), capacity,
                    frame ? const_cast<const std::uint8_t**>(frame->extended_data) : nullptr,
                    inSamples);
    checkAv(converted, "resampling");
    for (auto& channel : channels_) channel.resize(start + static_cast<std::size_t>(converted));
  }

  PcmAudio finish(int sourceChannels) {
    PcmAudio audio;
    audio.rateHz = outRate_;
    audio.sourceChannels = sourceChannels;
    audio.channels = std::move(channels_);
    return audio;
  }

 private:
  media::SwrPtr swr_;
  int outChannels_ = 0;
  int outRate_ = 0;
  std::vector<std::vector<float>> channels_;
};

}  // namespace

PcmAudio decodePcm(const SharedBytes& bytes, int rateHz, const CancelToken& cancel) {
  media::MemoryInput input(bytes, "Input has an unsupported or unrecognizable format.", cancel);
  AVFormatContext* format = input.context();
  if (avformat_find_stream_info(format, nullptr) < 0) {
    cancel.throwIfCancelled(kAbortedMessage);
    fail("Input has an unsupported or unrecognizable format.");
  }
  const AVCodec* codec = nullptr;
  const int streamIndex = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
  if (streamIndex < 0) fail("This source has no audio track.");
  if (!codec) fail("Audio decoding failed: no decoder for this audio codec");
  AVStream* stream = format->streams[streamIndex];
  media::CodecContextPtr decoder = media::makeCodecContext(codec);
  checkAv(avcodec_parameters_to_context(decoder.get(), stream->codecpar), "decoder parameters");
  decoder->pkt_timebase = stream->time_base;
  checkAv(avcodec_open2(decoder.get(), codec, nullptr), "decoder");

  std::optional<PcmCollector> collector;
  media::PacketPtr packet = media::makePacket();
  media::FramePtr frame = media::makeFrame();
  auto receiveAll = [&] {
    for (;;) {
      const int status = avcodec_receive_frame(decoder.get(), frame.get());
      if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return;
      checkAv(status, "decode");
      if (!collector) collector.emplace(decoder.get(), rateHz);
      collector->add(frame.get());
      av_frame_unref(frame.get());
    }
  };
  for (;;) {
    cancel.throwIfCancelled(kAbortedMessage);
    const int status = av_read_frame(format, packet.get());
    if (status == AVERROR_EOF) break;
    if (status < 0) {
      cancel.throwIfCancelled(kAbortedMessage);
      break;  // a damaged tail ends the stream; what decoded so far stands
    }
    if (packet->stream_index == streamIndex) {
      const int sent = avcodec_send_packet(decoder.get(), packet.get());
      if (sent < 0 && sent != AVERROR(EAGAIN) && sent != AVERROR_INVALIDDATA) checkAv(sent, "decode");
      receiveAll();
    }
    av_packet_unref(packet.get());
  }
  avcodec_send_packet(decoder.get(), nullptr);
  receiveAll();
  if (!collector) {
    return PcmAudio{rateHz > 0 ? rateHz : decoder->sample_rate, decoder->ch_layout.nb_channels, {}};
  }
  collector->add(nullptr);
  return collector->finish(decoder->ch_layout.nb_channels);
}

}  // namespace zezido::mp3
