// Saving a 150 MB output to a folder through the workspace (the save button: the strand prepares
// the save, the save loop runs on the job pool and hands the held buffer to the export-folder
// broker, which creates the file, writes it and flushes it to stable storage), against
// `cp <file> <folder> && sync` of the same bytes. Median of 5 runs each; target ≤ 1.3×.
// The files live under /tmp/zezido_save_bench (or $ZEZIDO_SAVE_BENCH_DIR), removed afterwards.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>
#include <vector>

#include "engine/image/still_codecs.h"
#include "host/export_directories.h"
#include "host/workspace_bridge/broker_folder_writer.h"
#include "workspace/export_run.h"
#include "workspace/intake_runner.h"
#include "workspace/workspace_strand.h"

namespace {

namespace fs = std::filesystem;
using namespace zezido;
using namespace zezido::workspace;
using Steady = std::chrono::steady_clock;

constexpr int kRuns = 5;
constexpr std::size_t kOutputBytes = 157'286'400;

class NoSources final : public SourceAccess {
 public:
  SharedBytes readSource(const std::string&) override { throw std::runtime_error("no sources"); }
  void releaseSource(const std::string&) override {}
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double seconds(Steady::time_point start) {
  return std::chrono::duration<double>(Steady::now() - start).count();
}

}  // namespace

int main() {
  const char* dirEnv = std::getenv("ZEZIDO_SAVE_BENCH_DIR");
  const fs::path root = dirEnv ? fs::path(dirEnv) : fs::path("/tmp/zezido_save_bench");
  const fs::path folder = root / "folder";
  const fs::path source = root / "output.bin";
  fs::remove_all(root);
  fs::create_directories(folder);

  // Bytes that do not compress or dedupe away.
  Bytes bytes(kOutputBytes);
  std::uint64_t state = 0x9e3779b97f4a7c15ULL;
  for (std::uint8_t& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    byte = static_cast<std::uint8_t>(state);
  }
  {
    std::ofstream out(source, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  const SharedBytes output = shareBytes(std::move(bytes));
  std::system("sync");

  // Reference: cp + sync of the same bytes into the same folder.
  std::vector<double> reference;
  for (int run = 0; run < kRuns; ++run) {
    const fs::path target = folder / "reference.bin";
    const std::string command = "cp " + source.string() + " " + target.string() + " && sync";
    const auto start = Steady::now();
    if (std::system(command.c_str()) != 0) {
      std::cerr << "save_bench: cp failed\n";
      return 1;
    }
    reference.push_back(seconds(start));
    fs::remove(target);
  }

  // The workspace: one item holding the output, the folder chosen through the broker.
  host::ExportDirectories directories;
  host::BrokerFolderWriter writer(directories);
  NoSources sources;
  CountingMediaRegistry media;
  SystemClock clock;
  WorkspaceStrand strand(
      [&] {
        WorkspaceServices services;
        services.sources = &sources;
        services.media = &media;
        services.clock = &clock;
        return std::make_unique<Workspace>(std::move(services));
      },
      nullptr);
  const host::Selection selection = directories.choose(folder.string());
  ExportRuns::Services services;
  services.folders = &writer;
  services.pickFolder = [&] {
    return std::optional<destinations::Destination>(destinations::Destination{
        destinations::DestinationKind::kDesktop, selection.token, selection.label});
  };
  services.convert = [&](const ExportItem&, const ConversionSettings&, const ExportProgress&,
                         const CancelToken&) {
    return ConversionOutput{output, "audio/wav", static_cast<std::int64_t>(output->size()), {}};
  };
  ExportRuns runs(strand, services);

  // A small PNG as the item (its output is the 150 MB buffer above).
  RgbaImage picture(8, 8);
  std::fill(picture.pixels.begin(), picture.pixels.end(), std::uint8_t{128});
  const SharedBytes png = shareBytes(image::encodePng(picture));
  addMadeFilesOffStrand(
      strand,
      [&] {
        return std::vector<MediaFile>{MediaFile{"bench.png", "image/png", png}};
      },
      CancelToken());
  const bool added =
      strand.call([](Workspace& workspace) { return workspace.items().size() == 1; });
  if (!added) {
    std::cerr << "save_bench: the item was not taken in\n";
    return 1;
  }
  auto waitIdle = [&] {
    for (;;) {
      const bool idle = strand.call(
          [](Workspace& workspace) { return !workspace.exporting() && !workspace.saveRunning(); });
      if (idle && strand.runningJobCount() == 0) return;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  };
  strand.call([runs](Workspace& workspace) mutable {
    openDestinationDialog(workspace, "bench");
    runs.chooseExportFolder(workspace);
  });
  waitIdle();
  strand.call([runs](Workspace& workspace) mutable {
    saveDestinationDialog(workspace);
    runs.exportRun(workspace);  // converts (instantly) and saves once
  });
  waitIdle();
  const std::string first = strand.call([](Workspace& workspace) { return workspace.message(); });
  if (first.find("Saved 1 file to") == std::string::npos) {
    std::cerr << "save_bench: the first save failed: " << first << "\n";
    return 1;
  }

  std::vector<double> ours;
  for (int run = 0; run < kRuns; ++run) {
    for (const auto& entry : fs::directory_iterator(folder)) fs::remove(entry.path());
    std::system("sync");
    const auto start = Steady::now();
    strand.call([runs](Workspace& workspace) mutable { runs.saveCompleted(workspace); });
    waitIdle();
    ours.push_back(seconds(start));
    const std::string message =
        strand.call([](Workspace& workspace) { return workspace.message(); });
    if (message.find("Saved 1 file to") != 0) {
      std::cerr << "save_bench: save failed: " << message << "\n";
      return 1;
    }
  }
  fs::remove_all(root);

  const double oursMedian = median(ours);
  const double referenceMedian = median(reference);
  const double ratio = oursMedian / referenceMedian;
  std::printf("save_bench: 150 MB output to a folder\n");
  std::printf("  workspace save (broker, fsync)  %8.1f ms\n", oursMedian * 1000);
  std::printf("  cp + sync                       %8.1f ms\n", referenceMedian * 1000);
  std::printf("  ratio %.2fx (target <= 1.3x): %s\n", ratio, ratio <= 1.3 ? "met" : "NOT met");
  return 0;
}
