// The page's TypeScript view of the bridge (ui/src/bridge/commands.ts) against the host's command
// table: every JSON command on one side exists on the other with the same argument names and
// types, byte answers are ArrayBuffer, and raw-body commands have a caller in the page's client.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "host/bridge/commands.h"
#include "host/source_files.h"
#include "host/workspace_bridge/workspace_bridge.h"

namespace zezido::host {
namespace {

std::string readText(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

struct PageCommand {
  std::map<std::string, std::string> args;  // name → TypeScript type ("string", "number[]", …)
  std::string result;
};

// Reads the entries of `export interface <interfaceName> { … }`.
std::map<std::string, PageCommand> pageCommands(const std::string& source,
                                                const std::string& interfaceName = "Commands") {
  const std::size_t start = source.find("export interface " + interfaceName + " {");
  const std::size_t end = source.find("\n}", start);
  EXPECT_NE(start, std::string::npos) << "no " << interfaceName << " interface in commands.ts";
  if (start == std::string::npos) return {};
  const std::string block = source.substr(start, end - start);

  std::map<std::string, PageCommand> commands;
  const std::regex entry(
      R"((\w+): \{\s*args: (Record<string, never>|\{[^}]*\});\s*result: ([^;}]+?)\s*;?\s*\};)");
  const std::regex arg(R"((\w+)(\??): ([^;]+?)\s*(;|\}))");
  for (std::sregex_iterator it(block.begin(), block.end(), entry), last; it != last; ++it) {
    PageCommand command;
    const std::string args = (*it)[2];
    if (args.front() == '{') {
      const std::string inner = args.substr(1);
      for (std::sregex_iterator a(inner.begin(), inner.end(), arg), none; a != none; ++a) {
        command.args[(*a)[1]] = std::string((*a)[3]) + ((*a)[2] == "?" ? " (optional)" : "");
      }
    }
    command.result = (*it)[3];
    commands[(*it)[1]] = command;
  }
  return commands;
}

std::string typescriptType(const ArgSpec& spec) {
  std::string type;
  switch (spec.type) {
    case ArgType::kString:
      type = "string";
      break;
    case ArgType::kNumber:
    case ArgType::kInteger:
      type = "number";
      break;
    case ArgType::kBoolean:
      type = "boolean";
      break;
    case ArgType::kByteList:
      type = "number[]";
      break;
    case ArgType::kArray:
      type = "[]";
      break;
    case ArgType::kObject:
      type = "{}";
      break;
    case ArgType::kAny:
      type = "unknown";
      break;
  }
  return type + (spec.optional ? " (optional)" : "");
}

// Object and array arguments name their own record types on the page; only the shape is checked.
bool sameType(const std::string& host, const std::string& page) {
  if (host == page) return true;
  const std::string bare = page.substr(0, page.find(" (optional)"));
  const bool optional = page.size() != bare.size();
  // A union of string literals ('keep-both' | 'skip') is a string the host checks by value.
  static const std::regex literals(R"('[^']*'(\s*\|\s*'[^']*')*)");
  if (host.starts_with("string") && std::regex_match(bare, literals)) {
    return optional == host.ends_with("(optional)");
  }
  if (host.starts_with("[]"))
    return bare.ends_with("[]") && optional == host.ends_with("(optional)");
  if (host.starts_with("{}")) {
    return !bare.ends_with("[]") && bare != "string" && bare != "number" && bare != "boolean" &&
           optional == host.ends_with("(optional)");
  }
  return false;
}

// Every command of `table` against the page's declarations, both ways.
void expectSameCommands(const CommandTable& table, const std::map<std::string, PageCommand>& page,
                        const std::string& clientTs, const std::string& pageFile) {
  ASSERT_FALSE(page.empty()) << "no command entries found in " << pageFile;
  for (const std::string& name : table.names()) {
    const CommandSpec spec = *table.find(name);
    if (spec.body == BodyKind::kRawBytes) {
      EXPECT_NE(clientTs.find("/ipc/" + name + "?"), std::string::npos)
          << name << " takes raw bytes: client.ts needs a function that posts to /ipc/" << name;
      continue;
    }
    const auto found = page.find(name);
    if (found == page.end()) {
      ADD_FAILURE() << "host command " << name << " is missing from " << pageFile;
      continue;
    }
    EXPECT_EQ(found->second.args.size(), spec.args.size()) << name << ": argument count";
    for (const ArgSpec& arg : spec.args) {
      const auto pageArg = found->second.args.find(arg.name);
      if (pageArg == found->second.args.end()) {
        ADD_FAILURE() << name << ": the page lacks argument " << arg.name;
      } else {
        EXPECT_TRUE(sameType(typescriptType(arg), pageArg->second))
            << name << "." << arg.name << ": host " << typescriptType(arg) << ", page "
            << pageArg->second;
      }
    }
    const bool bytes = spec.result == ResultKind::kRawBytes;
    EXPECT_EQ(found->second.result == "ArrayBuffer", bytes) << name << ": result type";
  }
  for (const auto& [name, command] : page) {
    EXPECT_TRUE(table.find(name).has_value())
        << pageFile << " declares " << name << ", which the host does not offer";
  }
}

TEST(BridgeContract, PageTypesFollowTheCommandTable) {
  SourceFiles files;
  CommandTable table;
  addHostCommands(table, HostCommandContext{.sourceFiles = &files, .allowUploads = true});

  const std::string commandsTs = readText(ZEZIDO_UI_SOURCE "/bridge/commands.ts");
  const std::string clientTs = readText(ZEZIDO_UI_SOURCE "/bridge/client.ts");
  ASSERT_FALSE(commandsTs.empty());
  expectSameCommands(table, pageCommands(commandsTs), clientTs, "ui/src/bridge/commands.ts");
}

TEST(BridgeContract, PageWorkspaceTypesFollowTheWorkspaceCommands) {
  SourceFiles files;
  MediaStore media;
  EventHub events;
  CommandTable table;  // the workspace's commands only
  WorkspaceBridge bridge(WorkspaceBridgeParts{table, files, media, events});

  const std::string commandsTs = readText(ZEZIDO_UI_SOURCE "/state/commands.ts");
  ASSERT_FALSE(commandsTs.empty());
  const auto page = pageCommands(commandsTs, "WorkspaceCommands");
  expectSameCommands(table, page, "", "ui/src/state/commands.ts");
  // The page reads workspace_open's answer as a snapshot and the filename preview's as its
  // record; the rest answer null.
  for (const auto& [name, command] : page) {
    const std::string expected = name == "workspace_open"                  ? "WorkspaceSnapshot"
                                 : name == "workspace_preview_output_name" ? "OutputNamePreview"
                                                                           : "null";
    EXPECT_EQ(command.result, expected) << name;
    if (const auto spec = table.find(name)) EXPECT_EQ(spec->resultShape, expected) << name;
  }
}

}  // namespace
}  // namespace zezido::host
