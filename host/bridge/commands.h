#pragma once
// The bridge's command table: every command the page may call, with its argument names and types,
// its result shape and where it runs. A command that is not in the table is refused without
// running; arguments are type-checked against the table before the command runs.
//
// Wire format: POST /ipc/<name> with one JSON object of named arguments (commands whose body is
// kRawBytes take their arguments from the query string and the body as bytes). Success: 200 with
// the JSON result, or the raw bytes as application/octet-stream for kRawBytes results. Failure: 422
// with {"error":{"kind":"Error"|"AbortError","message":...}}.

#include <cstddef>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/bytes.h"

namespace zezido::host {

enum class ArgType { kString = 1, kNumber, kInteger, kBoolean, kObject, kArray, kByteList, kAny };
std::string_view argTypeName(ArgType type);

struct ArgSpec {
  std::string name;
  ArgType type = ArgType::kString;
  bool optional = false;  // optional arguments may be absent or null
  // The page's TypeScript type of the argument ("string", "Source[]", "'item' | 'pattern'");
  // empty: the plain type of `type`.
  std::string pageType;
  // What a value must be beyond its wire type, as the refusal says it ("expected <expected>");
  // empty when the wire type says everything.
  std::string expected;
};

// The page's TypeScript type of an argument.
std::string pageTypeOf(const ArgSpec& spec);

enum class BodyKind {
  kJsonArgs = 1,  // body is a JSON object of named arguments
  kRawBytes = 2,  // body is raw bytes; arguments come from the query string (all kString)
};

enum class ResultKind {
  kJson = 1,      // any JSON value (null for "nothing")
  kRawBytes = 2,  // raw bytes, application/octet-stream
};

// Where the command body runs. Every command runs on one of the bridge's own worker threads (never
// the window toolkit's main thread, never the threads that do the bridge's network I/O); those
// threads may block on file I/O or a dialog.
enum class RunsOn {
  kBridgeWorker = 1,
};

struct CommandCall {
  std::string_view command;
  const nlohmann::json&
      args;          // checked against the CommandSpec: every declared argument has its type
  SharedBytes body;  // kRawBytes commands only
};

struct CommandResult {
  nlohmann::ordered_json json;  // kJson; keys keep the order they were written in
  SharedBytes bytes;            // kRawBytes
};

// Largest request body a command takes unless it declares its own limit.
inline constexpr std::size_t kDefaultMaxBodyBytes = 64ull * 1024 * 1024;

struct CommandSpec {
  std::string name;
  std::vector<ArgSpec> args;
  BodyKind body = BodyKind::kJsonArgs;
  // The bridge refuses a larger body as its bytes arrive (a declared length at once), answering
  // `bodyTooLarge`, or when that is empty "invalid args for command `<name>`: the body is larger
  // than <maxBodyBytes> bytes".
  std::size_t maxBodyBytes = kDefaultMaxBodyBytes;
  std::string bodyTooLarge;
  ResultKind result = ResultKind::kJson;
  // The page's TypeScript type of the JSON result ("Source[]", "null", "WorkspaceSnapshot"); for
  // kRawBytes results the page reads an ArrayBuffer.
  std::string resultShape;
  RunsOn runsOn = RunsOn::kBridgeWorker;
  std::function<CommandResult(const CommandCall&)> run;
  // What the command does, for readers of the contract (docs/bridge-workspace.md's table).
  std::string summary;
};

// Thread-safe: commands may be added while the bridge serves (later subsystems add theirs).
class CommandTable {
 public:
  // Replaces an existing command of the same name.
  void add(CommandSpec spec);
  std::optional<CommandSpec> find(std::string_view name) const;
  std::vector<std::string> names() const;  // sorted

