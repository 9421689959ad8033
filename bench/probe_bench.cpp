// Probe speed on a ~100 MB video, against `ffprobe -show_streams -show_format` on the same file.
//   probeMedia (memory)   the bytes are already in memory, as they are at intake
//   probeMedia (file)     read the file into memory, then probe
//   probeFile (mapped)    probe the file where it lies, as `zezido probe` does
//   ffprobe               the ffprobe CLI on the file (process start included)
// for an MP4 (the sample index answers the packet statistics) and the same streams remuxed to
// Matroska (the packets are demuxed, never decoded). The sources are made once with the ffmpeg
// CLI in /tmp. Prints the comparison at the end. bench/probe_process_bench.sh compares whole
// processes (`zezido probe` against ffprobe, start-up and peak memory included).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>

#include "engine/media/mapped_file.h"
#include "engine/probe/probe.h"

namespace {

namespace fs = std::filesystem;
using namespace zezido;

const fs::path kMp4 = "/tmp/zezido_bench_probe_100mb.mp4";
const fs::path kMkv = "/tmp/zezido_bench_probe_100mb.mkv";

int run(const std::string& command) { return std::system(command.c_str()); }

void makeSourcesIfAbsent() {
  if (!fs::exists(kMp4)) {
    // 40 s of 720p at 20 Mbit/s with AAC: about 100 MB, about 1,200 video packets.
    const std::string command =
        "ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=30 -f lavfi "
        "-i sine=frequency=440:sample_rate=48000 -t 40 -vf \"noise=alls=20:allf=t\" "
        "-c:v libx264 -preset ultrafast -b:v 20M -maxrate 20M -bufsize 40M -c:a aac "
        "-b:a 128k " +
        kMp4.string();
    if (run(command) != 0) {
      std::cerr << "probe_bench: could not make the MP4 source with the ffmpeg CLI\n";
      std::exit(1);
    }
  }
  if (!fs::exists(kMkv)) {
    if (run("ffmpeg -v error -y -i " + kMp4.string() + " -c copy " + kMkv.string()) != 0) {
      std::cerr << "probe_bench: could not remux the source to Matroska\n";
      std::exit(1);
    }
  }
}

Bytes readFile(const fs::path& path) {
  Bytes bytes(fs::file_size(path));
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

void probeInMemory(benchmark::State& state, const fs::path& path) {
  const SharedBytes bytes = shareBytes(readFile(path));
  for (auto _ : state) {
    ProbeResult result = probeMedia(bytes);
    benchmark::DoNotOptimize(result);
  }
  state.counters["MB"] = static_cast<double>(bytes->size()) / 1e6;
}

void probeFromFile(benchmark::State& state, const fs::path& path) {
  for (auto _ : state) {
    ProbeResult result = probeMedia(shareBytes(readFile(path)));
    benchmark::DoNotOptimize(result);
  }
}

void probeMappedFile(benchmark::State& state, const fs::path& path) {
  for (auto _ : state) {
    ProbeResult result = probeFile(std::make_shared<const media::MappedFile>(path));
    benchmark::DoNotOptimize(result);
  }
}

void ffprobe(benchmark::State& state, const fs::path& path) {
  const std::string command =
      "ffprobe -v error -show_streams -show_format " + path.string() + " > /dev/null";
  for (auto _ : state) {
    if (run(command) != 0) state.SkipWithError("ffprobe failed");
  }
}

// Keeps each benchmark's real time per iteration for the comparison.
class ComparingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        secondsPerRun_[run.benchmark_name()] =
            run.real_accumulated_time / static_cast<double>(run.iterations);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // `name` without the "/real_time" suffix the library appends.
  double seconds(const std::string& name) const {
    for (const auto& [reported, value] : secondsPerRun_) {
      if (reported == name || reported.starts_with(name + "/")) return value;
    }
    return 0;
  }

 private:
  std::map<std::string, double> secondsPerRun_;
};

}  // namespace

int main(int argc, char** argv) {
  makeSourcesIfAbsent();
  const std::pair<const char*, fs::path> files[] = {{"mp4", kMp4}, {"mkv", kMkv}};
  for (const auto& [label, path] : files) {
    const std::string tag(label);
    benchmark::RegisterBenchmark(("probeMedia_memory/" + tag).c_str(), probeInMemory, path)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("probeMedia_file/" + tag).c_str(), probeFromFile, path)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("probeFile_mapped/" + tag).c_str(), probeMappedFile, path)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("ffprobe/" + tag).c_str(), ffprobe, path)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  ComparingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\nprobe_bench: probing a ~100 MB file (target: within 1.5x of ffprobe)\n");
  for (const auto& [label, path] : files) {
    const std::string tag(label);
    const double reference = reporter.seconds("ffprobe/" + tag);
    const double memory = reporter.seconds("probeMedia_memory/" + tag);
    const double file = reporter.seconds("probeMedia_file/" + tag);
    const double mapped = reporter.seconds("probeFile_mapped/" + tag);
    if (reference <= 0) continue;
    std::printf(
        "  %s (%.1f MB): ffprobe %.2f ms | probeMedia from memory %.2f ms (%.2fx) | "
        "read file + probeMedia %.2f ms (%.2fx) | probeFile mapped %.2f ms (%.2fx)\n",
        label, static_cast<double>(fs::file_size(path)) / 1e6, reference * 1e3, memory * 1e3,
        memory / reference, file * 1e3, file / reference, mapped * 1e3, mapped / reference);
  }
  return 0;
}
