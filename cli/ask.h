#pragma once
// `zezido ask INPUT "REQUEST" -o OUTPUT [--force]`: one plain-language request carried out on one
// file by the assistant's own rules and actions (the same code the window's assistant runs),
// with the result written to OUTPUT. Nothing leaves the machine: generative edits are refused.
//
// Thread rules: as cli::run (one call at a time per process; Ctrl-C cancels the work).

#include <cstdio>
#include <string>
#include <vector>

namespace zezido::cli {

// `args` are the words after "ask". The summary of the interpretation and what was measured go to
// `err`, the output path to `out`; failures print "<input>: Error: <message>".
int ask(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

}  // namespace zezido::cli
