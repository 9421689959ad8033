// Writes real workspace snapshots as a TypeScript module typed with the page's WorkspaceSnapshot,
// for the compiler to check (snapshot_types.sh): a field the host sends that the page does not
// declare, a declared field the host never sends, or a value of another type fails the check.
//
// The snapshots come from a real host in serve mode with the folder panel scripted, driven
// through the command table as the page drives it: an empty workspace, images and the generated
// clip, an item being edited (its settings panels as a GIF), a renamed output, an export run with
// its downloads, the destination dialog with a chosen folder, a pending deletion and the Your
// files dialog.
//
// Usage: zezido_snapshot_types <out.ts> <ui/src folder> <scratch folder>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/common/error.h"
#include "engine/worker/worker_kinds.h"
#include "host/host.h"
#include "host/platform/scripted_dialogs.h"
#include "host/workspace_bridge/workspace_bridge.h"

// Leaks inside third-party libraries that we cannot free (as in the test suites' main).
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libx265.so\n"
         "leak:libfontconfig.so\n";
}

namespace {

using nlohmann::json;
using namespace zezido::host;
namespace fs = std::filesystem;

class Driver {
 public:
  Driver()
      : host_(HostOptions{.port = 0, .windowMode = false}),
        bridge_(host_, FolderDestinations::kOffered) {
    host_.setDialogs(&dialogs_);
  }
  ~Driver() {
    host_.stop();
    host_.setDialogs(nullptr);
  }

  ScriptedDialogs& dialogs() { return dialogs_; }

  // Runs a command as the bridge runs it: arguments checked against the table, then the command.
  json call(const std::string& name, const json& args = json::object()) {
    const std::optional<CommandSpec> spec = host_.commands().find(name);
    if (!spec) throw std::runtime_error("no command " + name);
    CommandTable::checkArgs(*spec, args);
    return json(spec->run(CommandCall{name, args, nullptr}).json);
  }

