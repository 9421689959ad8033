/*
 * Keeps the bridge's command registry and argument checks, and registers the host's own commands.
 * CommandTable maps names to CommandSpec under a shared mutex: add takes the write lock and
 * replaces any spec of the same name, while find and names take the read lock. checkArgs validates
 * a call's JSON arguments against a spec's ArgSpec list; a failure's message names the command,
 * the argument, the expected kind and the kind received. addHostCommands binds handlers to the
 * SourceFiles registry and to the callbacks in HostCommandContext. It adds the export-folder and
 * upload commands only when the context enables them.
 */
#include "host/bridge/commands.h"

#include <cstdio>
#include <mutex>

#include "engine/common/error.h"
#include "host/bridge/export_commands.h"
#include "host/platform/dialogs.h"
#include "host/source_files.h"

namespace zezido::host {
namespace {

// Names a JSON value's kind for messages; anything not matched by the earlier checks is an object.
std::string_view jsonTypeName(const nlohmann::json& value) {
  if (value.is_null()) return "null";
  if (value.is_boolean()) return "a boolean";
  if (value.is_number()) return "a number";
  if (value.is_string()) return "a string";
  if (value.is_array()) return "a list";
  return "an object";
}

// kNumber accepts integers and floats, but kInteger accepts only JSON integers, signed or
// unsigned, so 3.0 is rejected.
bool matches(ArgType type, const nlohmann::json& value) {
  switch (type) {
    case ArgType::kString:
      return value.is_string();
    case ArgType::kNumber:
      return value.is_number();
    case ArgType::kInteger:
      return value.is_number_integer() || value.is_number_unsigned();
    case ArgType::kBoolean:
      return value.is_boolean();
    case ArgType::kObject:
      return value.is_object();
    case ArgType::kArray:
      return value.is_array();
    case ArgType::kByteList:
      if (!value.is_array()) return false;
      for (const auto& element : value) {
        // Each element must be an integer from 0 to 255: [0, 255] passes, while [256], [-1] and
        // [1.5] fail.
        if (!element.is_number_unsigned() && !element.is_number_integer()) return false;
        const auto n = element.get<std::int64_t>();
        if (n < 0 || n > 255) return false;
      }
      return true;
    case ArgType::kAny:
      return true;
  }
  // Reached only for a value outside the listed ArgTypes, which matches nothing.
  return false;
}

[[noreturn]] void failArgProblem(const CommandSpec& spec, std::string_view arg,
                                 std::string_view problem) {
  std::string message = "invalid args `";
  message += arg;
  message += "` for command `";
  message += spec.name;
  message += "`: ";
  message += problem;
  fail(std::move(message));
}

// The host commands' arguments.
struct TokenArgs {
  std::string token;
  static ArgFields<TokenArgs> fields() { return {arg("token", &TokenArgs::token)}; }
};

struct UploadArgs {
  std::string name;
  static ArgFields<UploadArgs> fields() { return {arg("name", &UploadArgs::name)}; }
};

// A result with neither a JSON value nor raw bytes; the commands returning it declare the result
// shape "null".
CommandResult nothing() { return CommandResult{nullptr, nullptr}; }

}  // namespace

// Builds the same message form as checkArgs' failures: "invalid args `x` for command `y`: expected
// z".
void failArg(std::string_view command, std::string_view arg, std::string_view expected) {
  fail("invalid args `" + std::string(arg) + "` for command `" + std::string(command) +
       "`: expected " + std::string(expected));
}

// An explicit pageType wins. Otherwise kNumber and kInteger both map to "number", TypeScript's
// single numeric type.
std::string pageTypeOf(const ArgSpec& spec) {
  if (!spec.pageType.empty()) return spec.pageType;
  switch (spec.type) {
    case ArgType::kString:
      return "string";
    case ArgType::kNumber:
    case ArgType::kInteger:
      return "number";
    case ArgType::kBoolean:
      return "boolean";
    case ArgType::kObject:
      return "Record<string, unknown>";
    case ArgType::kArray:
      return "unknown[]";
    case ArgType::kByteList:
      return "number[]";
    case ArgType::kAny:
      return "unknown";
  }
  return "unknown";
}

std::string_view argTypeName(ArgType type) {
  switch (type) {
    case ArgType::kString:
      return "a string";
    case ArgType::kNumber:
      return "a number";
    case ArgType::kInteger:
      return "an integer";
    case ArgType::kBoolean:
      return "a boolean";
    case ArgType::kObject:
      return "an object";
    case ArgType::kArray:
      return "a list";
    case ArgType::kByteList:
      return "a list of numbers 0 to 255";
    case ArgType::kAny:
      return "any value";
  }
  return "a value";
}

// The name is copied out before the spec is moved, because the spec owns it.
void CommandTable::add(CommandSpec spec) {
  std::unique_lock lock(mutex_);
  std::string name = spec.name;
  commands_.insert_or_assign(std::move(name), std::move(spec));
}

// Returns a copy, so the caller's spec stays valid after the lock is released, even if add later
// replaces the entry.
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
  // Arguments must be named, so a list or a scalar is refused outright; for example, ["a"] ends
  // with "got a list".
  if (!args.is_object()) {
    fail("invalid args for command `" + spec.name +
         "`: expected an object of named arguments, got " + std::string(jsonTypeName(args)));
  }
  for (const ArgSpec& arg : spec.args) {
    auto found = args.find(arg.name);
    // An explicit null counts as absent: {"token": null} passes an optional argument but fails a
    // required one with "missing required key token".
    if (found == args.end() || found->is_null()) {
      if (arg.optional) continue;
      failArgProblem(spec, arg.name, "missing required key " + arg.name);
    }
    // Only keys listed in spec.args are examined, so extra keys pass unchecked.
    if (!matches(arg.type, *found)) {
      failArgProblem(spec, arg.name,
                     "expected " + std::string(argTypeName(arg.type)) + ", got " +
                         std::string(jsonTypeName(*found)));
    }
  }
}

