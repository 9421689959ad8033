#include "engine/mp3/lame_encode.h"

#include <lame/lame.h>

#include <algorithm>
#include <memory>
#include <string>

#include "engine/common/error.h"

namespace zezido::mp3 {
namespace {

struct LameDeleter {
  void operator()(lame_global_flags* flags) const noexcept { lame_close(flags); }
};
using LamePtr = std::unique_ptr<lame_global_flags, LameDeleter>;

LamePtr makeLame() {
  LamePtr lame(lame_init());
  if (!lame) fail("MP3 encoder could not start.");
  return lame;
}

void check(int status, const char* what) {
  if (status < 0) fail(std::string("MP3 encoder failed: ") + what + " (" + std::to_string(status) + ")");
}

}  // namespace

Bytes encodeWithLame(int rateHz, int bitrateKbps, const std::vector<std::span<const float>>& channels,
                     const std::function<void(double)>& onProgress) {
  if (channels.empty() || channels.size() > 2) fail("Choose mono or stereo for MP3 output.");
  const std::size_t total = channels[0].size();
  if (channels.size() == 2 && channels[1].size() != total) {
    fail("MP3 channels must have the same length.");
  }
  LamePtr lame = makeLame();
  const int channelCount = static_cast<int>(channels.size());
  lame_set_in_samplerate(lame.get(), rateHz);
  lame_set_out_samplerate(lame.get(), rateHz);
  lame_set_num_channels(lame.get(), channelCount);
  lame_set_mode(lame.get(), channelCount == 1 ? MONO : JOINT_STEREO);
  lame_set_VBR(lame.get(), vbr_off);
  lame_set_brate(lame.get(), bitrateKbps);
  lame_set_write_id3tag_automatic(lame.get(), 0);
  check(lame_init_params(lame.get()), "settings");

  Bytes out;
  // LAME's worst case for n samples is 1.25 n + 7200 bytes.
  std::vector<unsigned char> buffer(static_cast<std::size_t>(1.25 * kChunkSamples) + 7200);
  out.reserve(static_cast<std::size_t>(static_cast<double>(total) / rateHz * bitrateKbps * 125) +
              8192);
  const float* left = channels[0].data();
  const float* right = channelCount == 2 ? channels[1].data() : left;
  for (std::size_t start = 0; start < total; start += kChunkSamples) {
    const auto count = static_cast<int>(std::min<std::size_t>(kChunkSamples, total - start));
    const int written = lame_encode_buffer_ieee_float(lame.get(), left + start, right + start,
                                                      count, buffer.data(),
                                                      static_cast<int>(buffer.size()));
    check(written, "encode");
    out.insert(out.end(), buffer.begin(), buffer.begin() + written);
    if (onProgress) {
      onProgress(std::min(1.0, static_cast<double>(start + kChunkSamples) /
                                   static_cast<double>(total)));
    }
  }
  const int flushed = lame_encode_flush(lame.get(), buffer.data(), static_cast<int>(buffer.size()));
  check(flushed, "flush");
  out.insert(out.end(), buffer.begin(), buffer.begin() + flushed);

  // The first frame is LAME's Info tag, written empty up front; fill it in now that the stream
  // is complete, so players know the exact length and the encoder delay.
  unsigned char tag[2880];
  const std::size_t tagSize = lame_get_lametag_frame(lame.get(), tag, sizeof tag);
  if (tagSize > 0 && tagSize <= out.size()) std::copy(tag, tag + tagSize, out.begin());
  return out;
}

}  // namespace zezido::mp3