  // The newest snapshot once `ready` holds for it; it is kept for the check.
  json keepWhen(const std::function<bool(const json&)>& ready) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
      json snapshot = bridge_.latestSnapshot();
      if (!snapshot.is_null() && ready(snapshot)) {
        kept_.push_back(snapshot);
        return snapshot;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        throw std::runtime_error("the workspace never reached the awaited state: " +
                                 snapshot.dump().substr(0, 2000));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  json keep() {
    return keepWhen([](const json&) { return true; });
  }

  const std::vector<json>& kept() const { return kept_; }

 private:
  Host host_;
  ScriptedDialogs dialogs_;
  WorkspaceBridge bridge_;
  std::vector<json> kept_;
};

bool idle(const json& s) {
  return !s["state"]["busy"].get<bool>() && !s["state"]["exporting"].get<bool>() &&
         !s["derived"]["savePanel"]["destination"]["saving"].get<bool>();
}

std::string idOf(const json& snapshot, const std::string& kind, int nth = 0) {
  for (const json& item : snapshot["state"]["items"]) {
    if (item["kind"] == kind && nth-- == 0) return item["id"].get<std::string>();
  }
  throw std::runtime_error("no " + kind + " item");
}

void drive(Driver& driver, const fs::path& folder) {
  driver.call("workspace_open", {{"defaultFilenamePattern", ""}});
  driver.keep();
  driver.call("workspace_add_sample_images");
  driver.keepWhen(
      [](const json& shown) { return shown["state"]["items"].size() == 2 && idle(shown); });
  driver.call("workspace_add_generated_sample");
  json s = driver.keepWhen(
      [](const json& shown) { return shown["state"]["items"].size() == 3 && idle(shown); });
  const std::string video = idOf(s, "video");
  const std::string firstImage = idOf(s, "image", 0);
  const std::string secondImage = idOf(s, "image", 1);

  driver.call("workspace_edit_item", {{"id", video}});
  driver.keepWhen([&](const json& shown) { return shown["derived"]["currentItem"] == video; });
  // The settings panels' sections, groups and tabs: the clip as a GIF, on its Background tab.
  driver.call("workspace_panel_change", {{"control", "format"}, {"value", "gif"}});
  driver.call("workspace_panel_change", {{"control", "tab"}, {"value", "Background"}});
  driver.keepWhen([](const json& shown) {
    const json& editor = shown["derived"]["editorPanel"];
    return editor.is_object() && editor["tab"] == "Background";
  });
  driver.call("workspace_back_to_batch");
  // The joined output of the three files as a GIF: its record, frame and dimension control.
  driver.call("workspace_set_batch_export", {{"choice", "join"}});
  driver.call("workspace_set_joined_format", {{"format", "gif"}});
  driver.keepWhen([](const json& shown) {
    const json& joined = shown["derived"]["joined"];
    return joined.is_object() && joined["joinMode"].get<bool>() && joined["dimension"].is_object();
  });
  driver.call("workspace_set_batch_export", {{"choice", "individual"}});
  driver.call("workspace_set_item_override", {{"id", firstImage}, {"text", "renamed"}});
  driver.keepWhen([](const json& shown) { return !shown["state"]["naming"]["overrides"].empty(); });

  driver.call("workspace_export_run", {{"ids", {firstImage, secondImage}}});
  // While it runs (unless it is over before a look), then once it is over.
  driver.keepWhen([](const json& shown) {
    return shown["state"]["exporting"].get<bool>() ||
           !shown["state"]["items"][0]["result"].is_null();
  });
  driver.keepWhen([](const json& shown) {
    return idle(shown) && !shown["state"]["items"][0]["result"].is_null();
  });
  driver.call("workspace_save_completed");
  driver.keepWhen([](const json& shown) {
    return idle(shown) && !shown["derived"]["savePanel"]["downloads"].empty();
  });

  driver.call("workspace_open_destination_dialog", {{"opener", "destination-button"}});
  driver.keepWhen([](const json& shown) {
    return !shown["derived"]["savePanel"]["destination"]["dialog"].is_null();
  });
  driver.dialogs().addFolder(folder.string());
  driver.call("workspace_choose_export_folder");
  driver.keepWhen([](const json& shown) {
    const json& dialog = shown["derived"]["savePanel"]["destination"]["dialog"];
    return dialog.is_object() && dialog["folderLabel"].is_string();
  });
  driver.call("workspace_save_destination_dialog");
  driver.keepWhen([](const json& shown) {
    return shown["derived"]["savePanel"]["destination"]["dialog"].is_null() &&
           shown["derived"]["savePanel"]["destination"]["folderChosen"].get<bool>();
  });

  driver.call("workspace_remove_item", {{"id", secondImage}});
  driver.keepWhen([](const json& shown) { return !shown["state"]["pendingDeletions"].empty(); });
  driver.call("workspace_open_files", {{"manageBatch", true}});
  driver.keepWhen([](const json& shown) { return shown["state"]["showFiles"].get<bool>(); });
}

}  // namespace

int main(int argc, char** argv) {
  // Codec workers are this program started again in worker mode.
  if (auto status = zezido::worker::runIfWorker(argc, argv)) return *status;
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <out.ts> <ui/src folder> <scratch folder>\n", argv[0]);
    return 2;
  }
  const fs::path folder = fs::path(argv[3]) / "export-folder";
  try {
    fs::remove_all(folder);
    fs::create_directories(folder);
    std::vector<json> snapshots;
    {
      Driver driver;
      drive(driver, folder);
      snapshots = driver.kept();
    }
    fs::remove_all(folder);
    std::ofstream out(argv[1], std::ios::binary);
    out << "// Real snapshots, written by zezido_snapshot_types: the compiler checks them against\n"
           "// the page's WorkspaceSnapshot.\n"
        << "import type { WorkspaceSnapshot } from '"
        << (fs::path(argv[2]) / "state" / "snapshot").string() << "';\n\n"
        << "export const snapshots: WorkspaceSnapshot[] = [\n";
    for (const json& snapshot : snapshots) out << snapshot.dump(2) << ",\n";
    out << "];\n";
    if (!out) throw std::runtime_error(std::string("cannot write ") + argv[1]);
    std::printf("%zu snapshots written to %s\n", snapshots.size(), argv[1]);
    return 0;
  } catch (const std::exception& error) {
    fs::remove_all(folder);
    std::fprintf(stderr, "zezido_snapshot_types: %s\n", error.what());
    return 1;
  }
}
