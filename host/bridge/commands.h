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
};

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
  const nlohmann::json& args;  // checked against the CommandSpec: every declared argument has its type
  SharedBytes body;            // kRawBytes commands only
};

struct CommandResult {
  nlohmann::ordered_json json;  // kJson; keys keep the order they were written in
  SharedBytes bytes;    // kRawBytes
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
  std::string resultShape;  // for readers and the page's types, e.g. "Source[]", "null"
  RunsOn runsOn = RunsOn::kBridgeWorker;
  std::function<CommandResult(const CommandCall&)> run;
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

class SourceFiles;
class Dialogs;
class ExportDirectories;

// What the host's own commands need from the host.
struct HostCommandContext {
  SourceFiles* sourceFiles = nullptr;                    // must outlive the table
  ExportDirectories* exportDirectories = nullptr;        // null: no export-folder commands
  std::function<Dialogs*()> dialogs;                     // null → pickers answer "cancelled"
  std::function<void(const std::string& path)> reveal;   // shows a file in the file manager
  std::function<void()> pageReady;                       // page_ready
  bool allowUploads = false;                             // serve mode: upload_source_file
};

// Adds pick_source_files, read_source_file, reveal_source_file, release_source_file, page_ready,
// (with exportDirectories) pick_export_directory and write_export_file, and (serve mode)
// upload_source_file.
void addHostCommands(CommandTable& table, const HostCommandContext& context);

}  // namespace zezido::host
