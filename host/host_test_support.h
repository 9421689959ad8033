#pragma once
// Test helpers shared by the host's tests.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace zezido::host {

// A fresh folder per test (named <prefix>XXXXXX under the temp directory), removed afterwards
// even where a test took its permissions away.
class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // A new folder inside.
  std::filesystem::path make(const std::string& name) const {
    std::filesystem::create_directory(path_ / name);
    return path_ / name;
  }

  // A new file inside holding `content`; its path.
  std::string file(const std::string& name, std::string_view content) const {
    const std::filesystem::path p = path_ / name;
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }

  // A sparse file of exactly `size` bytes (zeros), cheap on disk.
  std::string sparse(const std::string& name, off_t size) const {
    const std::filesystem::path p = path_ / name;
    const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    return p.string();
  }

 private:
  std::filesystem::path path_;
};

}  // namespace zezido::host