  // Throws EngineError naming the argument and the command when args do not match the CommandSpec:
  // "invalid args `token` for command `read_source_file`: expected a string, got a number".
  static void checkArgs(const CommandSpec& spec, const nlohmann::json& args);

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, CommandSpec, std::less<>> commands_;
};

[[noreturn]] void failArg(std::string_view command, std::string_view arg,
                          std::string_view expected);

// ---- Typed arguments ----------------------------------------------------------------------------
// A command's arguments are declared once, as a struct with a static field list:
//
//   struct EditItemArgs {
//     std::string id;
//     static ArgFields<EditItemArgs> fields() { return {arg("id", &EditItemArgs::id)}; }
//   };
//
// The field list gives the table's ArgSpecs (names, wire types, optionality, the page's types:
// what the bridge checks before a command runs and what the page's types are generated from) and
// reads the checked JSON into the struct. A field's type picks its ArgCodec: how it is checked
// beyond its wire type, read, and named on the page. Optional fields are std::optional.

// The codec of one argument type. Specialisations give: `type`, `pageType()`, `expected()` and
// `read(value, command, arg)` (value is neither absent nor null, and has the wire type).
template <class T>
struct ArgCodec;

template <>
struct ArgCodec<std::string> {
  static constexpr ArgType type = ArgType::kString;
  static std::string pageType() { return "string"; }
  static std::string expected() { return {}; }
  static std::string read(const nlohmann::json& value, std::string_view, std::string_view) {
    return value.get<std::string>();
  }
};

template <>
struct ArgCodec<bool> {
  static constexpr ArgType type = ArgType::kBoolean;
  static std::string pageType() { return "boolean"; }
  static std::string expected() { return {}; }
  static bool read(const nlohmann::json& value, std::string_view, std::string_view) {
    return value.get<bool>();
  }
};

// Item ids (or any list of strings).
template <>
struct ArgCodec<std::vector<std::string>> {
  static constexpr ArgType type = ArgType::kArray;
  static std::string pageType() { return "string[]"; }
  static std::string expected() { return "a list of item ids"; }
  static std::vector<std::string> read(const nlohmann::json& value, std::string_view command,
                                       std::string_view arg) {
    std::vector<std::string> out;
    for (const auto& element : value) {
      if (!element.is_string()) failArg(command, arg, expected());
      out.push_back(element.get<std::string>());
    }
    return out;
  }
};

template <class Args>
struct ArgField {
  ArgSpec spec;
  // Reads a present, non-null, type-checked value into its field; throws EngineError with the
  // refusal when the value is not what the field takes.
  std::function<void(Args&, const nlohmann::json&, std::string_view command)> read;
};

template <class Args>
using ArgFields = std::vector<ArgField<Args>>;

namespace detail {
template <class T>
struct OptionalOf {
  using Value = T;
  static constexpr bool optional = false;
};
template <class T>
struct OptionalOf<std::optional<T>> {
  using Value = T;
  static constexpr bool optional = true;
};
}  // namespace detail

// The field `member` of Args, named `name` on the wire.
template <class Args, class T>
ArgField<Args> arg(std::string name, T Args::*member) {
  using Codec = ArgCodec<typename detail::OptionalOf<T>::Value>;
  ArgSpec spec{.name = name,
               .type = Codec::type,
               .optional = detail::OptionalOf<T>::optional,
               .pageType = Codec::pageType(),
               .expected = Codec::expected()};
  return {std::move(spec),
          [member, name](Args& args, const nlohmann::json& value, std::string_view command) {
            args.*member = Codec::read(value, command, name);
          }};
}

// A command without arguments.
struct NoArgs {
  static ArgFields<NoArgs> fields() { return {}; }
};

template <class Args>
std::vector<ArgSpec> argSpecsOf() {
  std::vector<ArgSpec> specs;
  for (ArgField<Args>& field : Args::fields()) specs.push_back(std::move(field.spec));
  return specs;
}

// Reads arguments that CommandTable::checkArgs has accepted for the command into Args; throws
// EngineError with the refusal when a value is not what its field takes. Fields are read in
// their declared order.
template <class Args>
Args readArgs(const CommandCall& call) {
  Args out{};
  for (const ArgField<Args>& field : Args::fields()) {
    const auto found = call.args.find(field.spec.name);
    if (found == call.args.end() || found->is_null()) continue;
    field.read(out, *found, call.command);
  }
  return out;
}

// A command whose arguments are Args: `spec` without args and run; `run(args, call)` answers it.
template <class Args, class Run>
CommandSpec typedCommand(CommandSpec spec, Run run) {
  spec.args = argSpecsOf<Args>();
  spec.run = [run = std::move(run)](const CommandCall& call) -> CommandResult {
    return run(readArgs<Args>(call), call);
  };
  return spec;
}

class SourceFiles;
class Dialogs;
class ExportDirectories;

// What the host's own commands need from the host.
struct HostCommandContext {
  SourceFiles* sourceFiles = nullptr;                   // must outlive the table
  ExportDirectories* exportDirectories = nullptr;       // null: no export-folder commands
  std::function<Dialogs*()> dialogs;                    // null → pickers answer "cancelled"
  // Shows a file in the file manager; empty in serve mode (reveal_source_file refuses).
  std::function<void(const std::string& path)> reveal;
  std::function<void()> pageReady;                      // page_ready
  bool allowUploads = false;                            // serve mode: upload_source_file
};

// Adds pick_source_files, read_source_file, reveal_source_file, release_source_file, page_ready,
// (with exportDirectories) pick_export_directory and write_export_file, and (serve mode)
// upload_source_file.
void addHostCommands(CommandTable& table, const HostCommandContext& context);

}  // namespace zezido::host
