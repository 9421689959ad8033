#include "engine/media/ffmpeg_handles.h"

#include "engine/common/error.h"

namespace zezido::media {
namespace {
template <typename T>
T* orOutOfMemory(T* pointer) {
  if (!pointer) fail("Out of memory.");
  return pointer;
}
}  // namespace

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

std::string ffmpegErrorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

}  // namespace zezido::media
