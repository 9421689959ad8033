#pragma once
// Audio decoding into planar 32-bit float PCM, resampled to a chosen rate, either block by block
// (PcmDecoder: the MP3 export renders and encodes while it decodes) or whole (decodePcm).

#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "engine/common/bytes.h"
#include "engine/common/cancel.h"
#include "engine/media/codec.h"
#include "engine/media/ffmpeg_handles.h"
#include "engine/media/memory_io.h"

namespace zezido::mp3 {

struct PcmAudio {
  int rateHz = 0;
  int sourceChannels = 0;                    // the decoded track's own channel count
  std::vector<std::vector<float>> channels;  // one buffer per channel, equal lengths
  std::size_t frames() const { return channels.empty() ? 0 : channels[0].size(); }
  double durationSeconds() const { return rateHz > 0 ? static_cast<double>(frames()) / rateHz : 0; }
};

// Decodes the best audio track of a file block by block. Sources with more than two channels are
// mixed down to stereo. Not thread-safe (one thread); the cancel token may fire from any thread
// and is checked between packets (AbortError "Aborted").
class PcmDecoder {
 public:
  // Opens the track. Throws EngineError("This source has no audio track.") when there is none,
  // and "Input has an unsupported or unrecognizable format." when the file cannot be opened.
  PcmDecoder(SharedBytes bytes, CancelToken cancel);
  PcmDecoder(const PcmDecoder&) = delete;
  PcmDecoder& operator=(const PcmDecoder&) = delete;
  ~PcmDecoder();

  // The track as decoded: rate and channel count of its first decoded frame. The first call
  // decodes up to that frame, and fails with "Input has an unsupported or unrecognizable
  // format." when not one frame of the track decodes.
  int decodedRateHz();
  int sourceChannels();
  // Whether the track's first decoded frame holds 16-bit samples (then, at the decoded rate and
  // channel count, every block value is a 16-bit sample / 32768).
  bool sixteenBit();

  // Chooses the rate of the blocks (0: the decoded rate). Call once, before the first next().
  void start(int outRateHz);
  int outRateHz() const noexcept { return outRateHz_; }

  // The next block of PCM, one buffer per channel (at most two, equal lengths, at least one
  // sample), valid until the next call; nullptr at the end of the track. Damaged packets and
  // frames are skipped and a damaged tail ends the track; other failures throw the engine's
  // message for the FFmpeg code (media::ffmpegFailureMessage).
  const std::vector<std::vector<float>>* next();

 private:
  class Resampler;

  bool decodeMore();  // false at the end of the track
  void receiveFrames();
  void convert(const AVFrame* frame);

  CancelToken cancel_;
  media::MemoryInput input_;
  int streamIndex_ = -1;
  std::optional<media::Decoder> decoder_;
  media::PacketPtr packet_;
  media::FramePtr frame_;
  bool peeked_ = false;
  bool inputEnded_ = false;
  std::int64_t framesDecoded_ = 0;
  int readErrors_ = 0;
  bool drained_ = false;
  int firstRateHz_ = 0;
  int firstChannels_ = 0;
  int firstFormat_ = -1;
  int outRateHz_ = 0;
  int outChannels_ = 0;
  std::unique_ptr<Resampler> resampler_;
  std::deque<media::FramePtr> pending_;  // frames decoded but not yet converted
  std::vector<std::vector<float>> block_;
};

// Decodes the whole track. rateHz 0 keeps the decoded rate; otherwise the audio is resampled to
// rateHz. Fails as PcmDecoder does.
PcmAudio decodePcm(const SharedBytes& bytes, int rateHz, const CancelToken& cancel);

}  // namespace zezido::mp3
