/*
 * Checks the desktop plugin at three levels: NativeMedia::call directly, the table that
 * addNativeMediaCommands builds, and HTTP posts through a running host's bridge via PageSession.
 * The bridge fixture starts a Host in window mode and stops it in its destructor body, which runs
 * before either member is destroyed.
 */
#include "host/native_media/native_media.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "engine/common/error.h"
#include "host/host.h"
#include "host/workspace_bridge/page_session.h"

namespace zezido::host {
namespace {

using nlohmann::json;

// The command's address as the page writes it: ':' and '|' percent-escaped.
std::string escapedCommand(std::string_view command) {
  // For example, get_platform becomes plugin%3Anative-media%7Cget_platform, and every other
  // character passes through unchanged.
  std::string out;
  for (char ch : nativeMediaCommandName(command)) {
    if (ch == ':') {
      out += "%3A";
    } else if (ch == '|') {
      out += "%7C";
    } else {
      out += ch;
    }
  }
  return out;
}

TEST(NativeMedia, TheDesktopAnswersOnlyThePlatformQuery) {
  const NativeMedia plugin;
  EXPECT_EQ(plugin.call("platform", json::object()).dump(), R"({"available":false})");
  // Every other method of the contract, and a method the contract does not know, is refused with
  // the one message, whatever the payload.
  for (const NativeMediaCommand& command : kNativeMediaCommands) {
    if (command.method == "platform") continue;
    SCOPED_TRACE(command.method);
    try {
      // The payload is arbitrary, because call ignores it, so each method must fail with the same
      // message whatever it is sent.
      plugin.call(command.method, json{{"sourceId", "clip-1"}, {"format", "mp4"}});
      ADD_FAILURE() << "answered";
    } catch (const EngineError& error) {
      EXPECT_EQ(error.message(), kNativeMediaUnavailable);
      EXPECT_FALSE(error.isAbort());
    }
  }
  // exportPhoto is in no row of the contract, so this shows an unknown method gets the same
  // EngineError.
  EXPECT_THROW(plugin.call("exportPhoto", json::object()), EngineError);
}

TEST(NativeMedia, TheContractNamesTwelveCommandsWithTheirMethods) {
  std::set<std::string_view> commands;
  std::set<std::string_view> methods;
  for (const NativeMediaCommand& command : kNativeMediaCommands) {
    commands.insert(command.command);
    methods.insert(command.method);
  }
  // Both sets hold 12 only if no two rows share a command name or a method name.
  EXPECT_EQ(commands.size(), 12u);
  EXPECT_EQ(methods.size(), 12u);
  EXPECT_EQ(nativeMediaCommandName("get_platform"), "plugin:native-media|get_platform");
}

TEST(NativeMedia, ThePagesTableHoldsOnlyThePlatformQuery) {
  const NativeMedia plugin;
  CommandTable table;
  addNativeMediaCommands(table, plugin);
  EXPECT_EQ(table.names(), std::vector<std::string>{"plugin:native-media|get_platform"});

  // With every command permitted, each forwards to its own method (and the desktop refuses it).
  CommandTable everything;
  std::vector<std::string_view> all;
  for (const NativeMediaCommand& command : kNativeMediaCommands) all.push_back(command.command);
  addNativeMediaCommands(everything, plugin, all);
  EXPECT_EQ(everything.names().size(), 12u);
  const json payload = {{"payload", json::object()}};
  const auto pick = everything.find("plugin:native-media|pick_media");
  ASSERT_TRUE(pick);
  try {
    // This runs the spec directly, bypassing the bridge. The args object must hold the "payload"
    // key, because run reads it with at().
    pick->run(CommandCall{pick->name, payload, nullptr});
    ADD_FAILURE() << "pick_media answered";
  } catch (const EngineError& error) {
    EXPECT_EQ(error.message(), kNativeMediaUnavailable);
  }
}

// Through the host's bridge, as the page calls it.
class NativeMediaBridgeTest : public ::testing::Test {
 protected:
  // page_ is built from host_, and members initialise in declaration order, so host_ must stay
  // declared first.
  NativeMediaBridgeTest() : host_(HostOptions{.port = 0, .windowMode = true}), page_(host_, 30) {}
  ~NativeMediaBridgeTest() override { host_.stop(); }

  Host host_;
  PageSession page_;
};

TEST_F(NativeMediaBridgeTest, GetPlatformAnswersNotAvailableAndTheRestIsRefusedBeforeThePlugin) {
  auto platform = page_.post(escapedCommand("get_platform"), {{"payload", json::object()}});
  ASSERT_TRUE(platform);
  EXPECT_EQ(platform->status, 200) << platform->body;
  EXPECT_EQ(json::parse(platform->body), (json{{"available", false}}));

  // The payload is the command's one argument.
  auto bare = page_.post(escapedCommand("get_platform"), json::object());
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, 422);
  EXPECT_EQ(json::parse(bare->body)["error"]["message"],
            "invalid args `payload` for command `plugin:native-media|get_platform`: missing "
            "required key payload");

  for (const NativeMediaCommand& command : kNativeMediaCommands) {
    if (command.command == "get_platform") continue;
    SCOPED_TRACE(command.command);
    // The other commands are absent from the page's table, so the bridge answers 403 with its
    // not-allowed message rather than the plugin's unavailable text.
    auto refused = page_.post(escapedCommand(command.command), {{"payload", json::object()}});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
    EXPECT_EQ(json::parse(refused->body)["error"]["message"],
              "Command `" + nativeMediaCommandName(command.command) + "` is not allowed");
  }
}

}  // namespace
}  // namespace zezido::host
