/*
 * Tests the plugin loader with real shared objects. A missing file, a non-ELF file and a library
 * without the entry point each fail with the loader's reason behind the common prefix. The plugin
 * path is checked to sit beside the running executable. A test backend run over a live Host shows
 * three things: its exit status comes back unchanged, its dropped file reaches a page subscriber
 * as a source event, and its failure reason is rethrown as is.
 */
#include "host/window_plugin.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "engine/common/error_test_support.h"
#include "host/host.h"
#include "host/host_test_support.h"

namespace zezido::host {
namespace {

// The stand-in backend (window_plugin_test_backend.cpp), loaded through the real loader.
const std::filesystem::path kTestBackend = ZEZIDO_TEST_WINDOW_BACKEND;

TEST(WindowPlugin, RefusesAMissingOrForeignPluginWithTheLoadersReason) {
  TempFolder folder("zezido-window-plugin-");
  const auto missing = folder.path() / kWindowPluginFile;
  // Compares the whole message, including dlopen's own wording for a missing file.
  EXPECT_EQ(failureOf([&] { WindowPlugin plugin(missing); }),
            "the window could not be opened: " + missing.string() +
                ": cannot open shared object file: No such file or directory");

  // A file that is no shared object at all.
  const std::string broken = folder.file("broken.so", "not an ELF file");
  EXPECT_TRUE(failureOf([&] {
                WindowPlugin plugin(broken);
              }).starts_with("the window could not be opened: " + broken + ": "));

  // A shared object without this version's entry point.
  const std::string foreign = failureOf([] { WindowPlugin plugin("libm.so.6"); });
  EXPECT_TRUE(foreign.starts_with("the window could not be opened: ")) << foreign;
  // libm loads, so the failure comes from dlsym, whose reason names the absent
  // zezido_window_run_v2 symbol.
  EXPECT_TRUE(foreign.ends_with("libm.so.6: undefined symbol: zezido_window_run_v2")) << foreign;
}

TEST(WindowPlugin, IsLookedForBesideTheRunningExecutable) {
  const auto expected =
      std::filesystem::read_symlink("/proc/self/exe").parent_path() / kWindowPluginFile;
  EXPECT_EQ(WindowPlugin::besideExecutable(), expected);
}

TEST(WindowPlugin, RunsTheBackendOverTheHostAndPassesItsStatusAndFailure) {
  TempFolder folder("zezido-window-plugin-");
  std::string path = folder.file("dropped clip.mp4", "not really a clip");
  Host host(HostOptions{.port = 0, .windowMode = true});
  // Subscribed before the run, so the drop event emitted during it is also queued for this
  // page-side subscriber.
  const auto pageEvents = host.events().subscribe();
  const WindowPlugin plugin(kTestBackend);

  std::string program = "zezido", action = "drop";
  // Null-terminated like a real argv; argc 3 sends the backend into its drop branch with path as
  // argv[2].
  char* drop[] = {program.data(), action.data(), path.data(), nullptr};
  // 7 means the backend's own subscription saw exactly one drop event; 8 would mean it did not.
  EXPECT_EQ(plugin.run(host, 3, drop), 7);
  // The page heard of the drop like of a picker's answer: one source named after the file.
  std::string delivery;
  ASSERT_EQ(pageEvents->next(std::chrono::milliseconds(0), delivery),
            EventHub::Subscription::Next::kEvent);
  const auto event = nlohmann::json::parse(delivery);
  EXPECT_EQ(event["event"], "zezido-source-drop");
  ASSERT_EQ(event["payload"].size(), 1u);
  EXPECT_EQ(event["payload"][0]["name"], "dropped clip.mp4");

  action = "fail";
  char* fail[] = {program.data(), action.data(), nullptr};
  // The backend's reason arrives without the kWindowNotOpened prefix, because run hands it to fail
  // unchanged.
  EXPECT_EQ(failureOf([&] { plugin.run(host, 2, fail); }), "no display here");
  host.stop();
}

}  // namespace
}  // namespace zezido::host
