#pragma once
// A fresh folder for one test, removed with everything in it when the owner goes away, also when
// the test failed half-way or took the folder's permissions away. Every test that needs files on
// disk makes them in one of these, so runs leave nothing behind in the temp directory.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace zezido {

class TempFolder {
 public:
  // Named <prefix>XXXXXX under the temp directory. A folder that cannot be made fails the test.
  explicit TempFolder(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "cannot make a temporary folder " << pattern;
      return;
    }
    path_ = pattern;
  }
  ~TempFolder() {
    if (path_.empty()) return;
    std::error_code ignored;
    // Tests that take permissions away do so on the folder or on folders inside it.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ignored);
         !ignored && it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
      std::error_code quiet;
      if (it->is_directory(quiet)) {
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, quiet);
      }
    }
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
  std::string file(const std::string& name, std::span<const std::uint8_t> content) const {
    const std::filesystem::path p = path_ / name;
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()),
               static_cast<std::streamsize>(content.size()));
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

}  // namespace zezido
