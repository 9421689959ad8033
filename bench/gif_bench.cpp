// GIF export speed: a 5 s, 480 px wide, 15 fps GIF from a 1080p H.264 video.
//   ours               FFmpeg decodes (threaded) and swscale shrinks each needed frame to RGBA;
//                      our fixed-palette quantiser and giflib write the GIF (encodeGif).
//   ffmpeg default     the ffmpeg CLI, same size and rate, its default GIF palette.
//   ffmpeg palettegen  the ffmpeg CLI with palettegen/paletteuse (two passes over the frames).
// The 1080p source is made once with the ffmpeg CLI in /tmp. Prints the comparison at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "bench/bench_support.h"
#include "engine/gif/gif_encode.h"
#include "engine/media/memory_io.h"

namespace {

namespace fs = std::filesystem;
using namespace zezido;
using bench::readFile;
using bench::run;
using bench::SummaryReporter;

const fs::path kSource = "/tmp/zezido_bench_1080p_h264.mp4";
const fs::path kFfmpegOutput = "/tmp/zezido_bench_ffmpeg.gif";
constexpr int kWidth = 480;
constexpr int kHeight = 270;
constexpr int kFps = 15;
constexpr double kSeconds = 5;

void makeSourceIfAbsent() {
  // A test pattern with light moving grain, at a typical 1080p bitrate (about 6 Mbit/s).
  bench::makeSourceIfAbsent(
      kSource,
      "ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -t 6 "
      "-vf \"noise=alls=6:allf=t,format=yuv420p\" -c:v libx264 -preset veryfast -crf 23 " +
          kSource.string(),
      "gif_bench: could not make the 1080p source with the ffmpeg CLI");
}

// Decodes the video in order and hands out the frame shown at each requested time, scaled to
// the GIF size as straight RGBA.
class ScaledFrames {
 public:
  explicit ScaledFrames(SharedBytes file) : input_(std::move(file), "unreadable source") {
    AVFormatContext* format = input_.context();
    if (avformat_find_stream_info(format, nullptr) < 0) throw std::runtime_error("stream info");
    stream_ = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (stream_ < 0) throw std::runtime_error("no video");
    const AVCodecParameters* parameters = format->streams[stream_]->codecpar;
    const AVCodec* codec = avcodec_find_decoder(parameters->codec_id);
    decoder_ = media::makeCodecContext(codec);
    avcodec_parameters_to_context(decoder_.get(), parameters);
    decoder_->thread_count = 0;  // one per core
    decoder_->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    if (avcodec_open2(decoder_.get(), codec, nullptr) < 0) throw std::runtime_error("decoder");
    timeBase_ = av_q2d(format->streams[stream_]->time_base);
    packet_ = media::makePacket();
    shown_ = media::makeFrame();
    next_ = media::makeFrame();
    haveNext_ = decodeInto(next_.get());
  }

  RgbaImage frameAt(double seconds) {
    while (haveNext_ && secondsOf(next_.get()) <= seconds + 1e-9) {
      std::swap(shown_, next_);
      haveShown_ = true;
      haveNext_ = decodeInto(next_.get());
    }
    if (!haveShown_)
      std::swap(shown_, next_), haveShown_ = true, haveNext_ = decodeInto(next_.get());
    RgbaImage image(kWidth, kHeight);
    scaler_.reset(sws_getCachedContext(scaler_.release(), shown_->width, shown_->height,
                                       static_cast<AVPixelFormat>(shown_->format), kWidth, kHeight,
                                       AV_PIX_FMT_RGBA, SWS_BILINEAR, nullptr, nullptr, nullptr));
    std::uint8_t* planes[1] = {image.pixels.data()};
    const int strides[1] = {kWidth * 4};
    sws_scale(scaler_.get(), shown_->data, shown_->linesize, 0, shown_->height, planes, strides);
    return image;
  }

 private:
  double secondsOf(const AVFrame* frame) const { return frame->best_effort_timestamp * timeBase_; }

  bool decodeInto(AVFrame* frame) {
    av_frame_unref(frame);
    for (;;) {
      const int received = avcodec_receive_frame(decoder_.get(), frame);
      if (received >= 0) return true;
      if (received == AVERROR_EOF) return false;
      if (draining_) return false;
      if (av_read_frame(input_.context(), packet_.get()) < 0) {
        avcodec_send_packet(decoder_.get(), nullptr);
        draining_ = true;
        continue;
      }
      if (packet_->stream_index == stream_) avcodec_send_packet(decoder_.get(), packet_.get());
      av_packet_unref(packet_.get());
    }
  }

