#include "engine/mp3/pcm_decode.h"

#include <algorithm>
#include <string>

#include "engine/common/error.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

namespace zezido::mp3 {
namespace {

// Read errors in a row after which the rest of the input counts as unreadable.
constexpr int kMaxReadErrors = 64;

// Every FFmpeg call here works on what the source holds, so a failure is the input's.
void checkAv(int status) {
  if (status < 0) media::failWithFfmpegCode(status, media::FfmpegSide::kInput);
}

// The frame's channel layout, with a default order when the decoder left it unspecified.
AVChannelLayout layoutOf(const AVFrame* frame) {
  AVChannelLayout layout{};  // zeroed: av_channel_layout_copy first releases the target
  if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
    av_channel_layout_default(&layout, frame->ch_layout.nb_channels);
  } else {
    checkAv(av_channel_layout_copy(&layout, &frame->ch_layout));
  }
  return layout;
}

}  // namespace

// Converts the decoder's frames of one input format into planar float at the output rate and
// channel count. A track whose format changes midway gets a new resampler (the old one is
// drained first).
class PcmDecoder::Resampler {
 public:
  Resampler(const AVFrame* frame, int outRateHz, int outChannels)
      : format_(frame->format),
        rateHz_(frame->sample_rate),
        channels_(frame->ch_layout.nb_channels) {
    if (channels_ <= 0) fail("Audio decoding failed: unknown channel layout");
    AVChannelLayout inLayout = layoutOf(frame);
    AVChannelLayout outLayout{};
    if (outChannels == channels_) {
      const int copied = av_channel_layout_copy(&outLayout, &inLayout);
      if (copied < 0) av_channel_layout_uninit(&inLayout);
      checkAv(copied);
    } else {
      av_channel_layout_default(&outLayout, outChannels);
    }
    SwrContext* raw = nullptr;
    const int status =
        swr_alloc_set_opts2(&raw, &outLayout, AV_SAMPLE_FMT_FLTP, outRateHz, &inLayout,
                            static_cast<AVSampleFormat>(format_), rateHz_, 0, nullptr);
    av_channel_layout_uninit(&inLayout);
    av_channel_layout_uninit(&outLayout);
    swr_.reset(raw);
    checkAv(status);
    checkAv(swr_init(swr_.get()));
  }

  bool accepts(const AVFrame* frame) const noexcept {
    return frame->format == format_ && frame->sample_rate == rateHz_ &&
           frame->ch_layout.nb_channels == channels_;
  }

  // Appends the converted samples of `frame` (nullptr drains the resampler) to `out`.
  void add(const AVFrame* frame, std::vector<std::vector<float>>& out) {
    const int inSamples = frame ? frame->nb_samples : 0;
    const int capacity = swr_get_out_samples(swr_.get(), inSamples);
    if (capacity <= 0) return;
    const std::size_t start = out[0].size();
    for (auto& channel : out) channel.resize(start + static_cast<std::size_t>(capacity));
    std::uint8_t* planes[2] = {};
    for (std::size_t k = 0; k < out.size(); ++k)
      planes[k] = reinterpret_cast<std::uint8_t*>(out[k].data() + start);
    const int converted = swr_convert(
        swr_.get(), planes, capacity,
        frame ? const_cast<const std::uint8_t**>(frame->extended_data) : nullptr, inSamples);
    if (converted < 0) {
      for (auto& channel : out) channel.resize(start);
      checkAv(converted);
    }
    for (auto& channel : out) channel.resize(start + static_cast<std::size_t>(converted));
  }

 private:
  media::SwrPtr swr_;
  int format_;
  int rateHz_;
  int channels_;
};

PcmDecoder::PcmDecoder(SharedBytes bytes, CancelToken cancel)
    : cancel_(cancel),
      input_(std::move(bytes), "Input has an unsupported or unrecognizable format.", cancel),
      packet_(media::makePacket()),
      frame_(media::makeFrame()) {
  AVFormatContext* format = input_.context();
  if (avformat_find_stream_info(format, nullptr) < 0) {
    cancel_.throwIfCancelled(kAbortedMessage);
    fail("Input has an unsupported or unrecognizable format.");
  }
  const AVCodec* codec = nullptr;
  streamIndex_ = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
  if (streamIndex_ < 0) fail("This source has no audio track.");
  if (!codec) fail("Audio decoding failed: no decoder for this audio codec");
  // One thread, as FFmpeg's default for audio.
  decoder_.emplace(format->streams[streamIndex_], media::kDamagedInputMessage, 1);
}

