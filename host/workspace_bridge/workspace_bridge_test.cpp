#include "host/workspace_bridge/workspace_bridge.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "engine/common/error.h"
#include "host/host.h"
#include "host/platform/scripted_dialogs.h"
#include "host/workspace_bridge/bridge_test_support.h"
#include "tests/support/temp_folder.h"
#include "workspace/intake.h"

namespace zezido::host {
namespace {

using Headers = httplib::Headers;
using nlohmann::json;

// A real host (serve mode) with the workspace attached, on a random loopback port, driven through
// httplib like the page: session cookie, our Origin, and the event stream read on a thread.
class WorkspaceBridgeTest : public ::testing::Test {
 protected:
  WorkspaceBridgeTest() : host_(HostOptions{.port = 0, .windowMode = false}), bridge_(host_) {}

  ~WorkspaceBridgeTest() override {
    host_.stop();  // ends the event stream and every command before the bridge goes
  }

  httplib::Client client() { return page_.client(); }
  std::string session() { return expectSession(page_); }
  httplib::Result post(const std::string& command, const json& args) {
    return page_.post(command, args);
  }
  json call(const std::string& command, const json& args = json::object()) {
    return expectCall(page_, command, args);
  }

  // Collects every "zezido-workspace" payload from the event stream on a thread.
  void subscribe() {
    page_.subscribe([this](const json& payload) {
      std::lock_guard lock(mutex_);
      snapshots_.push_back(payload);
      arrived_.notify_all();
    });
  }

  // The newest pushed snapshot once `ready` holds for it (the push follows the command's answer
  // at most one coalescing interval later).
  json waitForSnapshot(const std::function<bool(const json&)>& ready) {
    std::unique_lock lock(mutex_);
    arrived_.wait(lock, [&] { return !snapshots_.empty() && ready(snapshots_.back()); });
    return snapshots_.back();
  }

  Host host_;
  WorkspaceBridge bridge_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<json> snapshots_;
  PageSession page_{host_, 120};  // last: its event thread ends before the snapshots go
};

TEST_F(WorkspaceBridgeTest, GeneratedSampleArrivesInThePushedStateWithAServedThumbnail) {
  subscribe();
  const json opened = call("workspace_open", {{"defaultFilenamePattern", "{name}-mine"}});
  EXPECT_TRUE(opened["state"]["items"].empty());
  EXPECT_EQ(opened["state"]["naming"]["template"], "{name}-mine");
  EXPECT_EQ(opened["derived"]["capabilities"]["aac"], bridge_.encodeCapabilities().aac);
  ASSERT_TRUE(opened["version"].is_number_unsigned());

  EXPECT_TRUE(call("workspace_add_generated_sample").is_null());
  const json pushed = waitForSnapshot([](const json& s) {
    return s["state"]["items"].size() == 1 && !s["state"]["busy"].get<bool>();
  });
  EXPECT_GT(pushed["version"].get<std::uint64_t>(), opened["version"].get<std::uint64_t>());
  const json& item = pushed["state"]["items"][0];
  EXPECT_EQ(item["name"], "synthetic-av.webm");
  EXPECT_EQ(item["kind"], "video");
  EXPECT_FALSE(item.contains("sourceToken"));
  EXPECT_EQ(pushed["derived"]["currentItem"], item["id"]);

  ASSERT_TRUE(item["thumbnail"].is_object());
  auto thumbnail =
      client().Get(MediaStore::address(item["thumbnail"]["id"]).c_str(), {{"Cookie", session()}});
  ASSERT_TRUE(thumbnail);
  EXPECT_EQ(thumbnail->status, 200);
  EXPECT_EQ(thumbnail->get_header_value("Content-Type"), "image/jpeg");
  EXPECT_EQ(thumbnail->body.substr(0, 3), std::string("\xff\xd8\xff"));
  auto preview = client().Get(MediaStore::address(item["preview"]["id"]).c_str(),
                              {{"Cookie", session()}, {"Range", "bytes=0-3"}});
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->status, 206);
  EXPECT_EQ(preview->body, std::string("\x1a\x45\xdf\xa3"));  // the WebM file itself

