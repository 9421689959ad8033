#pragma once
// Test helpers shared by the host's tests.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "tests/support/temp_folder.h"

namespace zezido::host {

// TempFolder (tests/support/temp_folder.h) is the host tests' folder on disk.
using zezido::TempFolder;

}  // namespace zezido::host