  media::MemoryInput input_;
  int stream_ = -1;
  double timeBase_ = 0;
  media::CodecContextPtr decoder_;
  media::PacketPtr packet_;
  media::FramePtr shown_;
  media::FramePtr next_;
  media::SwsPtr scaler_;
  bool haveShown_ = false;
  bool haveNext_ = false;
  bool draining_ = false;
};

// The 6 s 1080p source as the encoder sees it.
ItemFacts sourceFacts() {
  ItemFacts item;
  item.kind = ItemKind::kVideo;
  item.width = 1920;
  item.height = 1080;
  item.durationSeconds = 6;
  return item;
}

// The GIF every "ours" benchmark makes: the first kSeconds, kWidth wide, kFps.
ConversionSettings gifSettings() {
  ConversionSettings settings;
  settings.format = OutputFormat::kGif;
  settings.start = 0;
  settings.end = kSeconds;
  settings.resizeMode = ResizeMode::kWidth;
  settings.width = kWidth;
  settings.gifFps = kFps;
  return settings;
}

std::size_t lastOurBytes = 0;

void BM_OursDecodeScaleEncode(benchmark::State& state) {
  const ItemFacts item = sourceFacts();
  const ConversionSettings settings = gifSettings();
  for (auto _ : state) {
    ScaledFrames frames(readFile(kSource));
    const Bytes gif =
        gif::encodeGif(item, settings, [&](double seconds) { return frames.frameAt(seconds); });
    lastOurBytes = gif.size();
    benchmark::DoNotOptimize(gif.data());
  }
}

// The encoder alone (quantiser + giflib) over frames decoded and scaled beforehand.
void BM_OursEncodeOnly(benchmark::State& state) {
  const ItemFacts item = sourceFacts();
  const ConversionSettings settings = gifSettings();
  std::vector<RgbaImage> scaled;
  {
    ScaledFrames frames(readFile(kSource));
    for (int k = 0; k < kSeconds * kFps; ++k) scaled.push_back(frames.frameAt(k / double(kFps)));
  }
  for (auto _ : state) {
    std::size_t next = 0;
    const Bytes gif = gif::encodeGif(item, settings, [&](double) { return scaled[next++]; });
    benchmark::DoNotOptimize(gif.data());
  }
}

void runFfmpeg(benchmark::State& state, const std::string& filter) {
  const std::string command = "ffmpeg -v error -y -t " + std::to_string(kSeconds) + " -i " +
                              kSource.string() + " " + filter + " -loop 0 " +
                              kFfmpegOutput.string();
  for (auto _ : state) {
    if (run(command) != 0) {
      state.SkipWithError("ffmpeg CLI failed");
      return;
    }
  }
}

void BM_FfmpegDefaultPalette(benchmark::State& state) {
  runFfmpeg(state, "-vf fps=15,scale=480:-1");
}
void BM_FfmpegPalettegen(benchmark::State& state) {
  runFfmpeg(
      state,
      "-filter_complex \"fps=15,scale=480:-1,split[a][b];[a]palettegen[p];[b][p]paletteuse\"");
}

BENCHMARK(BM_OursDecodeScaleEncode)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_OursEncodeOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1);
BENCHMARK(BM_FfmpegDefaultPalette)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_FfmpegPalettegen)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace

int main(int argc, char** argv) {
  makeSourceIfAbsent();
  benchmark::Initialize(&argc, argv);
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto find = [&](const char* name) { return reporter.milliseconds(name); };
  const double ours = find("BM_OursDecodeScaleEncode");
  const double plain = find("BM_FfmpegDefaultPalette");
  const double palettegen = find("BM_FfmpegPalettegen");
  std::printf("\nGIF 5 s, 480 x 270, 15 fps from 1080p H.264 (wall time per GIF)\n");
  std::printf("  ours (decode + scale + encodeGif)  %8.1f ms  (%zu bytes)\n", ours, lastOurBytes);
  std::printf("    of which encodeGif alone          %8.1f ms\n", find("BM_OursEncodeOnly"));
  std::printf("  ffmpeg CLI, default palette        %8.1f ms  -> ours is %.2fx faster\n", plain,
              plain / ours);
  std::printf("  ffmpeg CLI, palettegen/paletteuse  %8.1f ms  -> ours is %.2fx faster\n",
              palettegen, palettegen / ours);
  const bool met = ours > 0 && plain > 0 && palettegen > 0 && ours < plain && ours < palettegen;
  std::printf("  target (faster than both): %s\n", met ? "met" : "NOT met");
  return 0;
}
