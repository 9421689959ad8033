/*
 * Wraps one LAME handle per constant-bitrate stream and builds whole MP3 files with it. The
 * constructor sets up and initialises LAME. Each encode() or flush() call writes into one shared
 * output buffer, so every returned view is overwritten by the next call. encodeWithLame feeds
 * equal-length channels in kChunkSamples chunks and appends each view, then flushes. It then
 * copies the final Info tag frame from tagFrame() over the first bytes of the output. Input of
 * 16-bit samples is scaled to float and goes through the float path.
 */
#include "engine/mp3/lame_encode.h"

#include <algorithm>
#include <string>

#include "engine/common/error.h"

namespace zezido::mp3 {
namespace {

// Negative LAME status codes are errors and become fail() with the step name and the code; zero
// and positive byte counts pass through.
void check(int status, const char* what) {
  if (status < 0)
    fail(std::string("MP3 encoder failed: ") + what + " (" + std::to_string(status) + ")");
}

}  // namespace

// The output buffer holds LAME's worst case for one chunk: 1.25 × 18432 + 7200 = 30240 bytes. For
// that reason, encode() counts must stay at or below kChunkSamples.
LameEncoder::LameEncoder(int rateHz, int bitrateKbps, int channels)
    : lame_(lame_init()),
      channels_(channels),
      // LAME's worst case for n samples is 1.25 n + 7200 bytes.
      buffer_(static_cast<std::size_t>(1.25 * kChunkSamples) + 7200) {
  if (!lame_) fail("MP3 encoder could not start.");
  // lame_ is already constructed here, so when fail() throws, LameDeleter still closes the handle.
  if (channels != 1 && channels != 2) fail("Choose mono or stereo for MP3 output.");
  lame_set_in_samplerate(lame_.get(), rateHz);
  lame_set_out_samplerate(lame_.get(), rateHz);
  lame_set_num_channels(lame_.get(), channels);
  lame_set_mode(lame_.get(), channels == 1 ? MONO : JOINT_STEREO);
  lame_set_VBR(lame_.get(), vbr_off);
  lame_set_brate(lame_.get(), bitrateKbps);
  // With automatic ID3 tags off, the stream begins with the Info tag frame that
  // encodeWholeWithLame later overwrites in place.
  lame_set_write_id3tag_automatic(lame_.get(), 0);
  // lame_init_params must come after every setter, because it fixes the settings made above.
  check(lame_init_params(lame_.get()), "settings");
}

ByteView LameEncoder::encode(const float* left, const float* right, int count) {
  // For mono, left is passed for both channels, so the right pointer is never read.
  const int written =
      lame_encode_buffer_ieee_float(lame_.get(), left, channels_ == 2 ? right : left, count,
                                    buffer_.data(), static_cast<int>(buffer_.size()));
  check(written, "encode");
  // After check(), written is zero or positive, so the size conversion cannot wrap.
  return ByteView(buffer_.data(), static_cast<std::size_t>(written));
}

ByteView LameEncoder::encode(const std::int16_t* left, const std::int16_t* right, int count) {
  // LAME is fed float either way, sample / 32768: the values a 16-bit track decodes to, so the
  // stream is the one the float samples give.
  const auto size = static_cast<std::size_t>(count);
  // wide_ is reused across calls and only resized. For mono, wide_[1] stays empty and wide_[0] is
  // passed for both channels.
  wide_[0].resize(size);
  wide_[1].resize(channels_ == 2 ? size : 0);
  // Dividing by 32768 maps -32768 to exactly -1.0 and 32767 to about 0.99997.
  for (std::size_t i = 0; i < size; ++i) wide_[0][i] = static_cast<float>(left[i]) / 32768.0f;
  if (channels_ == 2) {
    for (std::size_t i = 0; i < size; ++i) wide_[1][i] = static_cast<float>(right[i]) / 32768.0f;
  }
  return encode(wide_[0].data(), channels_ == 2 ? wide_[1].data() : wide_[0].data(), count);
}

// Call this once, after the last encode(). It writes out the frames LAME still holds, into the
// same buffer as encode().
ByteView LameEncoder::flush() {
  const int flushed =
      lame_encode_flush(lame_.get(), buffer_.data(), static_cast<int>(buffer_.size()));
  check(flushed, "flush");
  return ByteView(buffer_.data(), static_cast<std::size_t>(flushed));
}

std::size_t LameEncoder::tagFrameSize() const {
  // Asked with no room, LAME answers the size the tag needs.
  return lame_get_lametag_frame(lame_.get(), nullptr, 0);
}

Bytes LameEncoder::tagFrame() const {
  Bytes tag(tagFrameSize());
  if (tag.empty()) return tag;
  // The first call sized the vector. This call fills it, and the min keeps a larger reported size
  // from growing the result past what was written.
  const std::size_t size = lame_get_lametag_frame(lame_.get(), tag.data(), tag.size());
  tag.resize(std::min(size, tag.size()));
  return tag;
}

namespace {

template <typename Sample>
Bytes encodeWholeWithLame(int rateHz, int bitrateKbps,
                          const std::vector<std::span<const Sample>>& channels,
                          const std::function<void(double)>& onProgress) {
  if (channels.empty() || channels.size() > 2) fail("Choose mono or stereo for MP3 output.");
  const std::size_t total = channels[0].size();
  if (channels.size() == 2 && channels[1].size() != total) {
    fail("MP3 channels must have the same length.");
  }
  LameEncoder encoder(rateHz, bitrateKbps, static_cast<int>(channels.size()));
  Bytes out;
  // bitrateKbps × 125 is bytes per second (1000 / 8). For example, 3 s at 128 kb/s reserves 48000
  // + 8192 bytes.
  out.reserve(static_cast<std::size_t>(static_cast<double>(total) / rateHz * bitrateKbps * 125) +
              8192);
  const Sample* left = channels[0].data();
  // For mono, right aliases left, so right + start below stays a valid pointer.
  const Sample* right = channels.size() == 2 ? channels[1].data() : left;
  for (std::size_t start = 0; start < total; start += kChunkSamples) {
    // Only the last chunk can be short. For example, 132300 samples give seven full chunks
    // (129024) and a final one of 3276.
    const auto count = static_cast<int>(std::min<std::size_t>(kChunkSamples, total - start));
    const ByteView piece = encoder.encode(left + start, right + start, count);
    out.insert(out.end(), piece.begin(), piece.end());
    if (onProgress) {
      // The min keeps the final chunk's report at exactly 1.0, even though start + kChunkSamples
      // passes total.
      onProgress(
          std::min(1.0, static_cast<double>(start + kChunkSamples) / static_cast<double>(total)));
    }
  }
  const ByteView last = encoder.flush();
  out.insert(out.end(), last.begin(), last.end());
  // Fill in the Info tag now that the stream is complete, so players know the exact length and
  // the encoder delay.
  const Bytes tag = encoder.tagFrame();
  // The tag is copied only when it fits inside the output. An empty tag leaves the frame LAME
  // wrote up front.
  if (!tag.empty() && tag.size() <= out.size()) std::copy(tag.begin(), tag.end(), out.begin());
  return out;
}

}  // namespace

Bytes encodeWithLame(int rateHz, int bitrateKbps,
                     const std::vector<std::span<const float>>& channels,
                     const std::function<void(double)>& onProgress) {
  return encodeWholeWithLame(rateHz, bitrateKbps, channels, onProgress);
}

Bytes encodeWithLame(int rateHz, int bitrateKbps,
                     const std::vector<std::span<const std::int16_t>>& channels,
                     const std::function<void(double)>& onProgress) {
  return encodeWholeWithLame(rateHz, bitrateKbps, channels, onProgress);
}

}  // namespace zezido::mp3
