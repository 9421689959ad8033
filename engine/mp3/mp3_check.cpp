#include "engine/mp3/mp3_check.h"

#include <algorithm>
#include <cstring>

namespace zezido::mp3 {
namespace {

// The samples FFmpeg's MP3 decoder delays its output by (the synthesis filter bank), which the
// LAME tag's delay does not include.
constexpr std::int64_t kDecoderDelaySamples = 528 + 1;

std::uint32_t bigEndian32(ByteView bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) << 24 |
         static_cast<std::uint32_t>(bytes[at + 1]) << 16 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 8 | bytes[at + 3];
}

// What an Info (or Xing) tag frame says about the stream's length.
struct InfoTag {
  std::int64_t frames = 0;  // audio frames after the tag; 0 when not recorded
  int samplesPerFrame = 0;
  std::int64_t startPadding = 0;  // encoder delay
  std::int64_t endPadding = 0;
  bool hasPadding = false;
};

std::optional<InfoTag> readInfoTag(ByteView frame) {
  if (frame.size() < 4) return std::nullopt;
  const std::uint32_t header = bigEndian32(frame, 0);
  if ((header & 0xffe00000u) != 0xffe00000u) return std::nullopt;
  const std::uint32_t version = (header >> 19) & 3;  // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
  const std::uint32_t layer = (header >> 17) & 3;    // 1: layer III
  if (version == 1 || layer != 1) return std::nullopt;
  const bool mpeg1 = version == 3;
  const bool mono = ((header >> 6) & 3) == 3;
  const std::size_t sideInfo = mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17);
  std::size_t at = 4 + sideInfo;
  if (frame.size() < at + 8) return std::nullopt;
  if (std::memcmp(frame.data() + at, "Info", 4) != 0 &&
      std::memcmp(frame.data() + at, "Xing", 4) != 0) {
    return std::nullopt;
  }
  InfoTag tag;
  tag.samplesPerFrame = mpeg1 ? 1152 : 576;
  const std::uint32_t flags = bigEndian32(frame, at + 4);
  at += 8;
  if (flags & 1) {
    if (frame.size() < at + 4) return std::nullopt;
    tag.frames = bigEndian32(frame, at);
    at += 4;
  }
  if (flags & 2) at += 4;    // byte count
  if (flags & 4) at += 100;  // seek table
  if (flags & 8) at += 4;    // quality
  // The LAME extension: encoder name (9), revision (1), low-pass (1), peak (4), track gain (2),
  // album gain (2), flags (1), bitrate (1), then 12 + 12 bits of delay and padding.
  if (frame.size() >= at + 24 && (std::memcmp(frame.data() + at, "LAME", 4) == 0 ||
                                  std::memcmp(frame.data() + at, "Lavf", 4) == 0 ||
                                  std::memcmp(frame.data() + at, "Lavc", 4) == 0)) {
    const std::uint32_t padding = static_cast<std::uint32_t>(frame[at + 21]) << 16 |
                                  static_cast<std::uint32_t>(frame[at + 22]) << 8 | frame[at + 23];
    tag.startPadding = padding >> 12;
    tag.endPadding = padding & 0xfff;
    tag.hasPadding = true;
  }
  return tag;
}

}  // namespace

Mp3StreamCheck::Mp3StreamCheck()
    : parser_(media::makeParser(AV_CODEC_ID_MP3)),
      packet_(media::makePacket()),
      frame_(media::makeFrame()) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MP3);
  if (!codec) {
    failed_ = true;
    return;
  }
  decoder_ = media::makeCodecContext(codec);
  if (avcodec_open2(decoder_.get(), codec, nullptr) < 0) failed_ = true;
}

void Mp3StreamCheck::add(ByteView piece) {
  if (!failed_ && !piece.empty()) parse(piece.data(), static_cast<int>(piece.size()));
}

void Mp3StreamCheck::parse(const std::uint8_t* data, int size) {
  // size 0 flushes the parser's last frame.
  do {
    std::uint8_t* frame = nullptr;
    int frameSize = 0;
    const int used = av_parser_parse2(parser_.get(), decoder_.get(), &frame, &frameSize, data, size,
                                      AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    if (used < 0) {
      failed_ = true;
      return;
    }
    data += used;
    size -= used;
    if (frameSize > 0) decode(frame, frameSize);
    if (failed_) return;
    if (used == 0 && frameSize == 0) return;
  } while (size > 0);
}

void Mp3StreamCheck::decode(const std::uint8_t* data, int size) {
  // A copy with the padding the decoder may read past the end.
  if (av_new_packet(packet_.get(), size) < 0) {
    failed_ = true;
    return;
  }
  std::memcpy(packet_->data, data, static_cast<std::size_t>(size));
  const int sent = avcodec_send_packet(decoder_.get(), packet_.get());
  av_packet_unref(packet_.get());
  // A frame the decoder rejects as invalid is skipped, as a player would; anything else fails.
  if (sent < 0 && sent != AVERROR_INVALIDDATA) {
    failed_ = true;
    return;
  }
  receiveFrames();
}

void Mp3StreamCheck::receiveFrames() {
  for (;;) {
    const int status = avcodec_receive_frame(decoder_.get(), frame_.get());
    if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return;
    if (status < 0) {
      failed_ = true;
      return;
    }
    samples_ += frame_->nb_samples;
    rateHz_ = frame_->sample_rate;
    av_frame_unref(frame_.get());
  }
}

std::optional<double> Mp3StreamCheck::finish(ByteView tagFrame) {
  if (failed_) return std::nullopt;
  parse(nullptr, 0);
  if (failed_) return std::nullopt;
  avcodec_send_packet(decoder_.get(), nullptr);
  receiveFrames();
  if (failed_ || samples_ <= 0 || rateHz_ <= 0) return std::nullopt;

  std::int64_t played = samples_;
  if (!tagFrame.empty()) {
    const std::optional<InfoTag> tag = readInfoTag(tagFrame);
    if (!tag) return std::nullopt;
    if (tag->hasPadding) {
      // As FFmpeg's reader: skip the delay at the start, drop what lies past the recorded end.
      if (tag->frames > 0) {
        played = std::min(
            played, tag->frames * tag->samplesPerFrame - tag->endPadding + kDecoderDelaySamples);
      }
      played = std::max<std::int64_t>(0, played - (tag->startPadding + kDecoderDelaySamples));
    }
  }
  if (played <= 0) return std::nullopt;
  return static_cast<double>(played) / rateHz_;
}

}  // namespace zezido::mp3