void addHostCommands(CommandTable& table, const HostCommandContext& context) {
  // A raw pointer captured by every handler below; the SourceFiles object must outlive the table's
  // commands.
  SourceFiles* files = context.sourceFiles;

  table.add(typedCommand<NoArgs>(
      {.name = "pick_source_files",
       .resultShape = "Source[]",
       .summary = "shows the file chooser \"Add files to Zezido\" and registers the chosen files; "
                  "an empty list when the user cancels or there are no native dialogs"},
      [files, dialogs = context.dialogs](const NoArgs&, const CommandCall&) {
        // Runs on a bridge worker: the dialog itself runs on the toolkit's main thread and this
        // thread waits for the answer holding no lock.
        return CommandResult{
            nlohmann::ordered_json(pickSourceFiles(*files, dialogs ? dialogs() : nullptr)),
            nullptr};
      }));

  table.add(typedCommand<TokenArgs>({.name = "read_source_file",
                                     .result = ResultKind::kRawBytes,
                                     .resultShape = "ArrayBuffer",
                                     .summary = "the source's bytes (application/octet-stream)"},
                                    [files](const TokenArgs& args, const CommandCall&) {
                                      // Blocking read on this bridge worker; the registry lock is
                                      // not held while reading.
                                      return CommandResult{nullptr, files->read(args.token)};
                                    }));

  table.add(typedCommand<TokenArgs>(
      {.name = "reveal_source_file",
       .resultShape = "null",
       .summary = "shows the source file in the desktop's file manager (the window only; "
                  "serve mode answers that it cannot)"},
      [files, reveal = context.reveal](const TokenArgs& args, const CommandCall&) {
        // Without a reveal callback, the command fails with the kRevealNeedsWindow message instead
        // of doing nothing.
        if (!reveal) fail(std::string(kRevealNeedsWindow));
        revealSourceFile(*files, args.token, reveal);
        return nothing();
      }));

  table.add(
      typedCommand<TokenArgs>({.name = "release_source_file",
                               .resultShape = "null",
                               .summary = "forgets the token (an unknown token is not an error)"},
                              [files](const TokenArgs& args, const CommandCall&) {
                                files->release(args.token);
                                return nothing();
                              }));

  table.add(typedCommand<NoArgs>({.name = "page_ready",
                                  .resultShape = "null",
                                  .summary = "the page has mounted (once per load)"},
                                 [ready = context.pageReady](const NoArgs&, const CommandCall&) {
                                   // With no pageReady callback, page_ready does nothing but still
                                   // answers null.
                                   if (ready) ready();
                                   return nothing();
                                 }));

  // Export-folder commands exist only when the context carries export directories, and the upload
  // command only when allowUploads is set.
  if (context.exportDirectories != nullptr) {
    addExportFolderCommands(table, *context.exportDirectories, context.dialogs);
  }

  if (context.allowUploads) {
    // The body is raw bytes, capped at kSourceFileLimitBytes, with kSourceFileTooLarge as the
    // refusal message beyond that; the name comes from the arguments, not the body.
    table.add(typedCommand<UploadArgs>(
        {.name = "upload_source_file",
         .body = BodyKind::kRawBytes,
         .maxBodyBytes = kSourceFileLimitBytes,
         .bodyTooLarge = std::string(kSourceFileTooLarge),
         .resultShape = "Source",
         .summary = "serve mode: registers the body's bytes as a source named `name` (query "
                    "string)"},
        [files](const UploadArgs& args, const CommandCall& call) {
          // The uploaded bytes are registered as a new source, and the answer is that Source as
          // JSON.
          Source source = files->registerBytes(args.name, call.body);
          return CommandResult{nlohmann::ordered_json(source), nullptr};
        }));
  }
}

}  // namespace zezido::host
