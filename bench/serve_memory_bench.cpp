// The serve host's memory over page reloads. Starts a real `zezido --serve` (its own scratch
// TMPDIR) and drives it through the bridge as the page does, for five rounds (ZEZIDO_BENCH_ROUNDS)
// of:
//   - upload ten sources (videos, sounds, pictures from the shared test media) and add them, plus
//     two uploads that are never added (a page reloaded between picking and adding);
//   - ten export runs over the ten items with a different output format each time (mp4, webm,
//     gif, png, jpg, webp, avif, ico, mp3, wav, m4a, ogg): 100 exports, each run's ZIP download
//     fetched from /media/<id> like the browser does;
//   - a page reload: the event stream is dropped and opened again and workspace_open starts a
//     fresh workspace; then a quiet spell.
// Prints, per round, the resident memory (VmRSS) right after the reload and after the quiet spell,
// the open descriptors, the threads and the files left in the scratch TMPDIR. Targets: the idle
// memory after every round within 15% of the idle memory after the first, and that within 50 MB
// of the memory at start (what a closed workspace held comes back).
//
// The client takes the address the program prints ("http://<host>:<port>/?key=…") and connects to
// 127.0.0.1:<port>, sending the printed host name in Host and Origin.
//
//   serve_memory_bench [path to zezido] (default: the one built next to this benchmark)
//   ZEZIDO_BENCH_MEDIA: the media folder (default /work/shared/media)
//   ZEZIDO_BENCH_ROUNDS: the number of rounds (default 5)
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/serve_client.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kRunsPerRound = 10;
constexpr auto kIdle = std::chrono::seconds(4);

// The program, the page and the process figures (tests/e2e/serve_client.h).
using zezido::serve_client::figuresOf;
using zezido::serve_client::Page;
using zezido::serve_client::ProcessFigures;
using zezido::serve_client::ServeProcess;

[[noreturn]] void die(const std::string& message) {
  std::cerr << "serve_memory_bench: " << message << "\n";
  std::exit(1);
}

std::string readText(const fs::path& path) { return zezido::serve_client::readText(path); }

// ---- The rounds --------------------------------------------------------------------------------

struct SourceFile {
  const char* name;
  std::vector<const char*> formats;  // one per export run, cycled
  bool trimmed;                      // exported as its first 2 s
};

const std::vector<SourceFile> kSources = {
    {"realshort.mp4", {"mp4", "webm", "gif", "png", "mp3", "m4a"}, false},
    {"city_720p_h264.mp4", {"webm", "mp4", "jpg", "gif", "webp"}, true},
    {"cockatoo.mp4", {"gif", "ogg", "mp4", "webm", "png"}, true},
    {"cockatoo_3s.gif", {"gif", "png", "jpg"}, false},
    {"voice.wav", {"mp3", "ogg", "wav", "m4a"}, false},
    {"C4v10.mp3", {"wav", "mp3", "m4a", "ogg"}, true},
    {"guit_em9.flac", {"ogg", "m4a", "mp3", "wav"}, true},
    {"chelsea.png", {"png", "jpg", "webp", "ico"}, false},
    {"rocket.jpg", {"jpg", "webp", "avif", "png"}, false},
    {"astronaut.png", {"webp", "png", "jpg", "avif"}, false},
};
// Uploaded and never added: the page went away before adding them.
const std::vector<const char*> kStrayUploads = {"cityCC0.mpg", "sunset_by_Aitzol_Berasategi.jpg"};

struct RoundFigures {
  ProcessFigures afterReload;
  ProcessFigures idle;
  double exportSeconds = 0;
  int complete = 0;
  int failed = 0;
};

std::int64_t newestDownload(const json& snapshot) {
  std::int64_t newest = 0;
  for (const json& offer : snapshot["derived"]["savePanel"]["downloads"]) {
    newest = std::max(newest, offer["sequence"].get<std::int64_t>());
  }
  return newest;
}

