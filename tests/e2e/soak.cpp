// The soak: intakes and exports in a row through the bridge of a real `zezido --serve`, with a mix
// of good and bad files, watching the process between cycles. Each cycle adds ten files one by one
// (six good: videos, a sound, a picture, a GIF; four bad: noise named as a video, a PNG signature
// over noise, a GIF header over noise, a truncated MP4), exports five items one run at a time
// (each run's ZIP fetched as the browser does), reloads the page (a fresh workspace) and waits
// for a quiet spell; then it reads the resident memory, the open descriptors, the threads and the
// files in the program's scratch TMPDIR.
//
// After the warm-up cycles all four must stay flat: descriptors, threads and temporary files at
// most what they were after warm-up (threads may differ by the pool's lazy start), the resident
// memory (with --rss) within 15% or 20 MB of it. Every good file must be added, every bad one
// refused with a message, every export complete, and the program must stop cleanly (the sanitizer
// build reports leaks at exit as a failure).
//
//   zezido_soak <path to zezido> <cycles> [--rss]
// Ten intakes and five exports per cycle: 20 cycles are 200 intakes and 100 exports.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "engine/common/rgba.h"
#include "engine/gif/gif_writer.h"
#include "engine/media/testing/clip_maker.h"
#include "engine/still/inspect.h"
#include "tests/e2e/serve_client.h"

