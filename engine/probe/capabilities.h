#pragma once
// Which codecs this machine can encode and decode, asked of FFmpeg by opening the encoder or
// decoder with the queried configuration. Answers are cached per exact query inside a
// Capabilities object; the owner (the host's engine context, a test, the command line) keeps one
// for the process and hands it to whoever asks. There is no global cache.

#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace zezido {

// Video codec words: "avc", "hevc", "vp8", "vp9", "av1".
struct VideoEncodeQuery {
  std::string codec;
  int width = 0;
  int height = 0;
  std::optional<std::int64_t> bitrate;  // bits/s
  std::optional<double> frameRate;      // frames/s
  // An explicit codec string ("avc1.42E01E", "vp09.00.10.08", "av01.0.04M.08"); its family must
  // match `codec`, else the answer is no.
  std::optional<std::string> codecString;

  auto key() const { return std::tie(codec, width, height, bitrate, frameRate, codecString); }
  bool operator<(const VideoEncodeQuery& other) const { return key() < other.key(); }
};

// Audio codec words: "aac", "opus", "mp3", "flac".
struct AudioEncodeQuery {
  std::string codec;
  int sampleRate = 0;  // Hz
  int channels = 0;
  std::optional<std::int64_t> bitrate;  // bits/s

  auto key() const { return std::tie(codec, sampleRate, channels, bitrate); }
  bool operator<(const AudioEncodeQuery& other) const { return key() < other.key(); }
};

// Thread-safe: any thread may ask; the first answer to a query is kept and returned to every
// later identical query. Queries for unknown codec words answer no.
class Capabilities {
 public:
  Capabilities() = default;
  Capabilities(const Capabilities&) = delete;
  Capabilities& operator=(const Capabilities&) = delete;

  bool canEncodeVideo(const VideoEncodeQuery& query);
  bool canDecodeVideo(const std::string& codec);
  bool canEncodeAudio(const AudioEncodeQuery& query);
  bool canDecodeAudio(const std::string& codec);

 private:
  std::mutex mutex_;  // guards the four maps; never held while FFmpeg opens a codec
  std::map<VideoEncodeQuery, bool> videoEncode_;
  std::map<std::string, bool> videoDecode_;
  std::map<AudioEncodeQuery, bool> audioEncode_;
  std::map<std::string, bool> audioDecode_;
};

// One line of the capability report: either encode/decode flags or the text of a failure.
struct CodecSupport {
  std::string codec;
  bool encode = false;
  bool decode = false;
  std::optional<std::string> error;  // when set, encode/decode are not reported

  bool operator==(const CodecSupport&) const = default;
};

struct CapabilityReport {
  std::vector<CodecSupport> video;  // "avc", "hevc", "vp8", "vp9", "av1"
  std::vector<CodecSupport> audio;  // "aac", "opus", "mp3", "flac"

  bool operator==(const CapabilityReport&) const = default;
};

void to_json(nlohmann::json& json, const CodecSupport& support);
void to_json(nlohmann::json& json, const CapabilityReport& report);

// Encode at 640 × 360 (video) or 48,000 Hz stereo (audio), and decode, for every codec above;
// the queries run in parallel.
CapabilityReport checkCodecSupport(Capabilities& capabilities);

}  // namespace zezido
