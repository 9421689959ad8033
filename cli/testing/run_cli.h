#pragma once
// Runs the command line in-process, as `zezido ARGS…` would, and keeps what it printed.

#include <cstdio>
#include <string>
#include <vector>

#include "cli/cli.h"

namespace zezido::cli_testing {

struct CliResult {
  int status = -1;
  std::string out;
  std::string err;
};

inline std::string readAll(std::FILE* stream) {
  std::string text;
  std::rewind(stream);
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, stream)) > 0) text.append(buffer, n);
  return text;
}

// `args` are the words after "zezido".
inline CliResult runCli(std::vector<std::string> args) {
  args.insert(args.begin(), "zezido");
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  CliResult result;
  result.status = cli::run(args, out, err);
  result.out = readAll(out);
  result.err = readAll(err);
  std::fclose(out);
  std::fclose(err);
  return result;
}

}  // namespace zezido::cli_testing
