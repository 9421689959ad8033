/*
 * Builds FFmpeg handles inside owning pointers, throwing "Out of memory." when an allocation
 * returns null. Also sorts FFmpeg error codes into the engine's messages, cancellation and
 * damaged-packet cases that the codec code relies on.
 */
#include "engine/media/ffmpeg_handles.h"

#include <string>

#include "engine/common/error.h"

namespace zezido::media {
namespace {
template <typename T>
T* orOutOfMemory(T* pointer) {
  if (!pointer) fail("Out of memory.");
  return pointer;
}
}  // namespace

void OptionDictionary::set(const char* key, const char* value) {
  // With flags 0, av_dict_set copies the key and value and replaces an existing entry, so the
  // caller's strings need not outlive the call.
  if (av_dict_set(&dictionary_, key, value, 0) < 0) fail("Out of memory.");
}

void OptionDictionary::setInt(const char* key, std::int64_t value) {
  set(key, std::to_string(value).c_str());
}

CodecContextPtr makeCodecContext(const AVCodec* codec) {
  return CodecContextPtr(orOutOfMemory(avcodec_alloc_context3(codec)));
}
FramePtr makeFrame() { return FramePtr(orOutOfMemory(av_frame_alloc())); }
PacketPtr makePacket() { return PacketPtr(orOutOfMemory(av_packet_alloc())); }
ParserPtr makeParser(AVCodecID codec) { return ParserPtr(orOutOfMemory(av_parser_init(codec))); }
AudioFifoPtr makeAudioFifo(AVSampleFormat format, int channels, int initialSamples) {
  return AudioFifoPtr(orOutOfMemory(av_audio_fifo_alloc(format, channels, initialSamples)));
}

void silenceFfmpegLog() { av_log_set_level(AV_LOG_QUIET); }

std::string ffmpegFailureMessage(int code, FfmpegSide side) {
  // Memory and cancellation are checked first, so they keep their own meaning on either side.
  if (code == AVERROR(ENOMEM)) return "Out of memory.";
  if (code == AVERROR_EXIT) return std::string(kCancelledMessage);
  return std::string(side == FfmpegSide::kInput ? kDamagedInputMessage : kNoOutputMessage);
}

void failWithFfmpegCode(int code, FfmpegSide side) {
  // Cancellation throws an abort error instead of a plain one, so callers can tell it apart from a
  // failure.
  if (code == AVERROR_EXIT) failAborted();
  fail(ffmpegFailureMessage(code, side));
}

bool isDamageCode(int code) {
  // For example, AVERROR_INVALIDDATA is damage, while 0, AVERROR(EAGAIN) and AVERROR_EOF are not.
  return code < 0 && code != AVERROR(ENOMEM) && code != AVERROR_EXIT && code != AVERROR(EAGAIN) &&
         code != AVERROR_EOF;
}

}  // namespace zezido::media
