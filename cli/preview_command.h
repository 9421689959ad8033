#pragma once
// `zezido preview INPUT [settings flags] [--position S] [-o OUT_DIR]`: the measured preview of
// one file as the window shows it (the size estimate with its method, the encoded section), and
// optionally its pictures and clip written into a folder.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace zezido::cli {

extern const std::string_view kPreviewHelp;

// `args` are the words after "preview". Returns the exit status (0 previewed, 1 the preview or
// a write failed, 2 wrong command line).
int previewCommand(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

}  // namespace zezido::cli
