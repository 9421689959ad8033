#pragma once
// The window backend's decisions that need no toolkit: which addresses the web view may show,
// where a download goes, which dropped entries are files. Kept apart so tests can run them without
// a display.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zezido::host::gtk {

// True when the web view may navigate to `uri`: a page of our own origin
// ("http://127.0.0.1:<port>", no trailing slash), a blob of it, or an empty frame. Everything else
// stays out of the window.
bool isPageAddress(std::string_view uri, std::string_view origin);

// True when `uri` asks for the codec lab of our own origin: the start page ("/" or nothing) with
// the query key "lab", whatever its value ("http://127.0.0.1:<port>/?lab=1").
bool isLabAddress(std::string_view uri, std::string_view origin);

// The path a download named `suggestedName` is saved under inside `folder`: the name itself when
// free, else "name (2).ext", "name (3).ext" and so on. `taken` says whether a path is already used.
// Names that could leave the folder (separators, "." or "..", empty) are made plain first.
std::string freeDownloadPath(const std::string& folder, std::string_view suggestedName,
                             const std::function<bool(const std::string&)>& taken);

// Local paths of the file: URIs in a dropped URI list, in order; other URIs are left out.
std::vector<std::string> pathsFromUris(const std::vector<std::string>& uris);

// The test-only drop list "path1:path2" (empty entries left out).
std::vector<std::string> splitTestDropList(std::string_view list);

// Test runs: for one delivery of the event stream ({"event", "payload"} as serialised), the
// one-line JSON summary of a "zezido-workspace" snapshot that the window test waits on:
// {"items": [names in queue order], "selected": count, "current": name or null,
//  "batchEditor": bool, "filesDialog": bool, "busy": bool, "message": text}.
// Nothing for other events or for deliveries it cannot read.
std::optional<std::string> testWorkspaceSummary(std::string_view delivery);

}  // namespace zezido::host::gtk
