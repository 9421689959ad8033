#pragma once
// `zezido join INPUT... -o OUTPUT [--format F] [--settings JSON-or-file] [--force] [--quiet]`:
// the inputs, in the order given, made into one output by the engine's join (or, when every
// input is a still and the output is MP4, WebM or GIF, by its image slideshow), as the window's
// joined and combined outputs are made.
//
// Thread rules: called from run() on one thread; installs the interrupt handlers while it works.

#include <cstdio>
#include <string>
#include <vector>

namespace zezido::cli {

// `args` are the words after "join". Returns the exit status (cli.h).
int join(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

}  // namespace zezido::cli
