#include "host/bridge/export_commands.h"

#include <algorithm>

#include "host/bridge/commands.h"
#include "host/export_directories.h"

namespace zezido::host {

void addExportFolderCommands(CommandTable& table, ExportDirectories& directories,
                             std::function<Dialogs*()> dialogs) {
  ExportDirectories* registry = &directories;

  table.add({.name = "pick_export_directory",
             .args = {},
             .resultShape = "Selection | null (null when the user cancels)",
             .run = [registry, dialogs = std::move(dialogs)](const CommandCall&) {
               // Runs on a bridge worker; the panel runs on the toolkit's main thread and this
               // thread waits for it holding no lock.
               std::optional<Selection> chosen = registry->pick(dialogs ? dialogs() : nullptr);
               if (!chosen) return CommandResult{nullptr, nullptr};
               return CommandResult{nlohmann::ordered_json(*chosen), nullptr};
             }});

  table.add({.name = "write_export_file",
             .args = {{"token", ArgType::kString},
                      {"name", ArgType::kString},
                      {"bytes", ArgType::kByteList},
                      {"conflict", ArgType::kString}},
             // A list of one byte more than the limit still arrives whole ("255," per byte), so
             // the command's own checks answer it; anything longer is over the limit for sure.
             .maxBodyBytes = 4 * (kOutputLimitBytes + 1) + 64 * 1024,
             .bodyTooLarge = std::string(kExportFileTooLarge),
             .resultShape = "string | null (the stored name; null when skipped)",
             .run = [registry](const CommandCall& call) {
               // The table has checked that every element is a number from 0 to 255. A list over
               // the limit is decoded only up to one byte past it: that is enough for the size
               // check, which must still come after the name and policy checks.
               const nlohmann::json& list = call.args.at("bytes");
               Bytes bytes;
               bytes.reserve(std::min(list.size(), kOutputLimitBytes + 1));
               for (const nlohmann::json& element : list) {
                 if (bytes.size() > kOutputLimitBytes) break;
                 bytes.push_back(static_cast<std::uint8_t>(element.get<unsigned>()));
               }
               std::optional<std::string> stored = registry->write(
                   call.args.at("token").get_ref<const std::string&>(),
                   call.args.at("name").get_ref<const std::string&>(), ByteView(bytes),
                   call.args.at("conflict").get_ref<const std::string&>());
               if (!stored) return CommandResult{nullptr, nullptr};
               return CommandResult{nlohmann::ordered_json(*stored), nullptr};
             }});
}

}  // namespace zezido::host
