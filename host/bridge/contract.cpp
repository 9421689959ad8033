#include "host/bridge/contract.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>
#include <stdexcept>

namespace zezido::host {
namespace {

std::string argsType(const CommandSpec& spec) {
  if (spec.args.empty()) return "Record<string, never>";
  std::string out = "{ ";
  for (std::size_t i = 0; i < spec.args.size(); ++i) {
    const ArgSpec& arg = spec.args[i];
    if (i > 0) out += "; ";
    out += arg.name + (arg.optional ? "?: " : ": ") + pageTypeOf(arg);
  }
  return out + " }";
}

std::string resultType(const CommandSpec& spec) {
  return spec.result == ResultKind::kRawBytes ? "ArrayBuffer" : spec.resultShape;
}

// Names of declared types a TypeScript type uses ("Source[] | null" → Source): the words that
// start with a capital letter.
void collectTypeNames(const std::string& type, std::set<std::string>& names) {
  static const std::set<std::string> builtIn{"Record", "ArrayBuffer"};
  auto wordChar = [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_'; };
  for (std::size_t at = 0; at < type.size();) {
    if (!wordChar(type[at])) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < type.size() && wordChar(type[end])) ++end;
    const std::string word = type.substr(at, end - at);
    if (std::isupper(static_cast<unsigned char>(word.front())) && !builtIn.contains(word)) {
      names.insert(word);
    }
    at = end;
  }
}

// A command's key in a TypeScript interface: quoted unless it is a plain identifier (plugin
// commands such as "plugin:native-media|get_platform" are not).
std::string propertyKey(const std::string& name) {
  const bool plain = !name.empty() && !std::isdigit(static_cast<unsigned char>(name.front())) &&
                     std::all_of(name.begin(), name.end(), [](char ch) {
                       return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_';
                     });
  return plain ? name : "'" + name + "'";
}

}  // namespace

std::string pageCommandTypes(const std::vector<PageInterface>& interfaces,
                             const std::map<std::string, std::string>& modules) {
  std::set<std::string> used;
  std::string body;
  for (const PageInterface& page : interfaces) {
    body += "\n/** " + page.comment + " */\nexport interface " + page.name + " {\n";
    for (const std::string& name : page.table->names()) {
      const CommandSpec spec = *page.table->find(name);
      if (spec.body != page.body) continue;
      const std::string args = argsType(spec);
      const std::string result = resultType(spec);
      collectTypeNames(args, used);
      collectTypeNames(result, used);
      body += "  " + propertyKey(name) + ": { args: " + args + "; result: " + result + " };\n";
    }
    body += "}\n";
  }
  std::map<std::string, std::set<std::string>> imports;  // module → names
  for (const std::string& name : used) {
    const auto module = modules.find(name);
    if (module == modules.end()) {
      throw std::invalid_argument("no module of the page declares the type " + name);
    }
    imports[module->second].insert(name);
  }
  std::string out =
      "// Generated from the host's command tables by tests/e2e/bridge_contract_test.cpp (run it\n"
      "// with ZEZIDO_UPDATE_CONTRACT=1 to write it again): do not edit. A command's arguments "
      "are\n"
      "// declared once, in C++ (host/bridge/commands.h).\n\n";
  for (const auto& [module, names] : imports) {
    out += "import type { ";
    bool first = true;
    for (const std::string& name : names) {
      out += (first ? "" : ", ") + name;
      first = false;
    }
    out += " } from '" + module + "';\n";
  }
  return out + body;
}

std::string commandTableMarkdown(const CommandTable& table) {
  std::string out = "| command | arguments | result | does |\n|---|---|---|---|\n";
  for (const std::string& name : table.names()) {
    const CommandSpec spec = *table.find(name);
    std::string args;
    for (const ArgSpec& arg : spec.args) {
      if (!args.empty()) args += ", ";
      args += "`" + arg.name + (arg.optional ? "?" : "") + ": " + pageTypeOf(arg) + "`";
    }
    if (spec.body == BodyKind::kRawBytes)
      args += (args.empty() ? "" : ", ") + std::string("body: the bytes");
    if (args.empty()) args = "—";
    std::string result = "`" + resultType(spec) + "`";
    // A table cell cannot hold a bare "|".
    auto escape = [](std::string text) {
      for (std::size_t at = text.find('|'); at != std::string::npos; at = text.find('|', at + 2)) {
        text.replace(at, 1, "\\|");
      }
      return text;
    };
    out += "| `" + escape(name) + "` | " + escape(args) + " | " + escape(result) + " | " +
           escape(spec.summary) + " |\n";
  }
  return out;
}

std::optional<std::string> replaceGeneratedBlock(const std::string& document,
                                                 const std::string& marker,
                                                 const std::string& block) {
  const std::string begin = "<!-- begin: " + marker + " -->\n";
  const std::string end = "<!-- end: " + marker + " -->";
  const std::size_t from = document.find(begin);
  if (from == std::string::npos) return std::nullopt;
  const std::size_t to = document.find(end, from + begin.size());
  if (to == std::string::npos) return std::nullopt;
  return document.substr(0, from + begin.size()) + block + document.substr(to);
}

}  // namespace zezido::host
