// The workspace behind the bridge.
//   intake     a ~100 MB 1080p MP4 handed to workspace_add_host_files (as a drop does) on a real
//              host, timed until a pushed "zezido-workspace" snapshot carries the item; against
//              `ffprobe` plus one `ffmpeg` 160 px thumbnail of the same file (process starts
//              included). Target: at most 1.2 times the reference.
//   push       the snapshot of a workspace with 50 items: time to build it (snapshotJson), time
//              to serialise it, and its size. Targets: under 1 ms to build, under 100 KB.
// The MP4 is made once with the ffmpeg CLI in /tmp. Prints medians and the comparison.
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "engine/probe/synthetic_clip.h"
#include "host/host.h"
#include "host/workspace_bridge/page_session.h"
#include "host/workspace_bridge/workspace_bridge.h"
#include "workspace/intake.h"
#include "workspace/snapshot.h"
#include "workspace/test_fakes.h"
#include "workspace/workspace.h"

namespace {

namespace fs = std::filesystem;
using namespace zezido;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

const fs::path kMp4 = "/tmp/zezido_bench_workspace_1080p.mp4";
constexpr int kRounds = 5;

int run(const std::string& command) { return std::system(command.c_str()); }

void makeSourceIfAbsent() {
  if (fs::exists(kMp4)) return;
  // 40 s of 1080p at 19 Mbit/s with AAC: about 96 MB, under the 100 MiB source limit.
  const std::string command =
      "ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -f lavfi "
      "-i sine=frequency=440:sample_rate=48000 -t 40 -vf \"noise=alls=20:allf=t\" "
      "-c:v libx264 -preset ultrafast -b:v 19M -maxrate 19M -bufsize 38M -pix_fmt yuv420p "
      "-c:a aac -b:a 128k -movflags +faststart " +
      kMp4.string();
  if (run(command) != 0) {
    std::cerr << "workspace_bench: could not make the MP4 source with the ffmpeg CLI\n";
    std::exit(1);
  }
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// ---- Intake through the bridge -----------------------------------------------------------------

class PageClient {
 public:
  explicit PageClient(host::Host& host) : host_(host), page_(host, 300) {
    page_.subscribe([this](const json& payload) {
      std::lock_guard lock(mutex_);
      itemsPushed_ = payload["state"]["items"].size();
      arrived_.notify_all();
    });
  }
  ~PageClient() { host_.stop(); }

  void call(const std::string& command, const json& args) {
    auto res = page_.post(command, args);
    if (!res || res->status != 200) {
      std::cerr << "workspace_bench: " << command << " failed\n";
      std::exit(1);
    }
  }
  void waitForItems(std::size_t count) {
    std::unique_lock lock(mutex_);
    arrived_.wait(lock, [&] { return itemsPushed_ == count; });
  }

 private:
  host::Host& host_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::size_t itemsPushed_ = 0;
  // Last: its event thread ends (once the host stops) before the members above go.
  host::PageSession page_;
};

double intakeMs() {
  host::Host host(host::HostOptions{.port = 0, .windowMode = false});
  host::WorkspaceBridge bridge(host);
  PageClient page(host);
  std::vector<double> times;
  for (int round = 0; round < kRounds; ++round) {
    page.call("workspace_open", {{"defaultFilenamePattern", ""}});
    page.waitForItems(0);
    const host::Source source = host.sourceFiles().registerPaths({kMp4.string()}).at(0);
    const Clock::time_point start = Clock::now();
    page.call("workspace_add_host_files",
              {{"sources", json::array({{{"token", source.token}, {"name", source.name}}})}});
    page.waitForItems(1);
    times.push_back(msSince(start));
  }
  const json last = bridge.latestSnapshot();
  if (last["state"]["items"].size() != 1 || !last["state"]["items"][0]["thumbnail"].is_object()) {
    std::cerr << "workspace_bench: the item has no thumbnail: " << last["state"]["message"] << "\n";
    std::exit(1);
  }
  return median(times);
}

double referenceMs() {
  const std::string probe =
      "ffprobe -v error -show_streams -show_format " + kMp4.string() + " > /dev/null";
  const std::string thumbnail = "ffmpeg -v error -y -ss 0 -i " + kMp4.string() +
                                " -frames:v 1 -vf scale=160:-2 -q:v 4 /tmp/zezido_bench_thumb.jpg";
  std::vector<double> times;
  for (int round = 0; round < kRounds; ++round) {
    const Clock::time_point start = Clock::now();
    if (run(probe) != 0 || run(thumbnail) != 0) {
      std::cerr << "workspace_bench: ffprobe or ffmpeg failed\n";
      std::exit(1);
    }
    times.push_back(msSince(start));
  }
  return median(times);
}

// ---- The snapshot of 50 items ------------------------------------------------------------------

class NoSources final : public workspace::SourceAccess {
 public:
  SharedBytes readSource(const std::string&) override { return nullptr; }
  void releaseSource(const std::string&) override {}
};

struct PushFigures {
  double buildUs = 0;
  double serialiseUs = 0;
  std::size_t bytes = 0;
};

PushFigures pushOf50() {
  NoSources sources;
  workspace::CountingMediaRegistry media;
  workspace::SystemClock clock;
  workspace::Workspace ws(workspace::WorkspaceServices{
      .sources = &sources,
      .media = &media,
      .clock = &clock,
      .capabilities = {.h264 = true, .vp9 = true, .aac = true, .opus = true}});
  // A realistic mix: 20 videos (the generated clip) and 30 stills (the two sample images).
  const SyntheticClip clip = makeSyntheticClip();
  const std::vector<workspace::MediaFile> stills = workspace::makeSampleImages();
  std::vector<workspace::MediaFile> files;
  for (int i = 0; i < 20; ++i) {
    files.push_back(
        {"Holiday recording " + std::to_string(i) + ".webm", clip.mimeType, clip.bytes});
  }
  for (int i = 0; i < 30; ++i) {
    const workspace::MediaFile& still = stills[i % 2];
    files.push_back(
        {"Picture " + std::to_string(i) + " " + still.name, still.mimeType, still.bytes});
  }
  workspace::testing::takeIn(ws, files);  // the intake steps, without a strand
  if (ws.items().size() != 50) {
    std::cerr << "workspace_bench: only " << ws.items().size() << " items: " << ws.message()
              << "\n";
    std::exit(1);
  }
  ws.removeItem(ws.items()[3].id);  // one pending deletion, as in a batch with Undo showing

  constexpr int kBuilds = 2000;
  PushFigures figures;
  const Clock::time_point start = Clock::now();
  std::size_t sink = 0;
  for (int i = 0; i < kBuilds; ++i) sink += workspace::snapshotJson(ws).size();
  figures.buildUs = msSince(start) * 1000 / kBuilds;
  const json snapshot = workspace::snapshotJson(ws);
  const Clock::time_point dumpStart = Clock::now();
  for (int i = 0; i < kBuilds; ++i) sink += snapshot.dump().size();
  figures.serialiseUs = msSince(dumpStart) * 1000 / kBuilds;
  figures.bytes = snapshot.dump().size();
  if (sink == 0) std::cerr << "";
  return figures;
}

}  // namespace

int main() {
  makeSourceIfAbsent();
  const double mb = static_cast<double>(fs::file_size(kMp4)) / 1e6;
  const double ours = intakeMs();
  const double reference = referenceMs();
  const PushFigures push = pushOf50();

  std::printf("\nworkspace_bench: intake of a %.1f MB 1080p MP4 (median of %d)\n", mb, kRounds);
  std::printf("  add command -> item in the pushed state   %8.1f ms\n", ours);
  std::printf("  ffprobe + one ffmpeg thumbnail            %8.1f ms\n", reference);
  std::printf("  ratio %.2f x (target <= 1.20 x): %s\n", ours / reference,
              ours <= 1.2 * reference ? "met" : "MISSED");
  std::printf("workspace_bench: state push with 50 items\n");
  std::printf("  build (snapshotJson)   %8.1f us (target < 1000 us): %s\n", push.buildUs,
              push.buildUs < 1000 ? "met" : "MISSED");
  std::printf("  serialise (dump)       %8.1f us\n", push.serialiseUs);
  std::printf("  size                   %8.1f KB (target < 100 KB): %s\n", push.bytes / 1024.0,
              push.bytes < 100 * 1024 ? "met" : "MISSED");
  return 0;
}
