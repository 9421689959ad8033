#pragma once
// Decoders, encoders and an in-memory muxer over FFmpeg's send/receive API. Each object owns its
// FFmpeg handles and is move-only; none is thread-safe (one job uses one object at a time), but
// independent objects may run on different threads.
//
// Decoder and Encoder are the engine's one decode/encode pump: every converter, frame grab and
// sample decoder sends and receives through them, so EAGAIN and end-of-stream, draining,
// damaged packets and frames, and the mapping of FFmpeg's error codes to the engine's messages
// (ffmpegFailureMessage) are decided here once. A step answers a DecodeStatus:
//
//   decoder                                   status
//   receiveFrame before any packet            kNeedsInput
//   receiveFrame after a packet               kFrame for each frame it gave, then kNeedsInput
//   sendPacket(nullptr), then receiveFrame    kFrame for each delayed frame, then kEnded
//   receiveFrame after kEnded                 kEnded (until flush)
//   sendPacket of a damaged packet            false (skipped; the next packet may be fine)
//   flush, then receiveFrame                  kNeedsInput (decoding starts again)
//
//   encoder                                   status
//   receivePacket before any frame            kNeedsInput
//   receivePacket after a frame               kFrame for each packet, then kNeedsInput
//   sendFrame(nullptr), then receivePacket    kFrame for each delayed packet, then kEnded
//
// Any other failure throws EngineError with the engine's message for the code (input side for
// decoding, output side for encoding).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/bytes.h"
#include "engine/media/ffmpeg_handles.h"
#include "engine/media/memory_io.h"

namespace zezido::media {

// 0 asks FFmpeg for one thread per core.
inline constexpr int kAllCores = 0;

enum class DecodeStatus {
  kFrame = 1,       // a frame (decoder) or packet (encoder) was received
  kNeedsInput = 2,  // send the next packet or frame (or nullptr to drain)
  kEnded = 3,       // drained: no more frames will come
};

// What receiveFrame does with frames the decoder reports damaged: skip them, as players do (up to
// 64 in a row, then it asks for input), or end the track there, as a reader that must not show a
// picture after a broken one does.
enum class DamagedFrames { kSkip = 1, kEndTrack = 2 };

// A decoder for one stream of an opened input. Times of received frames are in the stream's
// time base (frame->best_effort_timestamp is the one to use).
class Decoder {
 public:
  // Opens FFmpeg's decoder for the stream's codec with its parameters (extradata included).
  // Throws EngineError with `failureMessage` when there is no decoder or it refuses them.
  Decoder(const AVStream* stream, std::string_view failureMessage, int threadCount = kAllCores,
          DamagedFrames damagedFrames = DamagedFrames::kSkip);
  Decoder(Decoder&&) noexcept = default;
  Decoder& operator=(Decoder&&) noexcept = default;

  // True when FFmpeg has a decoder for the parameters and opens it (single-threaded, cheap).
  static bool canOpen(const AVCodecParameters* params);

  AVCodecContext* context() const noexcept { return context_.get(); }
  AVRational timeBase() const noexcept { return timeBase_; }
  int streamIndex() const noexcept { return streamIndex_; }

  // Sends one packet; nullptr starts draining. Returns false when the decoder rejected the
  // packet as damaged, whatever code it used (the caller may go on with the next one). Call
  // receiveFrame until it answers kNeedsInput before sending again. Throws EngineError
  // "Out of memory." or AbortError otherwise (see ffmpegFailureMessage).
  bool sendPacket(const AVPacket* packet);
  // Receives the next frame into `frame` (unreferencing what it held). Frames the decoder
  // reports damaged are handled as `damagedFrames` says (kEndTrack answers kEnded, and keeps
  // answering it until flush).
  DecodeStatus receiveFrame(AVFrame* frame);
  // Drops buffered state after a seek.
  void flush();

