#include "host/platform/file_manager.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "engine/common/error.h"
#include "host/source_files.h"

extern char** environ;

namespace zezido::host {
namespace {

// Starts argv[0] (searched on PATH) with stdin from /dev/null. Returns the child id, or -errno.
pid_t spawnDetached(const std::vector<std::string>& command) {
  std::vector<char*> argv;
  for (const std::string& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -rc;
}

bool exitedCleanly(pid_t pid) {
  int status = 0;
  pid_t got = -1;
  do {
    got = ::waitpid(pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  return got == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

std::string fileUri(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (char c : path) {
    const auto b = static_cast<unsigned char>(c);
    const bool plain = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      uri += c;
    } else {
      uri += '%';
      uri += kHex[b >> 4];
      uri += kHex[b & 0x0F];
    }
  }
  return uri;
}

std::vector<std::string> showItemsCommand(const std::string& path) {
  // The URI holds no quote or backslash (see fileUri), so it is a well-formed GVariant string.
  return {"gdbus",
          "call",
          "--session",
          "--dest",
          "org.freedesktop.FileManager1",
          "--object-path",
          "/org/freedesktop/FileManager1",
          "--method",
          "org.freedesktop.FileManager1.ShowItems",
          "['" + fileUri(path) + "']",
          ""};
}

std::vector<std::string> openFolderCommand(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  return {"xdg-open", folder};
}

void showInFileManager(const std::string& path) {
  const std::vector<std::string> fallback = openFolderCommand(path);
  const pid_t first = spawnDetached(showItemsCommand(path));
  if (first > 0) {
    // Nobody waits for the file manager; this thread only reaps the helper and, when the desktop
    // has no FileManager1 service, opens the folder instead.
    std::thread([first, fallback] {
      if (exitedCleanly(first)) return;
      const pid_t second = spawnDetached(fallback);
      if (second > 0) exitedCleanly(second);
    }).detach();
    return;
  }
  const pid_t second = spawnDetached(fallback);
  if (second < 0) fail(systemErrorText(-second));
  std::thread([second] { exitedCleanly(second); }).detach();
}

}  // namespace zezido::host
