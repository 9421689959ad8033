// The export, saving, destination and naming commands of the workspace bridge, driven through the
// real host's loopback server like the page: a folder chosen through the scripted folder panel
// receives the exported files; the default download destination offers the bytes at /media/<id>;
// the filename dialog's commands change the planned names.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <utility>

#include "host/host.h"
#include "host/platform/scripted_dialogs.h"
#include "host/workspace_bridge/bridge_test_support.h"
#include "host/workspace_bridge/workspace_bridge.h"
#include "tests/support/temp_folder.h"

namespace zezido::host {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Parameterised over FolderDestinations, so each test runs once with folder destinations hidden
// and once with them offered. A real Host in non-window mode serves the commands to a PageSession,
// and ScriptedDialogs answers folder panels from a queue.
class ExportCommandsTest : public ::testing::TestWithParam<FolderDestinations> {
 protected:
  ExportCommandsTest()
      : host_(HostOptions{.port = 0, .windowMode = false}), bridge_(host_, GetParam()) {
    // The scripted dialogs are installed before any command can open a panel.
    host_.setDialogs(&dialogs_);
  }

  // Stops the host before detaching the dialogs, so a job still running cannot reach a panel that
  // is being removed.
  ~ExportCommandsTest() override {
    host_.stop();
    host_.setDialogs(nullptr);
  }

  httplib::Client client() { return page_.client(); }
  std::string session() { return expectSession(page_); }
  httplib::Result post(const std::string& command, const json& args) {
    return page_.post(command, args);
  }
  json call(const std::string& command, const json& args = json::object()) {
    return expectCall(page_, command, args);
  }

