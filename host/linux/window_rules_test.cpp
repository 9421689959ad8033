#include "host/linux/window_rules.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zezido::host::gtk {
namespace {

constexpr char kOrigin[] = "http://127.0.0.1:4170";

TEST(WindowRules, PageAddressesStayOnOurOrigin) {
  struct Case {
    const char* uri;
    bool allowed;
  };
  const Case cases[] = {
      {"http://127.0.0.1:4170", true},
      {"http://127.0.0.1:4170/", true},
      {"http://127.0.0.1:4170/?key=abc", true},
      {"http://127.0.0.1:4170/?lab=1", true},
      {"http://127.0.0.1:4170#top", true},
      {"blob:http://127.0.0.1:4170/6f1c2c8e-2b4a-4c55-9d51-0a7d1f0c1e11", true},
      {"about:blank", true},
      {"about:srcdoc", true},
      // Another port that starts with ours, a user-info trick, other hosts and schemes.
      {"http://127.0.0.1:41700/", false},
      {"http://127.0.0.1:4170@example.com/", false},
      {"http://127.0.0.1:4170.example.com/", false},
      {"http://localhost:4170/", false},
      {"https://127.0.0.1:4170/", false},
      {"https://example.com/", false},
      {"file:///etc/passwd", false},
      {"blob:https://example.com/6f1c2c8e", false},
      {"blob:http://127.0.0.1:41700/6f1c2c8e", false},
      {"data:text/html,<p>x</p>", false},
      {"javascript:alert(1)", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isPageAddress(c.uri, kOrigin), c.allowed) << c.uri;
  }
  EXPECT_FALSE(isPageAddress("http://127.0.0.1:4170/", "")) << "no origin allows nothing";
}

TEST(WindowRules, OnlyOurStartPageWithTheLabKeyIsTheLab) {
  struct Case {
    const char* uri;
    bool lab;
  };
  const Case cases[] = {
      {"http://127.0.0.1:4170/?lab=1", true},
      {"http://127.0.0.1:4170/?lab", true},
      {"http://127.0.0.1:4170?lab=", true},
      {"http://127.0.0.1:4170/?x=2&lab=1#runs", true},
      {"http://127.0.0.1:4170/", false},
      {"http://127.0.0.1:4170/?labs=1", false},
      {"http://127.0.0.1:4170/?x=lab", false},
      {"http://127.0.0.1:4170/#?lab=1", false},
      {"http://127.0.0.1:4170/index.html?lab=1", false},
      {"http://127.0.0.1:41700/?lab=1", false},
      {"https://example.com/?lab=1", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isLabAddress(c.uri, kOrigin), c.lab) << c.uri;
  }
  EXPECT_FALSE(isLabAddress("http://127.0.0.1:4170/?lab=1", "")) << "no origin, no lab";
}

TEST(WindowRules, DownloadNamesNeverOverwrite) {
  struct Case {
    const char* suggested;
    std::vector<std::string> existing;
    const char* expected;
  };
  const Case cases[] = {
      {"clip.mp4", {}, "/dl/clip.mp4"},
      {"clip.mp4", {"/dl/clip.mp4"}, "/dl/clip (2).mp4"},
      {"clip.mp4", {"/dl/clip.mp4", "/dl/clip (2).mp4", "/dl/clip (3).mp4"}, "/dl/clip (4).mp4"},
      {"zezido-exports.zip", {"/dl/zezido-exports.zip"}, "/dl/zezido-exports (2).zip"},
      {"README", {"/dl/README"}, "/dl/README (2)"},
      {".profile", {"/dl/.profile"}, "/dl/.profile (2)"},
      {"archive.tar.gz", {"/dl/archive.tar.gz"}, "/dl/archive.tar (2).gz"},
      // Names that could leave the folder stay inside it.
      {"../../etc/passwd", {}, "/dl/.._.._etc_passwd"},
      {"..", {}, "/dl/download"},
      {"", {"/dl/download"}, "/dl/download (2)"},
  };
  for (const Case& c : cases) {
    const std::set<std::string> existing(c.existing.begin(), c.existing.end());
    const std::string path =
        freeDownloadPath("/dl", c.suggested,
                         [&](const std::string& candidate) { return existing.count(candidate); });
    EXPECT_EQ(path, c.expected) << c.suggested;
  }
  EXPECT_EQ(freeDownloadPath("/dl/", "a.txt", [](const std::string&) { return false; }),
            "/dl/a.txt");
}

TEST(WindowRules, DroppedUrisKeepLocalFilesInOrder) {
  const std::vector<std::string> uris = {
      "file:///home/ana/clip%20one.mp4",
      "https://example.com/remote.mp4",
      "file:///",
      "file:///home/ana/caf%C3%A9.png",
      "not a uri",
  };
  const std::vector<std::string> expected = {"/home/ana/clip one.mp4", "/", "/home/ana/café.png"};
  EXPECT_EQ(pathsFromUris(uris), expected);
  EXPECT_TRUE(pathsFromUris({}).empty());
}

TEST(WindowRules, TestDropListSplitsOnColons) {
  EXPECT_EQ(splitTestDropList("/a/b.mp4:/c"), (std::vector<std::string>{"/a/b.mp4", "/c"}));
  EXPECT_EQ(splitTestDropList("::/only::"), (std::vector<std::string>{"/only"}));
  EXPECT_TRUE(splitTestDropList("").empty());
}

TEST(WindowRules, TestWorkspaceSummaryFollowsTheSnapshot) {
  struct Case {
    const char* delivery;
    std::optional<std::string> summary;
  };
  const Case cases[] = {
      // The File Editor on a dropped clip, with a refused folder in the message.
      {R"({"event":"zezido-workspace","payload":{"version":3,"state":{"items":[
           {"id":"i1","name":"clip.mp4","kind":"video"}],"selected":["i1"],"showFiles":false,
           "busy":false,"message":"folder: Choose a regular file"},
           "derived":{"currentItem":"i1","batchEditor":false}}})",
       R"({"batchEditor":false,"busy":false,"current":"clip.mp4","filesDialog":false,)"
       R"("items":["clip.mp4"],"layers":null,"message":"folder: Choose a regular file","preview":null,)"
       R"("selected":1})"},
      // The same with its measured preview shown, and while a newer one is being encoded.
      {R"({"event":"zezido-workspace","payload":{"version":4,"state":{"items":[
           {"id":"i1","name":"clip.mp4"}],"selected":["i1"],"showFiles":false,"busy":false,
           "message":""},"derived":{"currentItem":"i1","batchEditor":false,
           "previewPanel":{"current":true,"loading":false}}}})",
       R"({"batchEditor":false,"busy":false,"current":"clip.mp4","filesDialog":false,)"
       R"("items":["clip.mp4"],"layers":null,"message":"","preview":"ready","selected":1})"},
      {R"({"event":"zezido-workspace","payload":{"version":5,"state":{"items":[
           {"id":"i1","name":"clip.mp4"}],"selected":["i1"],"showFiles":false,"busy":false,
           "message":""},"derived":{"currentItem":"i1","batchEditor":false,
           "previewPanel":{"current":true,"loading":true}}}})",
       R"({"batchEditor":false,"busy":false,"current":"clip.mp4","filesDialog":false,)"
       R"("items":["clip.mp4"],"layers":null,"message":"","preview":"pending","selected":1})"},
      // The titles of the Layers section shown now.
      {R"({"event":"zezido-workspace","payload":{"version":6,"state":{"items":[
           {"id":"i1","name":"clip.mp4"}],"selected":["i1"],"showFiles":false,"busy":false,
           "message":""},"derived":{"currentItem":"i1","batchEditor":false,
           "layersEditor":{"layers":[{"title":"Your text"},{"title":"logo.png"}]}}}})",
       R"({"batchEditor":false,"busy":false,"current":"clip.mp4","filesDialog":false,)"
       R"("items":["clip.mp4"],"layers":["Your text","logo.png"],"message":"","preview":null,)"
       R"("selected":1})"},
      // The Batch Editor with one of two items selected and Your files open.
      {R"({"event":"zezido-workspace","payload":{"version":9,"state":{"items":[
           {"id":"a","name":"a.png"},{"id":"b","name":"b.mp4"}],"selected":["b"],
           "showFiles":true,"busy":true,"message":""},
           "derived":{"currentItem":null,"batchEditor":true}}})",
       R"({"batchEditor":true,"busy":true,"current":null,"filesDialog":true,)"
       R"("items":["a.png","b.mp4"],"layers":null,"message":"","preview":null,"selected":1})"},
      // Other events, missing fields and broken deliveries say nothing.
      {R"({"event":"zezido-source-drop","payload":[{"token":"t","name":"x"}]})", std::nullopt},
      {R"({"event":"zezido-workspace","payload":{"state":{"items":[]}}})", std::nullopt},
      {R"({"event":"zezido-workspace","payload":{"state":{"items":[{"id":1}]},"derived":{}}})",
       std::nullopt},
      {R"({"event":"zezido-workspace")", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& testCase : cases) {
    EXPECT_EQ(testWorkspaceSummary(testCase.delivery), testCase.summary) << testCase.delivery;
  }
}

}  // namespace
}  // namespace zezido::host::gtk
