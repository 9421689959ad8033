#include "host/bridge/export_commands.h"

#include <algorithm>

#include "host/bridge/commands.h"
#include "host/export_directories.h"

namespace zezido::host {
namespace {

// The bytes of write_export_file: a list of numbers 0 to 255 (the table has checked every
// element). A list over the limit is decoded only up to one byte past it: that is enough for the
// size check, which must still come after the name and policy checks.
struct ExportFileBytes {
  Bytes bytes;
};

}  // namespace

template <>
struct ArgCodec<ExportFileBytes> {
  static constexpr ArgType type = ArgType::kByteList;
  static std::string pageType() { return "number[]"; }
  static std::string expected() { return {}; }
  static ExportFileBytes read(const nlohmann::json& list, std::string_view, std::string_view) {
    ExportFileBytes out;
    out.bytes.reserve(std::min(list.size(), kOutputLimitBytes + 1));
    for (const nlohmann::json& element : list) {
      if (out.bytes.size() > kOutputLimitBytes) break;
      out.bytes.push_back(static_cast<std::uint8_t>(element.get<unsigned>()));
    }
    return out;
  }
};

namespace {

struct WriteExportFileArgs {
  std::string token;
  std::string name;
  ExportFileBytes bytes;
  // Checked by the broker in its order of checks ("Invalid conflict policy").
  std::string conflict;
  static ArgFields<WriteExportFileArgs> fields() {
    return {arg("token", &WriteExportFileArgs::token), arg("name", &WriteExportFileArgs::name),
            arg("bytes", &WriteExportFileArgs::bytes),
            arg("conflict", &WriteExportFileArgs::conflict)};
  }
};

}  // namespace

void addExportFolderCommands(CommandTable& table, ExportDirectories& directories,
                             std::function<Dialogs*()> dialogs) {
  ExportDirectories* registry = &directories;

  table.add(typedCommand<NoArgs>(
      {.name = "pick_export_directory",
       .resultShape = "ExportSelection | null",
       .summary = "shows the folder panel \"Choose Zezido export folder\" and opens the choice; "
                  "null when the user cancels"},
      [registry, dialogs = std::move(dialogs)](const NoArgs&, const CommandCall&) {
        // Runs on a bridge worker; the panel runs on the toolkit's main thread and this thread
        // waits for it holding no lock.
        std::optional<Selection> chosen = registry->pick(dialogs ? dialogs() : nullptr);
        if (!chosen) return CommandResult{nullptr, nullptr};
        return CommandResult{nlohmann::ordered_json(*chosen), nullptr};
      }));

  table.add(typedCommand<WriteExportFileArgs>(
      {.name = "write_export_file",
       // A list of one byte more than the limit still arrives whole ("255," per byte), so the
       // command's own checks answer it; anything longer is over the limit for sure.
       .maxBodyBytes = 4 * (kOutputLimitBytes + 1) + 64 * 1024,
       .bodyTooLarge = std::string(kExportFileTooLarge),
       .resultShape = "string | null",
       .summary = "writes the bytes as `name` in the folder of `token` under the conflict policy; "
                  "the stored name, or null when skipped"},
      [registry](const WriteExportFileArgs& args, const CommandCall&) {
        std::optional<std::string> stored =
            registry->write(args.token, args.name, ByteView(args.bytes.bytes), args.conflict);
        if (!stored) return CommandResult{nullptr, nullptr};
        return CommandResult{nlohmann::ordered_json(*stored), nullptr};
      }));
}

}  // namespace zezido::host
