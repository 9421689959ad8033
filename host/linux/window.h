#pragma once
// The Linux window backend's body; plugin.cpp exports it as the plugin's entry point.

#include "host/platform/window.h"

namespace zezido::host::gtk {

// What the entry point promises (host/platform/window.h), except that failures are thrown.
// Main thread only; `host` must outlive the call.
int runWindow(WindowHost& host, int argc, char** argv);

}  // namespace zezido::host::gtk
