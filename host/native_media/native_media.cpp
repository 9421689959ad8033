/*
 * Turns the plugin's command contract into command table entries and answers them on the desktop.
 * Each permitted row of kNativeMediaCommands becomes a spec named with the plugin prefix. Its run
 * forwards the call's payload argument to NativeMedia::call under the row's method name, and call
 * answers only the "platform" method.
 */
#include "host/native_media/native_media.h"

#include <algorithm>

#include "engine/common/error.h"

namespace zezido::host {

std::string nativeMediaCommandName(std::string_view command) {
  return std::string(kNativeMediaPrefix) + std::string(command);
}

nlohmann::ordered_json NativeMedia::call(std::string_view method,
                                         const nlohmann::json& /*payload*/) const {
  if (method == "platform") {
    nlohmann::ordered_json answer = nlohmann::ordered_json::object();
    answer["available"] = false;
    return answer;
  }
  // The payload is never read, so the method name alone decides the answer. Every method other
  // than "platform" reaches this throw, and the tests expect an EngineError carrying this message.
  fail(std::string(kNativeMediaUnavailable));
}

void addNativeMediaCommands(CommandTable& table, const NativeMedia& plugin,
                            std::span<const std::string_view> permitted) {
  for (const NativeMediaCommand& command : kNativeMediaCommands) {
    // Commands outside `permitted` get no table entry at all, so a call to one never reaches this
    // file's code.
    if (std::find(permitted.begin(), permitted.end(), command.command) == permitted.end()) {
      continue;
    }
    CommandSpec spec{
        .name = nativeMediaCommandName(command.command),
        .args = {ArgSpec{.name = "payload", .type = ArgType::kAny, .pageType = "unknown"}},
        .resultShape = std::string(command.resultShape),
        .summary = "native media plugin, engine method \"" + std::string(command.method) +
                   "\": " + std::string(command.summary)};
    // The lambda holds `plugin` by reference, which is why the plugin must outlive the table.
    // `method` is a string_view into the constexpr contract, so it stays valid for the whole
    // program.
    spec.run = [&plugin, method = command.method](const CommandCall& call) {
      return CommandResult{plugin.call(method, call.args.at("payload")), nullptr};
    };
    table.add(std::move(spec));
  }
}

}  // namespace zezido::host