  // The newest snapshot once `ready` holds for it (exports and the folder panel run as jobs and
  // land a little after their command answered).
  json waitFor(const std::function<bool(const json&)>& ready) {
    // Polls latestSnapshot every 5 ms with no time limit, so a condition that never holds keeps
    // the test waiting.
    for (;;) {
      json snapshot = bridge_.latestSnapshot();
      if (!snapshot.is_null() && ready(snapshot)) return snapshot;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Idle means no export running, no destination save under way and a non-empty message. An export
  // or save leaves all three once it has finished.
  json idle() {
    return waitFor([](const json& s) {
      return !s["state"]["exporting"].get<bool>() &&
             !s["derived"]["savePanel"]["destination"]["saving"].get<bool>() &&
             !s["state"]["message"].get<std::string>().empty();
    });
  }

  // Opens a workspace holding the two sample images (the Batch Editor, both selected).
  json openWithSampleImages() {
    call("workspace_open", {{"defaultFilenamePattern", ""}});
    call("workspace_add_sample_images");
    // Waits until both items exist and busy has cleared, so the next command sees the finished
    // additions.
    return waitFor([](const json& s) {
      return s["state"]["items"].size() == 2 && !s["state"]["busy"].get<bool>();
    });
  }

  // Opens a workspace holding the generated sample clip (a 3 s video, whose conversion lasts long
  // enough for the page to act during its export) and the two sample images, all selected.
  json openWithClipAndImages() {
    call("workspace_open", {{"defaultFilenamePattern", ""}});
    call("workspace_add_generated_sample");
    call("workspace_add_sample_images");
    return waitFor([](const json& s) {
      return s["state"]["items"].size() == 3 && !s["state"]["busy"].get<bool>();
    });
  }

  // Collects the plannedNames values and drops their item-id keys, so two items planned under the
  // same name would count once.
  static std::set<std::string> plannedNames(const json& snapshot) {
    std::set<std::string> names;
    for (const auto& [id, name] : snapshot["derived"]["savePanel"]["plannedNames"].items()) {
      names.insert(name.get<std::string>());
    }
    return names;
  }

  // Lists only the top level of the temp folder, by file name.
  std::set<std::string> folderEntries() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  ScriptedDialogs dialogs_;
  Host host_;
  WorkspaceBridge bridge_;
  TempFolder temp_{"zezido-export-commands-"};
  // Declared after temp_, so the path is read from a folder that already exists.
  fs::path folder_ = temp_.path();
  // Declared after host_, which it is built over.
  PageSession page_{host_, 120};
};

// Runs only with kOffered, the only setting under which the destination is shown.
class OfferedFolders : public ExportCommandsTest {};

TEST_P(OfferedFolders, AFolderChosenThroughThePanelReceivesTheExportedFiles) {
  const json before = openWithSampleImages();
  EXPECT_TRUE(before["derived"]["savePanel"]["destination"]["shown"].get<bool>());
  EXPECT_EQ(before["derived"]["savePanel"]["exportLabel"], "Export 2 files");
  EXPECT_EQ(before["derived"]["savePanel"]["heading"], "Save files");

  // A cancelled panel changes nothing and shows no error; the next choice is taken (whichever
  // answer lands first, the cancel leaves the pending choice as it is).
  dialogs_.addFolder(std::nullopt);
  // Answers are used in order: the first panel is cancelled and the second picks folder_.
  dialogs_.addFolder(folder_.string());
  call("workspace_open_destination_dialog", {{"opener", "destination-button"}});
  call("workspace_choose_export_folder");
  while (dialogs_.titles().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The second request goes out only after the first panel has recorded its title, so each panel
  // takes the answer queued for it.
  call("workspace_choose_export_folder");
  const json picked = waitFor([this](const json& s) {
    return s["derived"]["savePanel"]["destination"]["dialog"]["folderLabel"] == folder_.string();
  });
  EXPECT_EQ(picked["derived"]["savePanel"]["destination"]["dialog"]["error"], nullptr);
  EXPECT_EQ(dialogs_.titles(), (std::vector<std::string>{"Choose Zezido export folder",
                                                         "Choose Zezido export folder"}));
  // Noticing the export button clears its highlight, which is checked below.
  call("workspace_notice_export_button");
  // skip makes the later re-save leave files that already exist alone.
  call("workspace_set_destination_conflict", {{"conflict", "skip"}});
  call("workspace_save_destination_dialog");
  const json chosen = waitFor(
      [](const json& s) { return s["derived"]["savePanel"]["destination"]["dialog"].is_null(); });
  const json& destination = chosen["derived"]["savePanel"]["destination"];
  EXPECT_EQ(destination["dialog"], nullptr);
  EXPECT_EQ(destination["buttonText"], folder_.string());
  EXPECT_EQ(destination["conflict"], "skip");
  EXPECT_EQ(chosen["derived"]["savePanel"]["exportHighlighted"], false);  // noticed above

  // Exports both images into folder_, which must then hold exactly the planned names.
  call("workspace_press_export");
  const json done = idle();
  const std::set<std::string> planned = plannedNames(done);
  ASSERT_EQ(planned.size(), 2u);
  EXPECT_EQ(folderEntries(), planned);
  const std::string message = done["state"]["message"];
  // The message begins with the count and the folder, then names each saved file; each name is
  // checked below.
  EXPECT_EQ(
      message.rfind("2 of 2 exports complete. Saved 2 files to " + folder_.string() + ". ", 0), 0u)
      << message;
  for (const std::string& name : planned) EXPECT_NE(message.find(name), std::string::npos);
  for (const json& item : done["state"]["items"]) EXPECT_EQ(item["status"], "Complete");

  // Saving again under "skip" leaves both files alone.
  call("workspace_save_completed");
  // Waits for any change of message, since the previous one stays until the save replaces it.
  const json again = waitFor([&](const json& s) { return s["state"]["message"] != message; });
  EXPECT_EQ(again["state"]["message"], "Saved 0 files to " + folder_.string() + " · 2 skipped.");
  EXPECT_EQ(folderEntries(), planned);
}

// Runs under both parameters. Exporting one item by id leaves folder_ empty and offers a download
// whose body is as long as the item's reported result bytes.
TEST_P(ExportCommandsTest, OneOutputIsOfferedAsADownloadUnderItsPlannedName) {
  openWithSampleImages();
  const json before = bridge_.latestSnapshot();
  EXPECT_EQ(before["derived"]["savePanel"]["destination"]["shown"].get<bool>(),
            GetParam() == FolderDestinations::kOffered);
  const std::string id = before["state"]["items"][0]["id"];
  const std::string planned = before["derived"]["savePanel"]["plannedNames"][id];

  call("workspace_export_run", {{"ids", {id}}});
  const json done = idle();
  EXPECT_EQ(done["state"]["message"], "1 of 1 exports complete.");
  const json& log = done["state"]["activity"];
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back()["place"], "On device");
  EXPECT_EQ(log.back()["detail"], "Download started: " + planned);

  const json& downloads = done["derived"]["savePanel"]["downloads"];
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(downloads[0]["name"], planned);
  EXPECT_EQ(downloads[0]["sequence"], 1);
  auto body =
      client().Get(downloads[0]["address"].get<std::string>().c_str(), {{"Cookie", session()}});
  ASSERT_TRUE(body);
  EXPECT_EQ(body->status, 200);
  // Compares the served size with the byte count recorded in the item's result.
  EXPECT_EQ(static_cast<std::int64_t>(body->body.size()),
            done["state"]["items"][0]["result"]["bytes"].get<std::int64_t>());
  EXPECT_TRUE(fs::is_empty(folder_));
}

// Two outputs go out as one ZIP. Reopening the workspace empties the media store, so the old
// download address then answers 404.
TEST_P(ExportCommandsTest, AReloadWithdrawsEveryOutputAndDownloadOfTheOldWorkspace) {
  openWithSampleImages();
  call("workspace_export_run", {{"ids", nullptr}});
  const json done = idle();
  ASSERT_EQ(done["state"]["message"], "2 of 2 exports complete.");
  const json& downloads = done["derived"]["savePanel"]["downloads"];
  ASSERT_EQ(downloads.size(), 1u);  // the ZIP of both
  // Thumbnails, previews and outputs of both items, and the download.
  EXPECT_EQ(host_.media().size(), 7u);

  call("workspace_open", {{"defaultFilenamePattern", ""}});
  // Opening a workspace withdraws every media entry of the previous one.
  EXPECT_EQ(host_.media().size(), 0u);
  auto body =
      client().Get(downloads[0]["address"].get<std::string>().c_str(), {{"Cookie", session()}});
  ASSERT_TRUE(body);
  EXPECT_EQ(body->status, 404);
}

// Previews leave the naming state alone, while the set commands store a trimmed pattern and
// per-item overrides that change the planned names.
TEST_P(ExportCommandsTest, TheFilenameDialogCommandsChangeThePlannedNames) {
  const json opened = openWithSampleImages();
  const std::string first = opened["state"]["items"][0]["id"];
  const std::string second = opened["state"]["items"][1]["id"];
  auto plannedOf = [&](const std::string& id) -> std::string {
    return bridge_.latestSnapshot()["derived"]["savePanel"]["plannedNames"][id];
  };
  // A command's snapshot is pushed right after it answers.
  auto namingIs = [&](const json& naming) {
    return waitFor([&](const json& s) { return s["state"]["naming"] == naming; });
  };
  auto preview = [&](const std::string& id, const char* mode, const char* text) {
    return call("workspace_preview_output_name", {{"id", id}, {"mode", mode}, {"text", text}});
  };
  // The extension is cut from the last dot of the first plan, so the expected names below hold
  // whatever format the export uses.
  const std::string extension = plannedOf(first).substr(plannedOf(first).rfind('.'));

  // Previews change nothing; the batch pattern numbers the plan of the selection.
  EXPECT_EQ(preview(first, "pattern", " take-{index} ")["name"], "take-01" + extension);
  // Blank item text previews as the item's current plan.
  EXPECT_EQ(preview(second, "item", "  ")["name"], plannedOf(second));
  EXPECT_EQ(preview(first, "item", "cover")["name"], "cover" + extension);
  // An unknown id previews as null rather than being refused.
  EXPECT_EQ(preview("no-such-item", "item", "x")["name"], nullptr);
  // None of the previews above stored an override.
  EXPECT_EQ(bridge_.latestSnapshot()["state"]["naming"]["overrides"], json::object());

  call("workspace_set_batch_pattern", {{"text", " take-{index} "}});
  // The stored template is the trimmed text.
  namingIs({{"template", "take-{index}"}, {"overrides", json::object()}});
  EXPECT_EQ(plannedOf(second).substr(0, 7), "take-02");

  call("workspace_set_item_override", {{"id", first}, {"text", "cover"}});
  namingIs({{"template", "take-{index}"}, {"overrides", {{first, "cover"}}}});
  EXPECT_EQ(plannedOf(first), "cover" + extension);
  // With every item of the plan pinned there is no pattern preview.
  call("workspace_set_item_override", {{"id", second}, {"text", "back"}});
  namingIs({{"template", "take-{index}"}, {"overrides", {{first, "cover"}, {second, "back"}}}});
  // With both items overridden no name comes from the pattern, so the pattern preview is null.
  EXPECT_EQ(preview(first, "pattern", "x")["name"], nullptr);
  // Blank text removes the override; a blank pattern is the default pattern again.
  call("workspace_set_item_override", {{"id", second}, {"text", " "}});
  call("workspace_set_batch_pattern", {{"text", ""}});
  namingIs({{"template", ""}, {"overrides", {{first, "cover"}}}});
  // The override for first stays, while second falls back to the default pattern, whose names
  // contain "-zezido.".
  EXPECT_NE(plannedOf(second).find("-zezido."), std::string::npos) << plannedOf(second);
}

// Each malformed case answers 422 with a message naming what was expected. The docked flag is then
// set with a real boolean to show that the command itself works.
TEST_P(ExportCommandsTest, MalformedArgumentsAreRefused) {
  call("workspace_open", {{"defaultFilenamePattern", ""}});
  struct Case {
    const char* command;
    json args;
    const char* message;
  };
  const Case cases[] = {
      {"workspace_set_destination_conflict", {{"conflict", "overwrite"}}, "expected \"keep-both\""},
      {"workspace_export_run", {{"ids", "one"}}, "expected a list"},
      {"workspace_export_run", {{"ids", {1}}}, "expected a list of item ids"},
      {"workspace_open_destination_dialog", json::object(), "missing required key opener"},
      {"workspace_preview_output_name",
       {{"id", "x"}, {"mode", "all"}, {"text", ""}},
       "expected \"item\" or \"pattern\""},
      {"workspace_set_save_docked", {{"docked", 1}}, "expected a boolean"},
  };
  for (const Case& c : cases) {
    auto res = post(c.command, c.args);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 422) << c.command;
    const std::string message = json::parse(res->body)["error"]["message"];
    EXPECT_NE(message.find(c.message), std::string::npos) << c.command << ": " << message;
  }
  // An empty export run is refused, and says why.
  auto empty = post("workspace_export_run", {{"ids", json::array()}});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 422);
  EXPECT_EQ(json::parse(empty->body)["error"]["message"],
            "Select at least one file before exporting.");
  call("workspace_set_save_docked", {{"docked", true}});
  waitFor([](const json& s) { return s["derived"]["savePanel"]["docked"].get<bool>(); });
}

// The error of a refused command: {status, message}.
std::pair<int, std::string> refusalOf(const httplib::Result& res) {
  // 0 stands for no HTTP answer and 200 for acceptance with an empty message, so callers can
  // compare both answers in one shape.
  if (!res) return {0, "no answer"};
  if (res->status == 200) return {200, ""};
  return {res->status, json::parse(res->body)["error"]["message"].get<std::string>()};
}

// The sample clip keeps the first run going long enough for the second press to arrive while it is
// in progress.
TEST_P(ExportCommandsTest, TwoExportPressesAtOnceGiveOneRunAndOneRefusalThatSaysWhy) {
  openWithClipAndImages();
  session();  // the cookie, fetched once before the two presses race
  std::pair<int, std::string> answers[2];
  std::thread presses[2];
  for (int i = 0; i < 2; ++i) {
    // Each thread writes only its own answers slot, and the joins make both results visible before
    // they are read.
    presses[i] = std::thread(
        [&, i] { answers[i] = refusalOf(post("workspace_press_export", json::object())); });
  }
  for (std::thread& press : presses) press.join();
  std::multiset<int> statuses{answers[0].first, answers[1].first};
  // Which press wins is not fixed, so the statuses are compared as a multiset.
  EXPECT_EQ(statuses, (std::multiset<int>{200, 422}));
  const std::string refusal = answers[0].first == 422 ? answers[0].second : answers[1].second;
  EXPECT_EQ(refusal, "An export is already in progress.");
  // The page shows the reason while the first run goes on.
  const json shown = waitFor([](const json& s) {
    return s["state"]["message"] == "An export is already in progress." ||
           !s["state"]["exporting"].get<bool>();
  });
  EXPECT_EQ(shown["state"]["message"], "An export is already in progress.");
  EXPECT_TRUE(shown["state"]["exporting"].get<bool>());

  const json done = idle();
  EXPECT_EQ(done["state"]["message"], "3 of 3 exports complete.");
  for (const json& item : done["state"]["items"]) EXPECT_EQ(item["status"], "Complete");
  EXPECT_EQ(done["derived"]["savePanel"]["downloads"].size(), 1u) << "one run, one ZIP";
}

// The clip's export runs long enough for the removal to arrive during it. The refusal leaves the
// clip in place, and it completes with the rest.
TEST_P(ExportCommandsTest, RemovingAFileDuringItsExportIsRefusedAndTheFileIsExported) {
  const json opened = openWithClipAndImages();
  const std::string clip = opened["state"]["items"][0]["id"];
  call("workspace_press_export");
  const auto removal = refusalOf(post("workspace_remove_item", {{"id", clip}}));
  EXPECT_EQ(removal.first, 422);
  EXPECT_EQ(removal.second, "Wait for the export to finish before removing files.");
  const json shown = waitFor([](const json& s) {
    // An empty message would mean the refusal has not been shown yet.
    return s["state"]["message"] != "" || !s["state"]["exporting"].get<bool>();
  });
  EXPECT_EQ(shown["state"]["message"], "Wait for the export to finish before removing files.");

  const json done = idle();
  ASSERT_EQ(done["state"]["items"].size(), 3u);
  EXPECT_EQ(done["state"]["items"][0]["id"], clip);
  EXPECT_EQ(done["state"]["items"][0]["status"], "Complete");
  // Nothing was queued for deletion after the export.
  EXPECT_TRUE(done["state"]["pendingDeletions"].empty());
  EXPECT_EQ(done["state"]["message"], "3 of 3 exports complete.");
}

// Every ExportCommandsTest case runs once per FolderDestinations value.
INSTANTIATE_TEST_SUITE_P(Folders, ExportCommandsTest,
                         ::testing::Values(FolderDestinations::kHidden,
                                           FolderDestinations::kOffered));
INSTANTIATE_TEST_SUITE_P(Folders, OfferedFolders, ::testing::Values(FolderDestinations::kOffered));

}  // namespace
}  // namespace zezido::host
