#pragma once
// Showing a file in the desktop's file manager. Linux: the freedesktop FileManager1 ShowItems call
// over the session bus, falling back to opening the containing folder.

#include <string>
#include <vector>

namespace zezido::host {

// Starts the file manager showing `path` selected and returns at once; a background thread reaps
// the helper process (and starts the fallback if the first one fails). The path travels as one
// argument of an argument vector, never through a shell. Throws system error text when no helper
// can be started at all.
void showInFileManager(const std::string& path);

// The argument vectors used above (exposed for tests): gdbus ShowItems with the file's URI, and
// xdg-open with the folder.
std::vector<std::string> showItemsCommand(const std::string& path);
std::vector<std::string> openFolderCommand(const std::string& path);

// "file://" URI of an absolute path; every byte outside [A-Za-z0-9-._~/] is percent-encoded, so the
// URI never contains quotes, spaces or backslashes.
std::string fileUri(const std::string& path);

}  // namespace zezido::host
