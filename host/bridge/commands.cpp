#include "host/bridge/commands.h"

#include <cstdio>
#include <mutex>

#include "engine/common/error.h"
#include "host/bridge/export_commands.h"
#include "host/platform/dialogs.h"
#include "host/source_files.h"

namespace zezido::host {
namespace {

std::string_view jsonTypeName(const nlohmann::json& value) {
  if (value.is_null()) return "null";
  if (value.is_boolean()) return "a boolean";
  if (value.is_number()) return "a number";
  if (value.is_string()) return "a string";
  if (value.is_array()) return "a list";
  return "an object";
}

bool matches(ArgType type, const nlohmann::json& value) {
  switch (type) {
    case ArgType::kString: return value.is_string();
    case ArgType::kNumber: return value.is_number();
    case ArgType::kInteger: return value.is_number_integer() || value.is_number_unsigned();
    case ArgType::kBoolean: return value.is_boolean();
    case ArgType::kObject: return value.is_object();
    case ArgType::kArray: return value.is_array();
    case ArgType::kByteList:
      if (!value.is_array()) return false;
      for (const auto& element : value) {
        if (!element.is_number_unsigned() && !element.is_number_integer()) return false;
        const auto n = element.get<std::int64_t>();
        if (n < 0 || n > 255) return false;
      }
      return true;
    case ArgType::kAny: return true;
  }
  return false;
}

[[noreturn]] void failArg(const CommandSpec& spec, std::string_view arg, std::string_view problem) {
  std::string message = "invalid args `";
  message += arg;
  message += "` for command `";
  message += spec.name;
  message += "`: ";
  message += problem;
  fail(std::move(message));
}

const std::string& stringArg(const CommandCall& call, const char* name) {
  return call.args.at(name).get_ref<const std::string&>();
}

}  // namespace

std::string_view argTypeName(ArgType type) {
  switch (type) {
    case ArgType::kString: return "a string";
    case ArgType::kNumber: return "a number";
    case ArgType::kInteger: return "an integer";
    case ArgType::kBoolean: return "a boolean";
    case ArgType::kObject: return "an object";
    case ArgType::kArray: return "a list";
    case ArgType::kByteList: return "a list of numbers 0 to 255";
    case ArgType::kAny: return "any value";
  }
  return "a value";
}

void CommandTable::add(CommandSpec spec) {
  std::unique_lock lock(mutex_);
  std::string name = spec.name;
  commands_.insert_or_assign(std::move(name), std::move(spec));
}

std::optional<CommandSpec> CommandTable::find(std::string_view name) const {
  std::shared_lock lock(mutex_);
  auto found = commands_.find(name);
  if (found == commands_.end()) return std::nullopt;
  return found->second;
}

std::vector<std::string> CommandTable::names() const {
  std::shared_lock lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [name, spec] : commands_) out.push_back(name);
  return out;
}

void CommandTable::checkArgs(const CommandSpec& spec, const nlohmann::json& args) {
  if (!args.is_object()) {
    fail("invalid args for command `" + spec.name + "`: expected an object of named arguments, got " +
         std::string(jsonTypeName(args)));
  }
  for (const ArgSpec& arg : spec.args) {
    auto found = args.find(arg.name);
    if (found == args.end() || found->is_null()) {
      if (arg.optional) continue;
      failArg(spec, arg.name, "missing required key " + arg.name);
    }
    if (!matches(arg.type, *found)) {
      failArg(spec, arg.name,
              "expected " + std::string(argTypeName(arg.type)) + ", got " +
                  std::string(jsonTypeName(*found)));
    }
  }
}

void addHostCommands(CommandTable& table, const HostCommandContext& context) {
  SourceFiles* files = context.sourceFiles;

  table.add({.name = "pick_source_files",
             .args = {},
             .resultShape = "Source[] (empty when the user cancels)",
             .run = [files, dialogs = context.dialogs](const CommandCall&) {
               // Runs on a bridge worker: the dialog itself runs on the toolkit's main thread and
               // this thread waits for the answer holding no lock.
               Dialogs* native = dialogs ? dialogs() : nullptr;
               std::optional<std::vector<std::string>> picked;
               if (native != nullptr) picked = native->pickFiles("Add files to Zezido");
               if (!picked) return CommandResult{nlohmann::ordered_json::array(), nullptr};
               return CommandResult{nlohmann::ordered_json(files->registerPaths(*picked)), nullptr};
             }});

  table.add({.name = "read_source_file",
             .args = {{"token", ArgType::kString}},
             .result = ResultKind::kRawBytes,
             .resultShape = "the file's bytes (application/octet-stream)",
             .run = [files](const CommandCall& call) {
               // Blocking read on this bridge worker; the registry lock is not held while reading.
               return CommandResult{nullptr, files->read(stringArg(call, "token"))};
             }});

  table.add({.name = "reveal_source_file",
             .args = {{"token", ArgType::kString}},
             .resultShape = "null",
             .run = [files, reveal = context.reveal](const CommandCall& call) {
               revealSourceFile(*files, stringArg(call, "token"), reveal);
               return CommandResult{nullptr, nullptr};
             }});

  table.add({.name = "release_source_file",
             .args = {{"token", ArgType::kString}},
             .resultShape = "null",
             .run = [files](const CommandCall& call) {
               files->release(stringArg(call, "token"));
               return CommandResult{nullptr, nullptr};
             }});

  table.add({.name = "page_ready",
             .args = {},
             .resultShape = "null",
             .run = [ready = context.pageReady](const CommandCall&) {
               if (ready) ready();
               return CommandResult{nullptr, nullptr};
             }});

  if (context.exportDirectories != nullptr) {
    addExportFolderCommands(table, *context.exportDirectories, context.dialogs);
  }

  if (context.allowUploads) {
    table.add({.name = "upload_source_file",
               .args = {{"name", ArgType::kString}},
               .body = BodyKind::kRawBytes,
               .maxBodyBytes = kSourceFileLimitBytes,
               .bodyTooLarge = std::string(kSourceFileTooLarge),
               .resultShape = "Source",
               .run = [files](const CommandCall& call) {
                 Source source = files->registerBytes(stringArg(call, "name"), call.body);
                 return CommandResult{nlohmann::ordered_json(source), nullptr};
               }});
  }
}

}  // namespace zezido::host
