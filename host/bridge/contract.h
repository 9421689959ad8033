#pragma once
// The bridge contract as the page and its readers see it, generated from command tables: the
// page's TypeScript declarations of the commands (ui/src/bridge/contract.gen.ts) and the Markdown
// tables of the docs. The bridge's contract test keeps both up to date with the tables.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/bridge/commands.h"

namespace zezido::host {

// One interface of the generated file: every command of `table` whose body is `body`.
struct PageInterface {
  std::string name;     // "HostCommands"
  std::string comment;  // its doc comment
  const CommandTable* table = nullptr;
  BodyKind body = BodyKind::kJsonArgs;
};

// The TypeScript source declaring each interface as { <command>: { args: {...}; result: T } },
// importing the named types it uses from `modules` (type name → module path). Throws
// std::invalid_argument naming a type that no module provides.
std::string pageCommandTypes(const std::vector<PageInterface>& interfaces,
                             const std::map<std::string, std::string>& modules);

// A Markdown table of the commands of `table`: command, arguments, result, what it does.
std::string commandTableMarkdown(const CommandTable& table);

// Replaces the text between the lines "<!-- begin: <marker> -->" and "<!-- end: <marker> -->" of
// `document`; answers nullopt when either line is missing.
std::optional<std::string> replaceGeneratedBlock(const std::string& document,
                                                 const std::string& marker,
                                                 const std::string& block);

}  // namespace zezido::host