  // Snapshots only grow.
  std::lock_guard lock(mutex_);
  for (std::size_t i = 1; i < snapshots_.size(); ++i) {
    EXPECT_GT(snapshots_[i]["version"], snapshots_[i - 1]["version"]);
  }
}

TEST_F(WorkspaceBridgeTest, ArgumentsAreCheckedAgainstTheTable) {
  struct Case {
    const char* command;
    json args;
    const char* message;  // a part of the answer's message
  };
  const Case beforeOpen[] = {
      {"workspace_remove_item", {{"id", "x"}}, "The workspace is not open."},
      {"workspace_add_generated_sample", json::object(), "The workspace is not open."},
  };
  for (const Case& c : beforeOpen) {
    auto res = post(c.command, c.args);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 422) << c.command;
    EXPECT_EQ(json::parse(res->body)["error"]["message"], c.message) << c.command;
  }

  call("workspace_open", {{"defaultFilenamePattern", ""}});
  const Case cases[] = {
      {"workspace_open", json::object(), "missing required key defaultFilenamePattern"},
      {"workspace_edit_item", {{"id", 3}}, "invalid args `id` for command `workspace_edit_item`"},
      {"workspace_toggle_selected", {{"id", "x"}, {"keepBatch", "yes"}}, "expected a boolean"},
      {"workspace_move_item", {{"id", "x"}}, "missing required key targetId"},
      {"workspace_add_host_files",
       {{"sources", json::array({{{"token", 1}}})}},
       "expected a list of {token, name} records"},
      {"workspace_add_host_files", {{"sources", "t"}}, "expected a list"},
      {"workspace_apply_settings_patch", {{"patch", {{"format", "mov"}}}}, "format"},
      {"workspace_apply_settings_patch",
       {{"patch", json::object()}, {"targets", {1}}},
       "expected a list of item ids"},
      {"workspace_apply_settings_patch",
       {{"patch", json::object()}, {"replacement", 5}},
       "expected an object"},
  };
  for (const Case& c : cases) {
    auto res = post(c.command, c.args);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 422) << c.command << " " << c.args;
    const json error = json::parse(res->body)["error"];
    EXPECT_EQ(error["kind"], "Error");
    EXPECT_NE(error["message"].get<std::string>().find(c.message), std::string::npos)
        << c.command << ": " << error["message"];
  }
  // A refusal changes nothing and says why, as the answer and as the workspace message.
  auto refused = post("workspace_remove_item", {{"id", "no-such-item"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 422);
  EXPECT_EQ(json::parse(refused->body)["error"]["message"], "That file is no longer in the queue.");
  // The refusal's snapshot lands just after its answer.
  json shown = bridge_.latestSnapshot();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (shown["state"]["message"] == "" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    shown = bridge_.latestSnapshot();
  }
  EXPECT_EQ(shown["state"]["message"], "That file is no longer in the queue.");
  EXPECT_TRUE(shown["state"]["items"].empty());
}

TEST_F(WorkspaceBridgeTest, AReloadClosesTheWorkspaceAndReleasesItsTokensAndMedia) {
  call("workspace_open", {{"defaultFilenamePattern", ""}});
  const std::size_t mediaBefore = host_.media().size();
  const std::vector<workspace::MediaFile> images = workspace::makeSampleImages();
  std::vector<Source> sources;
  for (const workspace::MediaFile& image : images) {
    sources.push_back(host_.sourceFiles().registerBytes(image.name, image.bytes));
  }
  json list = json::array();
  for (const Source& source : sources)
    list.push_back({{"token", source.token}, {"name", source.name}});
  call("workspace_add_host_files", {{"sources", list}});

  const json first = bridge_.latestSnapshot();
  ASSERT_EQ(first["state"]["items"].size(), 2u) << first["state"]["message"];
  EXPECT_TRUE(first["derived"]["batchEditor"].get<bool>());
  EXPECT_EQ(first["state"]["items"][0]["sourceToken"], sources[0].token);
  EXPECT_EQ(host_.media().size(), mediaBefore + 4);  // a thumbnail and a preview each
  for (const Source& source : sources) EXPECT_NO_THROW(host_.sourceFiles().read(source.token));

  const json second = call("workspace_open", {{"defaultFilenamePattern", ""}});
  EXPECT_TRUE(second["state"]["items"].empty());
  EXPECT_GT(second["version"].get<std::uint64_t>(), first["version"].get<std::uint64_t>());
  EXPECT_EQ(host_.media().size(), mediaBefore);
  for (const Source& source : sources) {
    EXPECT_THROW(host_.sourceFiles().read(source.token), EngineError) << source.name;
  }
  // The old items are gone for good: commands act on the fresh workspace only.
  auto stale = post("workspace_remove_item", {{"id", first["state"]["items"][0]["id"]}});
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->status, 422);
  EXPECT_TRUE(bridge_.latestSnapshot()["state"]["items"].empty());
}