namespace {

using namespace zezido;
using serve_client::figuresOf;
using serve_client::Page;
using serve_client::ProcessFigures;
using serve_client::ServeProcess;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr int kWarmUpCycles = 2;
constexpr auto kQuiet = std::chrono::seconds(3);

struct SoakFile {
  std::string name;
  std::string bytes;
  bool good = false;
  const char* exportFormat = nullptr;  // exported each cycle in this format; null: not exported
};

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string noise(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  for (char& c : out) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return out;
}

std::vector<SoakFile> makeFiles() {
  using media::testing::AudioTrackSpec;
  using media::testing::ClipSpec;
  using media::testing::VideoTrackSpec;
  const VideoTrackSpec video{.encoder = "libx264", .width = 160, .height = 120, .frameRate = 10,
                             .frameCount = 10};
  const AudioTrackSpec audio{.encoder = "aac", .sampleRate = 48000, .channels = 2, .seconds = 1};
  const std::string mp4 = text(media::testing::makeClip(
      ClipSpec{.muxer = "mp4", .video = {video}, .audio = {audio}}));
  const std::string mkv = text(media::testing::makeClip(ClipSpec{.muxer = "matroska",
                                                                 .video = {video}}));
  const std::string wav = text(media::testing::makeClip(ClipSpec{
      .muxer = "wav", .audio = {AudioTrackSpec{.encoder = "pcm_s16le", .sampleRate = 22050,
                                               .channels = 1, .seconds = 1}}}));
  RgbaImage picture(96, 64);
  for (std::size_t i = 0; i < picture.pixels.size(); ++i) {
    picture.pixels[i] = static_cast<std::uint8_t>(i * 7);
  }
  const std::string png = text(still::encodePngRgba(picture));
  const std::vector<std::uint32_t> palette = {0x000000, 0xffffff, 0xff0000, 0x0000ff};
  gif::GifWriter writer(32, 32, palette, 0, 1 << 16);
  for (int frame = 0; frame < 4; ++frame) {
    std::vector<std::uint8_t> indices(32 * 32);
    for (std::size_t i = 0; i < indices.size(); ++i) {
      indices[i] = static_cast<std::uint8_t>((i / 32 + frame) % 4);
    }
    writer.addFrame(indices, gif::GifFrameOptions{.delayCentiseconds = 10});
  }
  const std::string gif = text(writer.finish());
  return {
      {"clip.mp4", mp4, true, "webm"},
      {"noise.mp4", noise(20'000, 1), false},
      {"picture.png", png, true, "jpg"},
      {"tone.wav", wav, true, "mp3"},
      {"broken.png", "\x89PNG\r\n\x1a\n" + noise(3'000, 2), false},
      {"loop.gif", gif, true, "png"},
      {"cut.mp4", mp4.substr(0, 600), false},
      {"silent.mkv", mkv, true, "gif"},
      {"broken.gif", "GIF89a" + noise(2'000, 3), false},
      {"second.mp4", mp4, true},
  };
}

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "zezido_soak: %s\n", message.c_str());
  std::exit(1);
}

std::int64_t newestDownload(const json& snapshot) {
  std::int64_t newest = 0;
  for (const json& offer : snapshot["derived"]["savePanel"]["downloads"]) {
    newest = std::max(newest, offer["sequence"].get<std::int64_t>());
  }
  return newest;
}

// Adds the files one by one; the ids of the good ones in file order.
std::vector<std::string> intakes(Page& page, const std::vector<SoakFile>& files) {
  std::vector<std::string> ids;
  std::size_t expected = 0;
  for (const SoakFile& file : files) {
    const std::string token = page.upload(file.name, file.bytes);
    page.call("workspace_add_host_files",
              {{"sources", json::array({{{"token", token}, {"name", file.name}}})}});
    if (file.good) ++expected;
    // A refused file leaves the line "<name>: <reason>" in the message (pushed snapshots may lag
    // the command's answer, so this waits for the line rather than for any message).
    const json state = page.waitFor(file.name + " taken in or refused with a message",
                                    [&](const json& s) {
      return !s["state"]["busy"].get<bool>() && s["state"]["items"].size() == expected &&
             (file.good ||
              s["state"]["message"].get<std::string>().find(file.name + ": ") != std::string::npos);
    })["state"];
    if (file.good) ids.push_back(state["items"].back()["id"].get<std::string>());
  }
  return ids;
}

// Exports the items one run each; the number of exports.
int exports(Page& page, const std::vector<SoakFile>& files, const std::vector<std::string>& ids) {
  std::int64_t lastDownload = 0;
  int count = 0;
  std::size_t good = 0;
  for (const SoakFile& file : files) {
    if (!file.good) continue;
    const std::string id = ids.at(good++);
    if (!file.exportFormat) continue;
    page.call("workspace_apply_settings_patch", {{"patch", {{"format", file.exportFormat}}},
                                                 {"targets", json::array({id})},
                                                 {"replacement", nullptr}});
    page.call("workspace_export_run", {{"ids", json::array({id})}});
    const json done = page.waitFor(file.name + " exported", [lastDownload](const json& s) {
      return !s["state"]["exporting"].get<bool>() && !s["state"]["saving"].get<bool>() &&
             newestDownload(s) > lastDownload;
    });
    for (const json& item : done["state"]["items"]) {
      if (item["id"] == id && item["status"] != "Complete") {
        fail(file.name + " to " + file.exportFormat + " did not complete: " +
             item.value("error", json()).dump());
      }
    }
    for (const json& offer : done["derived"]["savePanel"]["downloads"]) {
      if (offer["sequence"].get<std::int64_t>() > lastDownload) {
        page.download(offer["address"].get<std::string>());
      }
    }
    lastDownload = newestDownload(done);
    ++count;
  }
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) fail("usage: zezido_soak <path to zezido> <cycles> [--rss]");
  const std::string program = argv[1];
  const int cycles = std::max(kWarmUpCycles + 1, std::atoi(argv[2]));
  const bool checkRss = argc > 3 && std::string(argv[3]) == "--rss";
  const std::vector<SoakFile> files = makeFiles();

  char scratchTemplate[] = "/tmp/zezido_soak_XXXXXX";
  if (!::mkdtemp(scratchTemplate)) fail("mkdtemp failed");
  const fs::path scratch = scratchTemplate;
  const fs::path tmp = scratch / "tmp";
  fs::create_directories(tmp);

  std::vector<ProcessFigures> curve;
  int intakeCount = 0;
  int exportCount = 0;
  int status = 0;
  {
    ServeProcess process(program, scratch);
    Page page(process.pageAddress());
    page.load();
    std::this_thread::sleep_for(kQuiet);
    const ProcessFigures started = figuresOf(process.pid(), tmp);
    std::printf("zezido_soak: %d cycles of %zu intakes and a few exports\n", cycles, files.size());
    std::printf("  cycle  intakes  exports  RSS MB  fds  threads  temp files\n");
    std::printf("  start  %7d  %7d  %6.1f  %3d  %7d  %10d\n", 0, 0, started.rssMb,
                started.descriptors, started.threads, started.tempFiles);
    for (int cycle = 1; cycle <= cycles; ++cycle) {
      const std::vector<std::string> ids = intakes(page, files);
      intakeCount += static_cast<int>(files.size());
      exportCount += exports(page, files, ids);
      page.load();  // the reload: a fresh workspace
      std::this_thread::sleep_for(kQuiet);
      curve.push_back(figuresOf(process.pid(), tmp));
      const ProcessFigures& f = curve.back();
      std::printf("  %5d  %7d  %7d  %6.1f  %3d  %7d  %10d\n", cycle, intakeCount, exportCount,
                  f.rssMb, f.descriptors, f.threads, f.tempFiles);
      std::fflush(stdout);
    }
    status = process.stop();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "%s\n", serve_client::readText(scratch / "zezido.log").c_str());
    }
  }
  fs::remove_all(scratch);

  const ProcessFigures& warm = curve[kWarmUpCycles - 1];
  std::vector<std::string> problems;
  for (std::size_t i = kWarmUpCycles; i < curve.size(); ++i) {
    const ProcessFigures& f = curve[i];
    const std::string cycle = "after cycle " + std::to_string(i + 1) + ": ";
    if (f.descriptors > warm.descriptors) {
      problems.push_back(cycle + std::to_string(f.descriptors) + " descriptors, " +
                         std::to_string(warm.descriptors) + " after warm-up");
    }
    if (f.threads > warm.threads + 2) {
      problems.push_back(cycle + std::to_string(f.threads) + " threads, " +
                         std::to_string(warm.threads) + " after warm-up");
    }
    if (f.tempFiles > warm.tempFiles) {
      problems.push_back(cycle + std::to_string(f.tempFiles) + " temporary files, " +
                         std::to_string(warm.tempFiles) + " after warm-up");
    }
    if (checkRss && f.rssMb > std::max(warm.rssMb * 1.15, warm.rssMb + 20)) {
      problems.push_back(cycle + std::to_string(f.rssMb) + " MB resident, " +
                         std::to_string(warm.rssMb) + " MB after warm-up");
    }
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    problems.push_back("the program did not stop cleanly (wait status " + std::to_string(status) +
                       ")");
  }
  std::printf("  %d intakes, %d exports; flat after warm-up (%d cycles): %s\n", intakeCount,
              exportCount, kWarmUpCycles, problems.empty() ? "yes" : "NO");
  for (const std::string& problem : problems) std::printf("  %s\n", problem.c_str());
  return problems.empty() ? 0 : 1;
}
