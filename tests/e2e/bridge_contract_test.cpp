// The bridge contract: the page's TypeScript declarations of every command
// (ui/src/bridge/contract.gen.ts) and the command tables of the docs are generated from the host's
// command tables, where each command's arguments are declared once. A table that changes without
// them (or an edit by hand) fails here; run with ZEZIDO_UPDATE_CONTRACT=1 to write them again.
// The snapshot's types are checked against real snapshots by zezido_snapshot_types (tsc).

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "host/bridge/contract.h"
#include "host/export_directories.h"
#include "host/lab/codec_lab.h"
#include "host/native_media/native_media.h"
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

bool updating() {
  const char* update = std::getenv("ZEZIDO_UPDATE_CONTRACT");
  return update != nullptr && std::string(update) == "1";
}

// `path` must hold exactly `expected`; when updating, it is written instead.
void expectFile(const std::string& path, const std::string& expected) {
  if (updating()) {
    std::ofstream(path, std::ios::binary) << expected;
    return;
  }
  EXPECT_EQ(readText(path), expected)
      << path << " does not follow the command tables: run this test with "
      << "ZEZIDO_UPDATE_CONTRACT=1 to write it again, and commit it";
}

// Every command the page may call, in three tables as the host builds them: the host's own
// (window and serve mode together, with the native media plugin's permitted commands), the
// workspace's and the codec lab's.
class BridgeContract : public ::testing::Test {
 protected:
  BridgeContract() {
    addHostCommands(hostTable_, HostCommandContext{.sourceFiles = &files_,
                                                   .exportDirectories = &directories_,
                                                   .allowUploads = true});
    addNativeMediaCommands(hostTable_, nativeMedia_);
  }

  SourceFiles files_;
  ExportDirectories directories_;
  MediaStore media_;
  EventHub events_;
  NativeMedia nativeMedia_;
  CommandTable hostTable_;
  CommandTable workspaceTable_;
  CommandTable labTable_;
  WorkspaceBridge bridge_{WorkspaceBridgeParts{workspaceTable_, files_, media_, events_}};
  CodecLab lab_{labTable_, media_, bridge_.capabilities()};
};

TEST_F(BridgeContract, PageCommandTypesAreGeneratedFromTheTables) {
  const std::map<std::string, std::string> modules{
      {"Source", "./commands"},
      {"ExportSelection", "./commands"},
      {"WorkspaceSnapshot", "../state/snapshot"},
      {"SettingsPatch", "../state/snapshot"},
      {"ConversionSettings", "../state/snapshot"},
      {"ConflictPolicy", "../state/snapshot"},
      {"NamingMode", "../state/snapshot"},
      {"OutputNamePreview", "../state/snapshot"},
      {"Catalogue", "../state/snapshot"},
      {"ContextStrip", "../state/snapshot"},
      {"AddedLayer", "../state/snapshot"},
      {"PanelValue", "../state/snapshot"},
      {"NativePlatform", "../native/types"},
      {"CapabilityReport", "../lab/types"},
      {"ProbeResult", "../lab/types"},
      {"LabFile", "../lab/types"},
      {"LabJob", "../lab/types"},
      {"LabConversion", "../lab/types"},
      {"LabProgress", "../lab/types"},
  };
  const std::string generated = pageCommandTypes(
      {{"HostCommands", "The host's commands called with a JSON object of named arguments.",
        &hostTable_, BodyKind::kJsonArgs},
       {"RawBodyCommands",
        "The host's commands whose body is raw bytes (arguments in the query string); client.ts "
        "has a function for each.",
        &hostTable_, BodyKind::kRawBytes},
       {"WorkspaceCommands",
        "The workspace's commands: each runs on the workspace strand and answers once it has run.",
        &workspaceTable_, BodyKind::kJsonArgs},
       {"WorkspaceRawBodyCommands",
        "The workspace's commands whose body is raw bytes (arguments in the query string); "
        "client.ts has a function for each.",
        &workspaceTable_, BodyKind::kRawBytes},
       {"LabCommands",
        "The codec lab's commands called with a JSON object of named arguments.", &labTable_,
        BodyKind::kJsonArgs},
       {"LabRawBodyCommands",
        "The codec lab's commands whose body is raw bytes; client.ts has a function for each.",
        &labTable_, BodyKind::kRawBytes}},
      modules);
  expectFile(ZEZIDO_UI_SOURCE "/bridge/contract.gen.ts", generated);

  // Raw-body commands have a caller in the page's client.
  const std::string clientTs = readText(ZEZIDO_UI_SOURCE "/bridge/client.ts");
  for (const CommandTable* table : {&hostTable_, &workspaceTable_, &labTable_}) {
    for (const std::string& name : table->names()) {
      if (table->find(name)->body != BodyKind::kRawBytes) continue;
      EXPECT_NE(clientTs.find("/ipc/" + name + "?"), std::string::npos)
          << name << " takes raw bytes: client.ts needs a function that posts to /ipc/" << name;
    }
  }
}

TEST_F(BridgeContract, EveryCommandIsDeclaredForThePage) {
  // The generated declarations hold every command of both tables, each once.
  const std::string generated = readText(ZEZIDO_UI_SOURCE "/bridge/contract.gen.ts");
  for (const CommandTable* table : {&hostTable_, &workspaceTable_, &labTable_}) {
    for (const std::string& name : table->names()) {
      const bool plain = name.find_first_of(":|-") == std::string::npos;
      const std::string entry = "  " + (plain ? name : "'" + name + "'") + ": { args: ";
      const std::size_t at = generated.find(entry);
      EXPECT_NE(at, std::string::npos) << name;
      if (at != std::string::npos) {
        EXPECT_EQ(generated.find(entry, at + 1), std::string::npos);
      }
    }
  }
  // Of the native media plugin, the page is given the platform query only.
  EXPECT_NE(generated.find("  'plugin:native-media|get_platform': { args: "), std::string::npos);
  EXPECT_EQ(generated.find("plugin:native-media|pick_media"), std::string::npos);
  // Both pickers and the folder writer are part of the contract, not only what the page calls.
  for (const char* name : {"pick_source_files", "pick_export_directory", "write_export_file",
                           "upload_source_file", "workspace_open", "lab_convert",
                           "lab_upload_file"}) {
    EXPECT_NE(generated.find("  " + std::string(name) + ": "), std::string::npos) << name;
  }
}

TEST_F(BridgeContract, TheDocsTablesAreGeneratedFromTheTables) {
  struct Doc {
    std::string path;
    const CommandTable* table;
  };
  for (const Doc& doc : {Doc{ZEZIDO_DOCS "/bridge.md", &hostTable_},
                         Doc{ZEZIDO_DOCS "/bridge-workspace.md", &workspaceTable_},
                         Doc{ZEZIDO_DOCS "/bridge-lab.md", &labTable_}}) {
    SCOPED_TRACE(doc.path);
    const std::string text = readText(doc.path);
    const std::optional<std::string> expected =
        replaceGeneratedBlock(text, "command table", commandTableMarkdown(*doc.table));
    ASSERT_TRUE(expected.has_value())
        << "no \"<!-- begin: command table -->\" … \"<!-- end: command table -->\" lines";
    expectFile(doc.path, *expected);
  }
}

}  // namespace
}  // namespace zezido::host
