/*
 * Wraps FFmpeg's send/receive decode and encode calls and an in-memory muxer, and turns FFmpeg
 * return codes into DecodeStatus answers or engine errors. Decoder sorts each code into end of
 * stream, need more input, a damaged packet or frame to skip, or a failure, and flush clears its
 * damage-ended state. Encoder packets go through pumpEncoder into MemoryMuxer, which converts each
 * packet from the encoder's time base to its stream's own. MemoryMuxer needs addStream, then
 * writeHeader, then writePacket calls, then finish, in that order.
 */
#include "engine/media/codec.h"

#include <string>

#include "engine/common/error.h"

namespace zezido::media {
namespace {
// Frames in a row that a decoder may report damaged before receiveFrame gives up on the packet.
constexpr int kMaxDamagedFrames = 64;

// Encoder and muxer failures go through here so that they carry the output-side message.
[[noreturn]] void failOnOutput(int code) { failWithFfmpegCode(code, FfmpegSide::kOutput); }
}  // namespace

// The stream's time base is kept so callers can read frame times in it after the stream is gone.
Decoder::Decoder(const AVStream* stream, std::string_view failureMessage, int threadCount,
                 DamagedFrames damagedFrames)
    : timeBase_(stream->time_base), streamIndex_(stream->index), damagedFrames_(damagedFrames) {
  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  if (!codec) fail(std::string(failureMessage));
  context_ = makeCodecContext(codec);
  if (avcodec_parameters_to_context(context_.get(), stream->codecpar) < 0) {
    fail(std::string(failureMessage));
  }
  // Tells the decoder which time base incoming packet timestamps use, so best_effort_timestamp
  // comes out in the stream's time base.
  context_->pkt_timebase = stream->time_base;
  context_->thread_count = threadCount;
  if (avcodec_open2(context_.get(), codec, nullptr) < 0) fail(std::string(failureMessage));
}

// Opens a throwaway single-threaded context, freed by its owner on return, to probe support
// without spawning worker threads. An allocation failure still throws rather than answering false.
bool Decoder::canOpen(const AVCodecParameters* params) {
  const AVCodec* codec = avcodec_find_decoder(params->codec_id);
  if (!codec) return false;
  CodecContextPtr context = makeCodecContext(codec);
  if (avcodec_parameters_to_context(context.get(), params) < 0) return false;
  context->thread_count = 1;
  return avcodec_open2(context.get(), codec, nullptr) >= 0;
}

bool Decoder::sendPacket(const AVPacket* packet) {
  const int status = avcodec_send_packet(context_.get(), packet);
  if (status == AVERROR_EOF) return true;  // already draining
  // Decoders answer damage with many codes (AVERROR_INVALIDDATA, AVERROR_PATCHWELCOME, EPERM,
  // private tags): all of them mean this packet is lost, not the track.
  if (isDamageCode(status)) return false;
  if (status < 0) failWithFfmpegCode(status, FfmpegSide::kInput);
  return true;
}

DecodeStatus Decoder::receiveFrame(AVFrame* frame) {
  if (endedOnDamage_) return DecodeStatus::kEnded;
  // damaged counts frames skipped in this call. Damaged answers at 0 through 63 continue, so 64
  // are dropped, and the 65th damaged answer in a row returns kNeedsInput.
  for (int damaged = 0;; ++damaged) {
    // A reused frame must be blank before FFmpeg fills it.
    av_frame_unref(frame);
    const int status = avcodec_receive_frame(context_.get(), frame);
    if (status == AVERROR(EAGAIN)) return DecodeStatus::kNeedsInput;
    if (status == AVERROR_EOF) return DecodeStatus::kEnded;
    if (isDamageCode(status)) {
      if (damagedFrames_ == DamagedFrames::kEndTrack) {
        // Remembered because FFmpeg would go on handing out frames. receiveFrame keeps answering
        // kEnded until flush clears this flag.
        endedOnDamage_ = true;
        return DecodeStatus::kEnded;
      }
      // A frame that failed to decode is skipped, as players do; the next one may be fine.
      if (damaged < kMaxDamagedFrames) continue;
      return DecodeStatus::kNeedsInput;
    }
    if (status < 0) failWithFfmpegCode(status, FfmpegSide::kInput);
    return DecodeStatus::kFrame;
  }
}

void Decoder::flush() {
  avcodec_flush_buffers(context_.get());
  // Without this reset, a kEndTrack decoder would stay ended after a seek.
  endedOnDamage_ = false;
}

const AVCodec* Encoder::find(std::string_view encoderName) {
  // Copied into a std::string because a string_view need not be NUL-terminated.
  return avcodec_find_encoder_by_name(std::string(encoderName).c_str());
}

const AVCodec* Encoder::findEncoder(std::string_view encoderName) {
  const AVCodec* codec = find(encoderName);
  if (!codec) fail("Encoder " + std::string(encoderName) + " is not available.");
  return codec;
}

Encoder::Encoder(const AVCodec* codec) : context_(makeCodecContext(codec)) {}

void Encoder::open(OptionDictionary* options) {
  const int status =
      avcodec_open2(context_.get(), context_->codec, options ? options->address() : nullptr);
  if (status < 0) failOnOutput(status);
}

void Encoder::sendFrame(const AVFrame* frame) {
  const int status = avcodec_send_frame(context_.get(), frame);
  if (status == AVERROR_EOF) return;  // already draining
  if (status < 0) failOnOutput(status);
}

DecodeStatus Encoder::receivePacket(AVPacket* packet) {
  // Drops any reference left in a reused scratch packet before FFmpeg writes into it.
  av_packet_unref(packet);
  const int status = avcodec_receive_packet(context_.get(), packet);
  if (status == AVERROR(EAGAIN)) return DecodeStatus::kNeedsInput;
  if (status == AVERROR_EOF) return DecodeStatus::kEnded;
  if (status < 0) failOnOutput(status);
  return DecodeStatus::kFrame;
}

MemoryMuxer::MemoryMuxer(std::string_view formatName) {
  AVFormatContext* raw = nullptr;
  const int status =
      avformat_alloc_output_context2(&raw, nullptr, std::string(formatName).c_str(), nullptr);
  // A nonzero status or a null context both mean the muxer name is unknown.
  if (status < 0 || !raw) fail("Container " + std::string(formatName) + " is not available.");
  format_.reset(raw);
  format_->pb = output_.io();
  // Marks pb as supplied by the caller, so libavformat neither opens nor closes a file for it.
  // output_ keeps ownership.
  format_->flags |= AVFMT_FLAG_CUSTOM_IO;
}

int MemoryMuxer::addStream(const Encoder& encoder) {
  AVStream* stream = avformat_new_stream(format_.get(), nullptr);
  if (!stream) fail("Out of memory.");
  // Copies the encoder's parameters, including any global-header extradata, which is why the
  // encoder must already be open.
  const int status = avcodec_parameters_from_context(stream->codecpar, encoder.context());
  if (status < 0) failOnOutput(status);
  // Only a request. writeHeader may change the stream's time base, so writePacket reads it again
  // on every call.
  stream->time_base = encoder.context()->time_base;
  return stream->index;
}

void MemoryMuxer::writeHeader(OptionDictionary* options) {
  const int status = avformat_write_header(format_.get(), options ? options->address() : nullptr);
  if (status < 0) failOnOutput(status);
  headerWritten_ = true;
}

void MemoryMuxer::writePacket(AVPacket* packet, int streamIndex, AVRational sourceTimeBase) {
  AVStream* stream = format_->streams[streamIndex];
  // For example, pts 1024 in 1/48000 rescaled to a 1/1000 stream becomes 21.
  av_packet_rescale_ts(packet, sourceTimeBase, stream->time_base);
  packet->stream_index = streamIndex;
  const int status = av_interleaved_write_frame(format_.get(), packet);
  if (status < 0) failOnOutput(status);
}

Bytes MemoryMuxer::finish() {
  // A trailer with no header would be meaningless, so this order is enforced.
  if (!headerWritten_) fail("The container header was not written.");
  const int status = av_write_trailer(format_.get());
  if (status < 0) failOnOutput(status);
  return output_.take();
}

std::vector<std::string_view> encoderNamesFor(std::string_view codecWord) {
  // Lists run best first. For "avc" on a build with only libopenh264, preferredEncoderName answers
  // "libopenh264".
  if (codecWord == "avc") return {"libx264", "libopenh264"};
  if (codecWord == "hevc") return {"libx265"};
  if (codecWord == "vp8") return {"libvpx"};
  if (codecWord == "vp9") return {"libvpx-vp9"};
  if (codecWord == "av1") return {"libaom-av1", "libsvtav1", "librav1e"};
  if (codecWord == "aac") return {"aac", "libfdk_aac"};
  if (codecWord == "opus") return {"libopus", "opus"};
  if (codecWord == "mp3") return {"libmp3lame", "libshine"};
  if (codecWord == "flac") return {"flac"};
  if (codecWord == "vorbis") return {"libvorbis"};
  return {};
}

std::string preferredEncoderName(std::string_view codecWord) {
  for (std::string_view name : encoderNamesFor(codecWord)) {
    // The first name this build has wins. An unknown word gives an empty list and so an empty
    // string.
    if (Encoder::find(name)) return std::string(name);
  }
  return {};
}

AVCodecID codecIdFor(std::string_view codecWord) {
  if (codecWord == "avc") return AV_CODEC_ID_H264;
  if (codecWord == "hevc") return AV_CODEC_ID_HEVC;
  if (codecWord == "vp8") return AV_CODEC_ID_VP8;
  if (codecWord == "vp9") return AV_CODEC_ID_VP9;
  if (codecWord == "av1") return AV_CODEC_ID_AV1;
  if (codecWord == "aac") return AV_CODEC_ID_AAC;
  if (codecWord == "opus") return AV_CODEC_ID_OPUS;
  if (codecWord == "mp3") return AV_CODEC_ID_MP3;
  if (codecWord == "flac") return AV_CODEC_ID_FLAC;
  if (codecWord == "vorbis") return AV_CODEC_ID_VORBIS;
  return AV_CODEC_ID_NONE;
}

void pumpEncoder(Encoder& encoder, MemoryMuxer& muxer, int streamIndex, AVPacket* scratch,
                 std::int64_t missingDuration) {
  // Stops on kNeedsInput or kEnded. Only kFrame leaves a packet to write.
  while (encoder.receivePacket(scratch) == DecodeStatus::kFrame) {
    // With the default missingDuration of 0 this changes nothing. A 30 fps stream in time base
    // 1/30 would pass 1.
    if (scratch->duration <= 0) scratch->duration = missingDuration;
    muxer.writePacket(scratch, streamIndex, encoder.context()->time_base);
  }
}

}  // namespace zezido::media
