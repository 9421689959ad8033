#pragma once
// RAII owners for FFmpeg's C handles: one named deleter per type, one factory per owner. Owners
// are move-only unique_ptrs; the raw pointer comes out only through get(). Every FFmpeg handle in
// the engine lives in one of these, so no early return or exception can leak.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace zezido::media {

struct CodecContextDeleter {
  void operator()(AVCodecContext* context) const noexcept { avcodec_free_context(&context); }
};
struct FrameDeleter {
  void operator()(AVFrame* frame) const noexcept { av_frame_free(&frame); }
};
struct PacketDeleter {
  void operator()(AVPacket* packet) const noexcept { av_packet_free(&packet); }
};
struct SwsDeleter {
  void operator()(SwsContext* context) const noexcept { sws_freeContext(context); }
};
struct SwrDeleter {
  void operator()(SwrContext* context) const noexcept { swr_free(&context); }
};
struct ParserDeleter {
  void operator()(AVCodecParserContext* parser) const noexcept { av_parser_close(parser); }
};
struct AudioFifoDeleter {
  void operator()(AVAudioFifo* fifo) const noexcept { av_audio_fifo_free(fifo); }
};
// An input format context opened with avformat_open_input.
struct InputFormatDeleter {
  void operator()(AVFormatContext* context) const noexcept { avformat_close_input(&context); }
};
// An output format context made with avformat_alloc_output_context2. Its pb (if any) belongs to
// whoever set it (usually a MemoryOutput), not to this owner.
struct OutputFormatDeleter {
  void operator()(AVFormatContext* context) const noexcept { avformat_free_context(context); }
};
// An AVIOContext made with avio_alloc_context: frees its buffer and the context.
struct AvioDeleter {
  void operator()(AVIOContext* context) const noexcept {
    if (context) av_freep(&context->buffer);
    avio_context_free(&context);
  }
};

using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using SwsPtr = std::unique_ptr<SwsContext, SwsDeleter>;
using SwrPtr = std::unique_ptr<SwrContext, SwrDeleter>;
using ParserPtr = std::unique_ptr<AVCodecParserContext, ParserDeleter>;
using AudioFifoPtr = std::unique_ptr<AVAudioFifo, AudioFifoDeleter>;
using InputFormatPtr = std::unique_ptr<AVFormatContext, InputFormatDeleter>;
using OutputFormatPtr = std::unique_ptr<AVFormatContext, OutputFormatDeleter>;
using AvioPtr = std::unique_ptr<AVIOContext, AvioDeleter>;

// Owns an option dictionary (encoder and muxer options). Every AVDictionary the engine builds
// lives in one of these. FFmpeg calls that consume options (avcodec_open2, avformat_write_header)
// take address() and may replace the dictionary with the options they did not use.
class OptionDictionary {
 public:
  OptionDictionary() = default;
  OptionDictionary(OptionDictionary&& other) noexcept
      : dictionary_(std::exchange(other.dictionary_, nullptr)) {}
  OptionDictionary& operator=(OptionDictionary&& other) noexcept {
    if (this != &other) {
      av_dict_free(&dictionary_);
      dictionary_ = std::exchange(other.dictionary_, nullptr);
    }
    return *this;
  }
  OptionDictionary(const OptionDictionary&) = delete;
  OptionDictionary& operator=(const OptionDictionary&) = delete;
  ~OptionDictionary() { av_dict_free(&dictionary_); }

  // Sets (or replaces) one option. Throws EngineError("Out of memory.") when FFmpeg cannot
  // allocate.
  void set(const char* key, const char* value);
  // The value in decimal, as FFmpeg's own av_dict_set_int writes it.
  void setInt(const char* key, std::int64_t value);

  AVDictionary* get() const noexcept { return dictionary_; }
  AVDictionary** address() noexcept { return &dictionary_; }

 private:
  AVDictionary* dictionary_ = nullptr;
};

// Factories. Each throws EngineError("Out of memory.") when FFmpeg cannot allocate.
CodecContextPtr makeCodecContext(const AVCodec* codec);
FramePtr makeFrame();
PacketPtr makePacket();
ParserPtr makeParser(AVCodecID codec);
AudioFifoPtr makeAudioFifo(AVSampleFormat format, int channels, int initialSamples);

// The engine's message for an FFmpeg error code. FFmpeg's own descriptions ("Invalid data found
// when processing input", "Error number -50531338 occurred", "Not yet implemented in FFmpeg,
// patches welcome") say nothing a person can act on, so they never reach a user:
//   AVERROR(ENOMEM)                          "Out of memory."
//   AVERROR_EXIT (the interrupt callback)    "Cancelled"
//   any other code, FfmpegSide::kInput       kDamagedInputMessage (opening, demuxing or decoding
//                                            the source: damaged or unsupported data)
//   any other code, FfmpegSide::kOutput      kNoOutputMessage (scaling, resampling, encoding or
//                                            writing the output)
enum class FfmpegSide { kInput = 1, kOutput = 2 };
inline constexpr std::string_view kDamagedInputMessage =
    "Input has an unsupported or unrecognizable format.";
inline constexpr std::string_view kNoOutputMessage = "No output produced.";
std::string ffmpegFailureMessage(int code, FfmpegSide side);
// Throws EngineError with ffmpegFailureMessage; AVERROR_EXIT throws AbortError "Cancelled".
[[noreturn]] void failWithFfmpegCode(int code, FfmpegSide side);

// True for codes that mean "this packet is damaged" to a decoder or demuxer, after which the
// next packet may be fine; false for a lack of memory and for cancellation, which end the work.
bool isDamageCode(int code);

// Silences FFmpeg's own log lines (encoder banners, statistics). Failures still reach the user as
// the engine's messages. Call once at start, before any other thread uses FFmpeg.
void silenceFfmpegLog();

}  // namespace zezido::media
