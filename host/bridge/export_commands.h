#pragma once
// The export-folder broker's bridge commands: pick_export_directory and write_export_file.

#include <functional>

namespace zezido::host {

class CommandTable;
class Dialogs;
class ExportDirectories;

// Adds pick_export_directory (no arguments → Selection, or null when cancelled) and
// write_export_file (token, name, bytes as a list of numbers 0 to 255, conflict → the stored
// name, or null when skipped). `directories` must outlive the table. `dialogs` answers the
// installed dialogs or null (the picker then answers null, as if cancelled).
void addExportFolderCommands(CommandTable& table, ExportDirectories& directories,
                             std::function<Dialogs*()> dialogs);

}  // namespace zezido::host
