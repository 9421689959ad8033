// The bridge's argument decoding, as a page (or anything else able to reach the loopback port)
// can drive it. An input is a short session: one command per line, its name, a space and its
// JSON body. Each input starts on a freshly opened workspace; every body is parsed, checked
// against the command table and handed to the command, which reads its typed arguments (sources,
// settings patches, whole settings, policies, panel values) and runs; the snapshot is built after
// every command. Refusals must be EngineErrors with a message of our own, never a JSON library's
// exception text.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_support.h"
#include "host/bridge/commands.h"
#include "host/bridge/event_hub.h"
#include "host/bridge/media_store.h"
#include "host/source_files.h"
#include "host/workspace_bridge/workspace_bridge.h"

namespace {

using namespace zezido;
using namespace zezido::host;

// One bridge for the whole run, as the host holds one for the whole session.
struct Bridge {
  CommandTable commands;
  SourceFiles sourceFiles;
  MediaStore media;
  EventHub events;
  WorkspaceBridge bridge{WorkspaceBridgeParts{
      .commands = commands, .sourceFiles = sourceFiles, .media = media, .events = events}};

  void call(const std::string& name, const nlohmann::json& args) {
    const std::optional<CommandSpec> spec = commands.find(name);
    if (!spec || spec->body != BodyKind::kJsonArgs) return;
    fuzz::expectOnlyEngineErrors(name.c_str(), [&] {
      CommandTable::checkArgs(*spec, args);
      spec->run(CommandCall{name, args, nullptr});
    });
  }

  void openFresh() { call("workspace_open", {{"defaultFilenamePattern", "{name}"}}); }
};

Bridge& bridge() {
  static Bridge* const instance = new Bridge();  // never destroyed: its threads outlive main
  return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr int kMostCommands = 8;
  std::string_view text = asText(fuzz::inputView(data, size));
  Bridge& b = bridge();
  b.openFresh();
  for (int count = 0; !text.empty() && count < kMostCommands; ++count) {
    const std::size_t newline = text.find('\n');
    const std::string_view line = text.substr(0, newline);
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    const std::string name(line.substr(0, space));
    // A body that is not JSON is refused by the server before any command sees it.
    const nlohmann::json args = nlohmann::json::parse(line.substr(space + 1), nullptr, false);
    if (args.is_discarded()) continue;
    b.call(name, args);
    b.bridge.latestSnapshot();
  }
  return 0;
}