TEST_F(WorkspaceBridgeTest, DroppedFilesNobodyCanTakeAreReleased) {
  // Before any workspace is open, and while an intake holds the workspace busy.
  const workspace::MediaFile image = workspace::makeSampleImages().front();
  const Source early = host_.sourceFiles().registerBytes(image.name, image.bytes);
  auto res = post("workspace_add_host_files",
                  {{"sources", json::array({{{"token", early.token}, {"name", early.name}}})}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 422);
  EXPECT_THROW(host_.sourceFiles().read(early.token), EngineError);

  call("workspace_open", {{"defaultFilenamePattern", ""}});
  std::thread sample([this] { call("workspace_add_generated_sample"); });
  // Drop once the sample holds the workspace busy (making and probing the clip takes far longer
  // than one command).
  while (!bridge_.latestSnapshot()["state"]["busy"].get<bool>()) std::this_thread::yield();
  const Source dropped = host_.sourceFiles().registerBytes(image.name, image.bytes);
  call("workspace_add_host_files",
       {{"sources", json::array({{{"token", dropped.token}, {"name", dropped.name}}})}});
  EXPECT_THROW(host_.sourceFiles().read(dropped.token), EngineError);
  sample.join();
  const json state = bridge_.latestSnapshot()["state"];
  ASSERT_EQ(state["items"].size(), 1u);
  EXPECT_EQ(state["items"][0]["name"], "synthetic-av.webm");
}

TEST_F(WorkspaceBridgeTest, UploadsAndDropsNeverAddedAreReleasedByTheReload) {
  call("workspace_open", {{"defaultFilenamePattern", ""}});
  const workspace::MediaFile image = workspace::makeSampleImages().front();
  auto upload = [&] {
    auto res = client().Post(("/ipc/upload_source_file?name=" + image.name).c_str(),
                             {{"Cookie", session()}, {"Origin", host_.origin()}},
                             std::string(image.bytes->begin(), image.bytes->end()),
                             "application/octet-stream");
    EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
    return res ? json::parse(res->body)["token"].get<std::string>() : std::string();
  };
  // An upload the page never added, and a drop it never took in.
  const std::string uploaded = upload();
  const Source dropped = host_.sourceFiles().registerPaths({"/tmp/dropped.png"}).at(0);
  ASSERT_NO_THROW(host_.sourceFiles().read(uploaded));
  ASSERT_EQ(host_.sourceFiles().size(), 2u);

  call("workspace_open", {{"defaultFilenamePattern", ""}});
  EXPECT_EQ(host_.sourceFiles().size(), 0u);
  EXPECT_THROW(host_.sourceFiles().read(uploaded), EngineError);
  EXPECT_THROW(host_.sourceFiles().path(dropped.token), EngineError);
  // What the fresh load uploads stays until it is added.
  const std::string fresh = upload();
  call("workspace_add_host_files",
       {{"sources", json::array({{{"token", fresh}, {"name", image.name}}})}});
  EXPECT_EQ(bridge_.latestSnapshot()["state"]["items"].size(), 1u);
  EXPECT_EQ(host_.sourceFiles().size(), 1u);  // held by its item until the next reload
}

// A load starts when the page subscribes to events and opens its workspace right after; a file
// dropped in between (the drop event already reaches the new page) belongs to the new load.
TEST_F(WorkspaceBridgeTest, ADropBetweenTheLoadsSubscriptionAndItsOpenStays) {
  call("workspace_open", {{"defaultFilenamePattern", ""}});
  const Source stale = host_.sourceFiles().registerPaths({"/tmp/stale.png"}).at(0);
  const auto subscription = host_.events().subscribe();  // the next load starts
  const Source dropped = host_.sourceFiles().registerPaths({"/tmp/dropped.png"}).at(0);

  call("workspace_open", {{"defaultFilenamePattern", ""}});
  EXPECT_THROW(host_.sourceFiles().path(stale.token), EngineError);
  EXPECT_NO_THROW(host_.sourceFiles().path(dropped.token));

  // The mark is taken once: a later open without a new subscription releases everything before it.
  call("workspace_open", {{"defaultFilenamePattern", ""}});
  EXPECT_THROW(host_.sourceFiles().path(dropped.token), EngineError);
}

TEST_F(WorkspaceBridgeTest, AReloadDuringAnIntakeLeavesNothingOfTheOldWorkspace) {
  call("workspace_open", {{"defaultFilenamePattern", ""}});
  const std::size_t mediaBefore = host_.media().size();
  std::thread sample([this] { call("workspace_add_generated_sample"); });
  while (!bridge_.latestSnapshot()["state"]["busy"].get<bool>()) std::this_thread::yield();

  const json fresh = call("workspace_open", {{"defaultFilenamePattern", ""}});
  EXPECT_TRUE(fresh["state"]["items"].empty());
  EXPECT_FALSE(fresh["state"]["busy"].get<bool>());
  // The old intake answers once it has stopped; its workspace is gone with everything it made.
  sample.join();
  EXPECT_EQ(host_.media().size(), mediaBefore);
  const json now = bridge_.latestSnapshot();
  EXPECT_TRUE(now["state"]["items"].empty());
  EXPECT_EQ(now["version"], fresh["version"]);  // nothing of the old workspace was pushed after
  // The fresh workspace works as usual.
  call("workspace_add_sample_images");
  EXPECT_EQ(bridge_.latestSnapshot()["state"]["items"].size(), 2u);
}

TEST_F(WorkspaceBridgeTest, QuickChangesAreCoalescedAndTheLastStateIsPushed) {
  subscribe();
  call("workspace_open", {{"defaultFilenamePattern", ""}});
  constexpr int kChanges = 100;
  for (int i = 0; i < kChanges; ++i) {
    call(i % 2 == 0 ? "workspace_open_files" : "workspace_close_files",
         i % 2 == 0 ? json{{"manageBatch", true}} : json::object());
  }
  call("workspace_open_files", {{"manageBatch", false}});
  const json last = waitForSnapshot([](const json& s) {
    return s["state"]["showFiles"].get<bool>() && !s["state"]["managingBatch"].get<bool>();
  });
  EXPECT_EQ(last["version"], bridge_.latestSnapshot()["version"]);
  std::lock_guard lock(mutex_);
  EXPECT_LT(snapshots_.size(), static_cast<std::size_t>(kChanges));
  // A snapshot is built only when one is about to be pushed, so the pushed versions follow one
  // another without gaps (a change does not cost a snapshot). The open's own snapshot may still be
  // replaced by a newer one before it goes out.
  for (std::size_t i = 2; i < snapshots_.size(); ++i) {
    EXPECT_EQ(snapshots_[i]["version"].get<std::uint64_t>(),
              snapshots_[i - 1]["version"].get<std::uint64_t>() + 1);
  }
}

TEST_F(WorkspaceBridgeTest, PickedFilesReadThroughTheSourceAdapterAndCancelWithoutDialogs) {
  HostSourceAccess access(host_.sourceFiles());
  EXPECT_TRUE(pickSourceFiles(host_.sourceFiles(), host_.dialogs()).empty());  // serve mode

  const workspace::MediaFile image = workspace::makeSampleImages().front();
  const TempFolder folder("zezido-picked-");
  const std::string path = (folder.path() / "picked.png").string();
  {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fwrite(image.bytes->data(), 1, image.bytes->size(), file);
    std::fclose(file);
  }
  ScriptedDialogs dialogs;
  dialogs.addFiles(std::vector<std::string>{path});
  host_.setDialogs(&dialogs);
  const std::vector<Source> picked = pickSourceFiles(host_.sourceFiles(), host_.dialogs());
  host_.setDialogs(nullptr);
  ASSERT_EQ(picked.size(), 1u);
  EXPECT_EQ(picked[0].name, "picked.png");
  EXPECT_EQ(dialogs.titles(), std::vector<std::string>{"Add files to Zezido"});
  EXPECT_EQ(access.readSource(picked[0].token)->size(), image.bytes->size());
  access.releaseSource(picked[0].token);
  // Host failures come out as plain messages, not engine errors.
  try {
    access.readSource(picked[0].token);
    ADD_FAILURE() << "a released token still reads";
  } catch (const EngineError&) {
    ADD_FAILURE() << "a host failure must not be an EngineError";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Original location is unavailable");
  }
  std::remove(path.c_str());
}

}  // namespace
}  // namespace zezido::host