RoundFigures runRound(Page& page, const std::vector<std::string>& bytes,
                      const std::vector<std::string>& strayBytes, pid_t pid, const fs::path& tmp) {
  RoundFigures round;
  std::vector<json> sources;
  for (std::size_t i = 0; i < kSources.size(); ++i) {
    sources.push_back(
        {{"token", page.upload(kSources[i].name, bytes[i])}, {"name", kSources[i].name}});
  }
  for (std::size_t i = 0; i < kStrayUploads.size(); ++i)
    page.upload(kStrayUploads[i], strayBytes[i]);
  page.call("workspace_add_host_files", {{"sources", sources}});
  const json added = page.waitFor("every source added", [](const json& s) {
    return s["state"]["items"].size() == kSources.size() && !s["state"]["busy"].get<bool>();
  });
  std::vector<std::string> ids;
  json idList = json::array();
  for (const json& item : added["state"]["items"]) {
    ids.push_back(item["id"]);
    idList.push_back(item["id"]);
  }

  const Clock::time_point start = Clock::now();
  std::int64_t lastDownload = 0;
  for (int run = 0; run < kRunsPerRound; ++run) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const SourceFile& source = kSources[i];
      json patch = {{"format", source.formats[run % source.formats.size()]}};
      if (source.trimmed) patch["end"] = 2.0;
      page.call("workspace_apply_settings_patch",
                {{"patch", patch}, {"targets", json::array({ids[i]})}, {"replacement", nullptr}});
    }
    page.call("workspace_export_run", {{"ids", idList}});
    const json done = page.waitFor("the run's download", [lastDownload](const json& s) {
      return !s["state"]["exporting"].get<bool>() && !s["state"]["saving"].get<bool>() &&
             newestDownload(s) > lastDownload;
    });
    for (const json& item : done["state"]["items"]) {
      if (item["status"] == "Complete") {
        ++round.complete;
      } else {
        ++round.failed;
        std::cerr << "serve_memory_bench: " << item["name"] << " → " << item["settings"]["format"]
                  << ": " << item.value("error", json()).dump() << "\n";
      }
    }
    for (const json& offer : done["derived"]["savePanel"]["downloads"]) {
      if (offer["sequence"].get<std::int64_t>() > lastDownload) {
        page.download(offer["address"].get<std::string>());
      }
    }
    lastDownload = newestDownload(done);
  }
  round.exportSeconds = std::chrono::duration<double>(Clock::now() - start).count();

  page.load();  // the reload
  round.afterReload = figuresOf(pid, tmp);
  std::this_thread::sleep_for(kIdle);
  round.idle = figuresOf(pid, tmp);
  return round;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string program = argc > 1 ? argv[1] : ZEZIDO_PROGRAM;
  const char* mediaEnv = std::getenv("ZEZIDO_BENCH_MEDIA");
  const fs::path media = mediaEnv ? mediaEnv : "/work/shared/media";
  const char* roundsEnv = std::getenv("ZEZIDO_BENCH_ROUNDS");
  const int roundCount = std::clamp(roundsEnv ? std::atoi(roundsEnv) : 5, 2, 20);
  std::vector<std::string> bytes;
  for (const SourceFile& source : kSources) {
    if (!fs::exists(media / source.name)) die("missing " + (media / source.name).string());
    bytes.push_back(readText(media / source.name));
  }
  std::vector<std::string> strayBytes;
  for (const char* name : kStrayUploads) strayBytes.push_back(readText(media / name));

  char scratchTemplate[] = "/tmp/zezido_serve_memory_XXXXXX";
  if (!::mkdtemp(scratchTemplate)) die("mkdtemp failed");
  const fs::path scratch = scratchTemplate;
  const fs::path tmp = scratch / "tmp";
  fs::create_directories(tmp);

  std::vector<RoundFigures> rounds;
  ProcessFigures started;
  {
    ServeProcess process(program, scratch);
    Page page(process.pageAddress());
    page.load();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    started = figuresOf(process.pid(), tmp);
    for (int round = 0; round < roundCount; ++round) {
      rounds.push_back(runRound(page, bytes, strayBytes, process.pid(), tmp));
      const RoundFigures& r = rounds.back();
      std::fprintf(stderr, "serve_memory_bench: round %d done (%.1f s, idle RSS %.1f MB)\n",
                   round + 1, r.exportSeconds, r.idle.rssMb);
    }
  }
  fs::remove_all(scratch);

  std::printf("\nserve_memory_bench: %d rounds of %d exports and a page reload (zezido --serve)\n",
              roundCount, kRunsPerRound * static_cast<int>(kSources.size()));
  std::printf("  at start (page loaded)   RSS %7.1f MB  fds %3d  threads %3d  temp files %d\n",
              started.rssMb, started.descriptors, started.threads, started.tempFiles);
  std::printf("  round  exports  time s  RSS reload MB  RSS idle MB  fds  threads  temp files\n");
  for (std::size_t i = 0; i < rounds.size(); ++i) {
    const RoundFigures& r = rounds[i];
    std::printf("  %5zu  %3d/%-3d  %6.1f  %13.1f  %11.1f  %3d  %7d  %10d\n", i + 1, r.complete,
                r.complete + r.failed, r.exportSeconds, r.afterReload.rssMb, r.idle.rssMb,
                r.idle.descriptors, r.idle.threads, r.idle.tempFiles);
  }
  const double first = rounds.front().idle.rssMb;
  double highest = 0;
  for (const RoundFigures& r : rounds) highest = std::max(highest, r.idle.rssMb);
  std::printf(
      "  highest idle RSS %.1f MB vs %.1f MB after the first round: %+.0f%% "
      "(target <= +15%%): %s\n",
      highest, first, (highest / first - 1) * 100, highest <= first * 1.15 ? "met" : "MISSED");
  std::printf(
      "  idle RSS after the first round %.1f MB vs %.1f MB at start: %+.1f MB "
      "(target <= +50 MB): %s\n",
      first, started.rssMb, first - started.rssMb, first <= started.rssMb + 50 ? "met" : "MISSED");
  int failed = 0;
  for (const RoundFigures& r : rounds) failed += r.failed;
  if (failed > 0) std::printf("  %d exports failed (see above)\n", failed);
  return 0;
}
