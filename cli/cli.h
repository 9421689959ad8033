#pragma once
// The command line of the zezido executable, for people who script conversions and for the
// benchmarks:
//
//   zezido convert INPUT... [-o OUTPUT | --out-dir DIR] [--format F] [--settings JSON-or-file]
//                  [--width N] [--height N] [--fit contain|cover|fill] [--start T] [--end T]
//                  [--quality Q] [--video-bitrate B] [--audio-bitrate B] [--sample-rate HZ]
//                  [--channels 1|2] [--mute] [--force] [--jobs N] [--quiet]
//   zezido join INPUT... -o OUTPUT [--format F] [--settings JSON-or-file] [--force] [--quiet]
//   zezido probe FILE
//   zezido preview INPUT [settings flags] [--position S] [-o OUT_DIR]   (cli/preview_command.h)
//
// Items are built exactly as the workspace's intake builds them (itemFromFile), the flags become
// settings patches merged with settingsAfterPatch, and exportItem converts. Outputs appear
// whole or not at all: they are written to an unnamed (or hidden) file in the target folder and
// linked into place at the end, never over an existing file unless --force is given. Several
// inputs convert at once, each with a share of the cores and within the available memory
// (batch.h); their results print as they finish. Ctrl-C cancels every running conversion.
//
// Exit status: 0 all done; 1 a conversion, probe or write failed (the others still ran);
// 2 the command line was wrong; 130 interrupted.
//
// Thread rules: run() is called from main (or a test) on one thread; it installs SIGINT and
// SIGTERM handlers for the time of a conversion and restores the previous ones afterwards, so
// only one run() may be active per process.

#include <cstdio>
#include <string>
#include <vector>

namespace zezido::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitInterrupted = 130;

// argv[0] is the program, argv[1] the subcommand ("convert", "join" or "probe").
int run(int argc, char** argv);

// The same with explicit streams: `out` receives results (output paths, probe JSON), `err`
// progress and messages. Progress is redrawn in place when `err` is a terminal.
int run(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

}  // namespace zezido::cli