PcmDecoder::~PcmDecoder() = default;

void PcmDecoder::receiveFrames() {
  // A frame that failed to decode is skipped, as players do.
  while (decoder_->receiveFrame(frame_.get()) == media::DecodeStatus::kFrame) {
    ++framesDecoded_;
    media::FramePtr decoded = media::makeFrame();
    av_frame_move_ref(decoded.get(), frame_.get());
    pending_.push_back(std::move(decoded));
  }
}

bool PcmDecoder::decodeMore() {
  while (pending_.empty()) {
    if (inputEnded_) return false;
    cancel_.throwIfCancelled(kAbortedMessage);
    const int status = av_read_frame(input_.context(), packet_.get());
    if (status < 0 && media::isDamageCode(status) && ++readErrors_ <= kMaxReadErrors &&
        !avio_feof(input_.context()->pb)) {
      continue;  // a damaged stretch: the demuxer resynchronises on the next packet it can read
    }
    if (status >= 0) readErrors_ = 0;
    if (status < 0) {
      // The end, or a damaged tail, which ends the track: what decoded so far stands.
      if (status != AVERROR_EOF) cancel_.throwIfCancelled(kAbortedMessage);
      if (status == AVERROR(ENOMEM)) checkAv(status);
      inputEnded_ = true;
      decoder_->sendPacket(nullptr);
      receiveFrames();
      // Not one frame of the track decoded: the audio is damaged throughout, or not audio at all.
      if (framesDecoded_ == 0) fail(std::string(media::kDamagedInputMessage));
      continue;
    }
    if (packet_->stream_index == streamIndex_) {
      // A damaged packet (whatever code the decoder answers it with) is skipped.
      decoder_->sendPacket(packet_.get());
      receiveFrames();
    }
    av_packet_unref(packet_.get());
  }
  return true;
}

int PcmDecoder::decodedRateHz() {
  if (!peeked_) {
    decodeMore();
    peeked_ = true;
    if (!pending_.empty()) {
      firstRateHz_ = pending_.front()->sample_rate;
      firstChannels_ = pending_.front()->ch_layout.nb_channels;
      firstFormat_ = pending_.front()->format;
    } else {
      firstRateHz_ = decoder_->context()->sample_rate;
      firstChannels_ = decoder_->context()->ch_layout.nb_channels;
    }
  }
  return firstRateHz_;
}

bool PcmDecoder::sixteenBit() {
  decodedRateHz();
  return firstFormat_ == AV_SAMPLE_FMT_S16 || firstFormat_ == AV_SAMPLE_FMT_S16P;
}

int PcmDecoder::sourceChannels() {
  decodedRateHz();
  return firstChannels_;
}

void PcmDecoder::start(int outRateHz) {
  outRateHz_ = outRateHz > 0 ? outRateHz : decodedRateHz();
  outChannels_ = std::clamp(sourceChannels(), 1, 2);
  block_.assign(static_cast<std::size_t>(outChannels_), {});
}

void PcmDecoder::convert(const AVFrame* frame) {
  if (frame && (!resampler_ || !resampler_->accepts(frame))) {
    if (resampler_) resampler_->add(nullptr, block_);
    resampler_ = std::make_unique<Resampler>(frame, outRateHz_, outChannels_);
  }
  if (resampler_) resampler_->add(frame, block_);
}

const std::vector<std::vector<float>>* PcmDecoder::next() {
  if (block_.empty()) start(0);
  for (auto& channel : block_) channel.clear();
  while (block_[0].empty()) {
    if (!pending_.empty()) {
      const media::FramePtr frame = std::move(pending_.front());
      pending_.pop_front();
      convert(frame.get());
      continue;
    }
    if (drained_) return nullptr;
    if (!decodeMore()) {
      drained_ = true;
      convert(nullptr);  // what the resampler still holds
    }
  }
  return &block_;
}

PcmAudio decodePcm(const SharedBytes& bytes, int rateHz, const CancelToken& cancel) {
  PcmDecoder decoder(bytes, cancel);
  decoder.start(rateHz);
  PcmAudio audio;
  audio.rateHz = decoder.outRateHz();
  audio.sourceChannels = decoder.sourceChannels();
  bool any = false;
  while (const auto* block = decoder.next()) {
    if (!any) audio.channels.resize(block->size());
    any = true;
    for (std::size_t k = 0; k < block->size(); ++k) {
      audio.channels[k].insert(audio.channels[k].end(), (*block)[k].begin(), (*block)[k].end());
    }
  }
  return audio;
}

}  // namespace zezido::mp3
