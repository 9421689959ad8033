// Frame grabbing: 8 evenly spaced frames of a one-minute 1080p H.264 video.
//   ours        grabFrame (seek to the key frame before each time, decode forward, convert the
//               frame shown to RGBA), the bytes held in memory.
//   ffmpeg -ss  the ffmpeg CLI once per time, input seeking, one frame out as raw RGBA.
// The source is made once with the ffmpeg CLI in /tmp. Prints the comparison at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "bench/bench_support.h"
#include "engine/image/render.h"

namespace {

namespace fs = std::filesystem;
using namespace zezido;
using bench::readFile;
using bench::run;
using bench::SummaryReporter;

const fs::path kSource = "/tmp/zezido_bench_1080p_h264_60s.mp4";
constexpr double kSeconds = 60;
constexpr int kFrames = 8;

void makeSourceIfAbsent() {
  // A test pattern with light moving grain; libx264's default key frame interval (250 frames),
  // so most times need a seek and several seconds of decoding, as with camera footage.
  bench::makeSourceIfAbsent(
      kSource,
      "ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -t 60 "
      "-vf \"noise=alls=6:allf=t,format=yuv420p\" -c:v libx264 -preset veryfast -crf 23 " +
          kSource.string(),
      "frame_grab_bench: could not make the source with the ffmpeg CLI");
}

double timeOf(int k) { return (k + 0.5) * kSeconds / kFrames; }

void BM_OursGrabFrame(benchmark::State& state) {
  image::SourceItem item;
  item.facts.kind = ItemKind::kVideo;
  item.facts.width = 1920;
  item.facts.height = 1080;
  item.facts.durationSeconds = kSeconds;
  item.file = readFile(kSource);
  for (auto _ : state) {
    for (int k = 0; k < kFrames; ++k) {
      image::Surface frame = image::grabFrame(item, timeOf(k));
      benchmark::DoNotOptimize(frame.get());
    }
  }
}

void BM_FfmpegSeekPerFrame(benchmark::State& state) {
  for (auto _ : state) {
    for (int k = 0; k < kFrames; ++k) {
      const std::string command = "ffmpeg -v error -y -ss " + std::to_string(timeOf(k)) + " -i " +
                                  kSource.string() +
                                  " -frames:v 1 -pix_fmt rgba -f rawvideo /dev/null";
      if (run(command) != 0) state.SkipWithError("ffmpeg failed");
    }
  }
}

BENCHMARK(BM_OursGrabFrame)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_FfmpegSeekPerFrame)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace

int main(int argc, char** argv) {
  makeSourceIfAbsent();
  benchmark::Initialize(&argc, argv);
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto find = [&](const char* name) { return reporter.milliseconds(name); };
  const double ours = find("BM_OursGrabFrame");
  const double ffmpeg = find("BM_FfmpegSeekPerFrame");
  std::printf("\nFrame grabbing, 8 times across a 60 s 1080p H.264 video (wall time for all 8)\n");
  std::printf("  ours (grabFrame)          %8.1f ms\n", ours);
  std::printf("  ffmpeg CLI, -ss per frame %8.1f ms  -> ours takes %.2fx its time\n", ffmpeg,
              ours / ffmpeg);
  const bool met = ours > 0 && ffmpeg > 0 && ours < 2 * ffmpeg;
  std::printf("  target (under 2x ffmpeg -ss): %s\n", met ? "met" : "NOT met");
  return 0;
}
