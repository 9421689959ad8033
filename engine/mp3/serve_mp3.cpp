// The worker side of MP3 export (runs in the child): LAME over the streamed PCM. Kept apart from
// the parent's side, which decodes with FFmpeg, so that the worker program links LAME alone.

#include <algorithm>
#include <cstdint>
#include <string>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "engine/common/error.h"
#include "engine/mp3/encode_mp3.h"
#include "engine/mp3/lame_encode.h"

namespace zezido::mp3 {
namespace {

// Samples per channel in each call to the encoder; the incoming parts are regrouped into chunks of
// exactly this size, and only the final chunk may be shorter.
constexpr std::size_t kChunkFrames = kChunkSamples;

// Every framing check below ends here, so any malformed request fails with this one message.
[[noreturn]] void failMalformed() { fail("MP3 worker received a malformed request."); }

// Encodes the parts of `request` (the first already read, in `part`) holding `Sample`s: one
// buffer per channel.
template <typename Sample>
worker::Message encodeParts(std::optional<worker::Message> part, worker::RequestStream& request,
                            worker::ReplyChannel& channel, LameEncoder& encoder,
                            std::size_t channelCount, std::size_t total) {
  // LAME's first output is its Info tag frame, still empty; it is held back and sent last,
  // completed.
  Bytes head;
  // headSent turns true once the head has grown past the tag frame and the bytes after the tag
  // have been sent; encoded counts the frames already given to the encoder.
  bool headSent = false;
  std::size_t encoded = 0;
  // Progress is computed before encoded grows, so it counts the current chunk as a full one; the
  // clamp at 1 covers a short last chunk. For example, with total equal to 2.5 chunks, the third
  // call gives 3 / 2.5, which is clamped to 1.
  const auto encodeChunk = [&](const Sample* left, const Sample* right, std::size_t count) {
    ByteView piece = encoder.encode(left, right, static_cast<int>(count));
    const double fraction =
        std::min(1.0, static_cast<double>(encoded + kChunkFrames) / static_cast<double>(total));
    encoded += count;
    // Until the head holds at least tagFrameSize bytes, output only accumulates. A reported size
    // of 0 also keeps it accumulating. Once the size is reached, the first tagSize bytes stay
    // behind in head and only the rest is sent.
    if (!headSent) {
      head.insert(head.end(), piece.begin(), piece.end());
      const std::size_t tagSize = encoder.tagFrameSize();
      if (tagSize == 0 || head.size() < tagSize) {
        channel.progress(fraction);
        return;
      }
      headSent = true;
      piece = ByteView(head).subspan(tagSize);
    }
    // A chunk can yield no MP3 bytes yet, and progress is still reported then.
    if (piece.empty()) {
      channel.progress(fraction);
    } else {
      channel.progress(fraction, std::span<const ByteView>(&piece, 1));
    }
  };

  // For mono there is a single buffer, so pending.back() is pending[0] and the right pointer
  // aliases the left one; the same holds for buffers.back() further down.
  std::vector<std::vector<Sample>> pending(channelCount);  // the start of a chunk split across parts
  std::size_t received = 0;
  do {
    // Each part must have the first part's channel count, a whole number of samples, and equal
    // lengths on both channels.
    if (part->buffers.size() != channelCount) failMalformed();
    const std::size_t bytes = part->buffers[0].size();
    if (bytes % sizeof(Sample) != 0 || part->buffers.back().size() != bytes) failMalformed();
    const std::size_t count = bytes / sizeof(Sample);
    // Written as count > total - received so the check cannot overflow; received never exceeds
    // total, so the subtraction cannot wrap.
    if (count > total - received) failMalformed();
    received += count;
    const auto* left = reinterpret_cast<const Sample*>(part->buffers[0].data());
    const auto* right = reinterpret_cast<const Sample*>(part->buffers.back().data());
    std::size_t at = 0;
    // A partial chunk from the previous part is topped up first, so chunks stay contiguous across
    // part boundaries. For example, with 100 frames pending, take = min(kChunkFrames - 100,
    // count). If the chunk is still not full, at becomes count and nothing is left over.
    if (!pending[0].empty()) {
      const std::size_t take = std::min(kChunkFrames - pending[0].size(), count);
      pending[0].insert(pending[0].end(), left, left + take);
      if (channelCount == 2) pending[1].insert(pending[1].end(), right, right + take);
      at = take;
      if (pending[0].size() == kChunkFrames) {
        encodeChunk(pending[0].data(), pending.back().data(), kChunkFrames);
        for (auto& samples : pending) samples.clear();
      }
    }
    // Whole chunks are encoded straight from the part's buffers, with no copy.
    for (; count - at >= kChunkFrames; at += kChunkFrames)
      encodeChunk(left + at, right + at, kChunkFrames);
    // Only a tail shorter than a chunk is kept, so pending never reaches a full chunk between
    // parts.
    if (at < count) {
      pending[0].insert(pending[0].end(), left + at, left + count);
      if (channelCount == 2) pending[1].insert(pending[1].end(), right + at, right + count);
    }
  } while ((part = request.next()));
  // The frames received must match the header's count exactly; a stream that ends early fails
  // here.
  if (received != total) failMalformed();
  if (!pending[0].empty()) encodeChunk(pending[0].data(), pending.back().data(), pending[0].size());

  const ByteView last = encoder.flush();
  worker::Message reply;
  Bytes tail;
  // If the head never reached the tag size (a very short input), the flushed bytes join the head
  // and everything past the tag is the audio. The min covers a head that is still shorter than the
  // tag.
  if (!headSent) {
    const std::size_t tagSize = encoder.tagFrameSize();
    head.insert(head.end(), last.begin(), last.end());
    tail.assign(head.begin() + static_cast<std::ptrdiff_t>(std::min(tagSize, head.size())),
                head.end());
  } else {
    tail.assign(last.begin(), last.end());
  }
  // The reply holds the remaining audio in the first buffer and the completed tag frame in the
  // second.
  reply.buffers.push_back(std::move(tail));
  reply.buffers.push_back(encoder.tagFrame());
  return reply;
}

}  // namespace

// The first part carries the JSON header and also the first sample buffers. Parsing without
// exceptions yields a non-object on bad JSON, which fails the object check. "samples" defaults to
// float. The channel count comes from the first part's buffers, so zero buffers gets the
// mono-or-stereo message. A frame count of 0 is rejected, which also keeps the progress division
// well defined.
worker::Message serveMp3(worker::RequestStream& request, worker::ReplyChannel& channel) {
  std::optional<worker::Message> part = request.next();
  if (!part) failMalformed();
  const auto header = nlohmann::json::parse(part->header, nullptr, /*allow_exceptions=*/false);
  if (!header.is_object() || !header.contains("rate") || !header.contains("bitrate") ||
      !header.contains("frames") || !header["rate"].is_number_integer() ||
      !header["bitrate"].is_number_integer() || !header["frames"].is_number_unsigned()) {
    failMalformed();
  }
  const std::string samples = header.value("samples", std::string("float"));
  if (samples != "float" && samples != "s16") failMalformed();
  const auto total = header["frames"].get<std::size_t>();
  const std::size_t channelCount = part->buffers.size();
  if (channelCount != 1 && channelCount != 2) fail("Choose mono or stereo for MP3 output.");
  if (total == 0) failMalformed();
  LameEncoder encoder(header["rate"].get<int>(), header["bitrate"].get<int>(),
                      static_cast<int>(channelCount));
  return samples == "s16"
             ? encodeParts<std::int16_t>(std::move(part), request, channel, encoder, channelCount,
                                         total)
             : encodeParts<float>(std::move(part), request, channel, encoder, channelCount, total);
}

}  // namespace zezido::mp3