 private:
  CodecContextPtr context_;
  AVRational timeBase_{1, 1};
  int streamIndex_ = -1;
  DamagedFrames damagedFrames_ = DamagedFrames::kSkip;
  bool endedOnDamage_ = false;
};

// An encoder opened by FFmpeg encoder name ("libx264", "libvpx", "libopus", "aac", ...). The
// caller fills the context (size, pixel or sample format, rates, bitrate, time base) in
// `configure` before it is opened; AV_CODEC_FLAG_GLOBAL_HEADER is set when `globalHeader` is
// kWanted (most containers other than MPEG-TS and ADTS want it).
enum class GlobalHeader { kNotWanted = 1, kWanted = 2 };
class Encoder {
 public:
  template <typename Configure>
  Encoder(std::string_view encoderName, GlobalHeader globalHeader, Configure&& configure,
          OptionDictionary* options = nullptr)
      : Encoder(findEncoder(encoderName)) {
    if (globalHeader == GlobalHeader::kWanted) {
      context_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    }
    configure(context_.get());
    open(options);
  }
  Encoder(Encoder&&) noexcept = default;
  Encoder& operator=(Encoder&&) noexcept = default;

  // The named encoder, or nullptr when this FFmpeg build lacks it.
  static const AVCodec* find(std::string_view encoderName);

  AVCodecContext* context() const noexcept { return context_.get(); }

  // Sends one frame; nullptr starts draining. Throws EngineError (ffmpegFailureMessage, output
  // side) when the encoder fails.
  void sendFrame(const AVFrame* frame);
  // Receives the next packet (in the encoder's time base). kFrame means a packet arrived.
  DecodeStatus receivePacket(AVPacket* packet);

 private:
  static const AVCodec* findEncoder(std::string_view encoderName);
  explicit Encoder(const AVCodec* codec);
  void open(OptionDictionary* options);

  CodecContextPtr context_;
};

// Writes streams into a container in memory. Usage: addStream per encoder, writeHeader, then
// writePacket for every encoded packet, then finish.
class MemoryMuxer {
 public:
  // `formatName` is FFmpeg's muxer name ("mp4", "webm", "ogg", "wav", ...). Throws EngineError
  // when the muxer does not exist.
  explicit MemoryMuxer(std::string_view formatName);
  MemoryMuxer(const MemoryMuxer&) = delete;
  MemoryMuxer& operator=(const MemoryMuxer&) = delete;

  AVFormatContext* context() const noexcept { return format_.get(); }
  // Adds a stream with the encoder's parameters; returns its index. The encoder must outlive
  // the muxer's use of that stream (writePacket reads its time base).
  int addStream(const Encoder& encoder);
  // `options` (muxer options) keeps what the muxer did not use.
  void writeHeader(OptionDictionary* options = nullptr);
  // Rescales `packet` from `sourceTimeBase` to the stream's and interleaves it. Takes the
  // packet's reference (the packet is blank afterwards).
  void writePacket(AVPacket* packet, int streamIndex, AVRational sourceTimeBase);
  // Writes the trailer and hands over the bytes.
  Bytes finish();

 private:
  MemoryOutput output_;  // must outlive format_: declared first, destroyed last
  OutputFormatPtr format_;
  bool headerWritten_ = false;
};

// FFmpeg encoder names for an engine codec word, best first ("avc" → libx264, libopenh264;
// "opus" → libopus, opus; ...); empty for words without encoders. preferredEncoderName answers
// the first one this build has, or an empty string.
std::vector<std::string_view> encoderNamesFor(std::string_view codecWord);
std::string preferredEncoderName(std::string_view codecWord);

// The FFmpeg codec id for an engine codec word (AV_CODEC_ID_NONE when unknown).
AVCodecID codecIdFor(std::string_view codecWord);

// Drains `encoder` into `muxer` after a frame was sent (or nullptr to flush). Packets that come
// out without a duration get `missingDuration` (encoder time base): delaying video encoders such
// as libx264 leave it unset, and MP4 then ends the track at the last frame's start.
void pumpEncoder(Encoder& encoder, MemoryMuxer& muxer, int streamIndex, AVPacket* scratch,
                 std::int64_t missingDuration = 0);

}  // namespace zezido::media
