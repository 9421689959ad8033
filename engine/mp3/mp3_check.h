#pragma once
// The independent check of an encoded MP3, done while the stream arrives: every frame goes
// through FFmpeg's own MP3 parser and decoder (nothing of the encoder), and the samples a player
// would play are counted, the way FFmpeg's MP3 reader counts them: the Info tag frame is not
// audio, and the encoder delay and padding it records are left out.
//
// Not thread-safe (one thread). Never throws for bad data: a stream that does not decode simply
// yields no duration.

#include <cstdint>
#include <optional>

#include "engine/common/bytes.h"
#include "engine/media/ffmpeg_handles.h"

namespace zezido::mp3 {

class Mp3StreamCheck {
 public:
  Mp3StreamCheck();

  // The stream's bytes after its first frame (the Info tag frame, which the encoder completes
  // last), in order, in pieces of any size.
  void add(ByteView piece);

  // The stream is complete: `tagFrame` is its final first frame (empty when the stream has no
  // tag frame and all of it went through add()). Returns the playable duration in seconds, or
  // nullopt when nothing decoded, a frame failed to decode, or the tag frame is not a valid Info
  // tag.
  std::optional<double> finish(ByteView tagFrame);

 private:
  void parse(const std::uint8_t* data, int size);
  void decode(const std::uint8_t* data, int size);
  void receiveFrames();

  media::ParserPtr parser_;
  media::CodecContextPtr decoder_;
  media::PacketPtr packet_;
  media::FramePtr frame_;
  std::int64_t samples_ = 0;
  int rateHz_ = 0;
  bool failed_ = false;
};

}  // namespace zezido::mp3
