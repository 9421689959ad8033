#pragma once

// The native window of window mode. Each platform provides one backend (host/linux/ today) that
// implements runWindow; host/main.cpp calls it after the Host is up and never touches the toolkit
// itself.

namespace zezido::host {

class Host;

// Builds the menu bar and the one window "main", loads host.pageAddress() into its web view,
// installs the native dialogs on the host (and removes them again before returning) and runs the
// toolkit's event loop until the application quits. Returns the process exit status.
// Main thread only; `host` must outlive the call.
int runWindow(Host& host, int argc, char** argv);

}  // namespace zezido::host
