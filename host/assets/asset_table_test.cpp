/*
 * Checks the embedded table against the files it was built from. Every entry must decompress to
 * its source file's bytes and be served under its own path. The table must hold exactly the
 * non-hidden files of the page's build folder and assets/, sorted strictly by path. Unknown paths
 * must answer the start page. Media types must follow extensions. Both source folders come from
 * the build as ZEZIDO_UI_DIST_DIR and ZEZIDO_ASSETS_DIR.
 */
#include "host/assets/asset_table.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

namespace zezido::host {
namespace {

namespace fs = std::filesystem;

Bytes readAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The files the build packed: the page's build and assets/, hidden files left out.
std::set<std::string> packedSourcePaths() {
  std::set<std::string> paths;
  // A folder that does not exist contributes nothing instead of failing the test.
  for (const char* root : {ZEZIDO_UI_DIST_DIR, ZEZIDO_ASSETS_DIR}) {
    if (!fs::is_directory(root)) continue;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
      if (!item.is_regular_file()) continue;
      const std::string relative = fs::relative(item.path(), root).generic_string();
      // Any path segment starting with a dot counts as hidden: ".gitkeep" and "x/.cache/y" are
      // both left out.
      if (relative.front() == '.' || relative.find("/.") != std::string::npos) continue;
      // Stored with a leading slash to match the table's absolute paths.
      paths.insert("/" + relative);
    }
  }
  return paths;
}

fs::path sourceFileFor(std::string_view path) {
  const fs::path inDist = fs::path(ZEZIDO_UI_DIST_DIR) / path.substr(1);
  // A path present in the page's build is read from there; otherwise it is read from assets/.
  return fs::exists(inDist) ? inDist : fs::path(ZEZIDO_ASSETS_DIR) / path.substr(1);
}

TEST(AssetTable, EveryEntryRoundTripsAgainstItsSourceFile) {
  const auto table = packedAssets();
  ASSERT_FALSE(table.empty());
  std::set<std::string> seen;
  for (const PackedAsset& entry : table) {
    SCOPED_TRACE(std::string(entry.path));
    seen.insert(std::string(entry.path));
    // Compared byte for byte with the source; a damaged stream makes decompressAsset throw, which
    // fails the test.
    EXPECT_EQ(decompressAsset(entry), readAll(sourceFileFor(entry.path)));
    const Asset served = findAsset(entry.path);
    EXPECT_EQ(served.path, entry.path);
    ASSERT_TRUE(served.bytes);
    EXPECT_EQ(served.bytes->size(), entry.size);
  }
  // Equal sets means no source file is missing from the table and no entry lacks a source file.
  EXPECT_EQ(seen, packedSourcePaths());
}

TEST(AssetTable, IsSortedByPathWithoutDuplicates) {
  const auto table = packedAssets();
  // Strictly less, so equal neighbours, meaning a duplicate path, fail as well; findAsset's binary
  // search relies on this order.
  for (std::size_t i = 1; i < table.size(); ++i) EXPECT_LT(table[i - 1].path, table[i].path);
}

TEST(AssetTable, UnknownPathAnswersTheStartPage) {
  const Asset start = findAsset("/index.html");
  ASSERT_TRUE(start.bytes);
  EXPECT_EQ(start.mimeType, "text/html; charset=utf-8");
  // Neither "/index.htm" nor "" has an entry; each must answer the start page's path and exact
  // bytes, like the API-like and missing-file paths.
  for (std::string_view path : {"/api/zezido/image-edit", "/no/such/file.js", "/index.htm", ""}) {
    const Asset answer = findAsset(path);
    EXPECT_EQ(answer.path, "/index.html") << path;
    ASSERT_TRUE(answer.bytes);
    EXPECT_EQ(*answer.bytes, *start.bytes);
  }
}

TEST(AssetTable, MediaTypeFollowsTheExtension) {
  // Covers an upper-case extension and a dot inside a folder name alongside the ordinary types.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/index.js", "text/javascript; charset=utf-8"},
      {"/assets/index.css", "text/css; charset=utf-8"},
      {"/icon.png", "image/png"},
      {"/a.JPG", "image/jpeg"},
      {"/fixtures/clip.gif", "image/gif"},
      {"/fixtures/clip.mp4", "video/mp4"},
      {"/fixtures/music.mp3", "audio/mpeg"},
      {"/lab/report.json", "application/json"},
      {"/LICENSE.txt", "text/plain; charset=utf-8"},
      {"/codec/lame.wasm", "application/wasm"},
      {"/fixtures/clip.webm", "video/webm"},
      {"/favicon.ico", "image/x-icon"},
      {"/font.woff2", "font/woff2"},
      {"/logo.svg", "image/svg+xml"},
      {"/noextension", "application/octet-stream"},
      {"/dir.with.dot/noextension", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(mimeTypeForPath(path), type) << path;
}

}  // namespace
}  // namespace zezido::host
