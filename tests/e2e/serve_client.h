// A client of `zezido --serve` as a separate process, talking to it the way the page does: the
// program started with its own scratch TMPDIR and its page address read from its output, the
// session cookie, our Origin on every command, uploads and downloads, and the event stream read
// on a thread keeping the newest workspace snapshot. Also the process figures the long-running
// checks watch (resident memory, descriptors, threads, files in the scratch TMPDIR).
// Header-only; needs cpp-httplib and nlohmann/json. Shared by the soak and the memory benchmark.
//
// The client takes the address the program prints ("http://<host>:<port>/?key=…") and connects to
// 127.0.0.1:<port>, sending the printed host name in Host and Origin.
#pragma once

#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace zezido::serve_client {

namespace fs = std::filesystem;
using nlohmann::json;

inline constexpr auto kStepTimeout = std::chrono::seconds(180);

[[noreturn]] inline void die(const std::string& message) {
  std::cerr << "serve client: " << message << "\n";
  std::exit(1);
}

inline std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---- The program -------------------------------------------------------------------------------

// `zezido --serve` as a child process with its stdout on a pipe; SIGTERM and reaped on scope exit.
class ServeProcess {
 public:
  ServeProcess(const std::string& program, const fs::path& scratch) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) die("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    const std::string log = (scratch / "zezido.log").string();
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      if (std::string_view(*e).rfind("TMPDIR=", 0) != 0) env.emplace_back(*e);
    }
    env.push_back("TMPDIR=" + (scratch / "tmp").string());
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string serve = "--serve";
    std::string path = program;
    char* argv[] = {path.data(), serve.data(), nullptr};
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) {
      die("could not start " + program);
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    out_ = ::fdopen(pipeFds[0], "r");
  }
  ~ServeProcess() {
    stop();
    if (out_) std::fclose(out_);
  }

  // Asks the program to quit (SIGTERM, its normal stop) and reaps it; the wait status. The
  // sanitizer build reports leaks at exit and then exits with a non-zero status.
  int stop() {
    if (pid_ <= 0) return status_;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, &status_, 0);
    pid_ = -1;
    return status_;
  }
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The first line the program prints: its page address.
  std::string pageAddress() {
    char line[1024];
    if (!std::fgets(line, sizeof line, out_)) die("zezido --serve printed no address");
    std::string address(line);
    while (!address.empty() && (address.back() == '\n' || address.back() == '\r')) {
      address.pop_back();
    }
    return address;
  }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  FILE* out_ = nullptr;
};

struct ProcessFigures {
  double rssMb = 0;
  int threads = 0;
  int descriptors = 0;
  int tempFiles = 0;
};

inline ProcessFigures figuresOf(pid_t pid, const fs::path& tmp) {
  ProcessFigures figures;
  std::istringstream status(readText("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) figures.rssMb = std::stod(line.substr(6)) / 1024.0;
    if (line.rfind("Threads:", 0) == 0) figures.threads = std::stoi(line.substr(8));
  }
  for ([[maybe_unused]] const auto& entry :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    ++figures.descriptors;
  }
  for ([[maybe_unused]] const auto& entry : fs::recursive_directory_iterator(tmp)) {
    ++figures.tempFiles;
  }
  return figures;
}

// ---- The page ----------------------------------------------------------------------------------

// The page's side of the bridge: the session cookie, our Origin on every command, and the event
// stream read on a thread keeping the newest workspace snapshot.
class Page {
 public:
  explicit Page(const std::string& address) {
    static const std::regex form(R"(^(http://([^/:]+):(\d+))(/.*)$)");
    std::smatch match;
    if (!std::regex_match(address, match, form)) die("unexpected page address " + address);
    origin_ = match[1];
    hostHeader_ = match[2].str() + ":" + match[3].str();
    port_ = std::stoi(match[3]);
    auto res = client().Get(match[4].str().c_str(), headers());
    const std::string setCookie = res ? res->get_header_value("Set-Cookie") : "";
    cookie_ = setCookie.substr(0, setCookie.find(';'));
    if (cookie_.empty()) die("the page address gave no session cookie");
  }
  ~Page() { closeEvents(); }

  // One command; the answer as it came (also a refusal).
  httplib::Result post(const std::string& command, const json& args = json::object()) {
    httplib::Headers h = headers();
    h.emplace("Origin", origin_);
    return client().Post(("/ipc/" + command).c_str(), h, args.dump(), "application/json");
  }

  // One command that must succeed; its answer.
  json call(const std::string& command, const json& args = json::object()) {
    auto res = post(command, args);
    if (!res || res->status != 200) {
      die(command + " failed: " + (res ? res->body : httplib::to_string(res.error())));
    }
    return json::parse(res->body);
  }

  std::string upload(const std::string& name, const std::string& bytes) {
    httplib::Headers h = headers();
    h.emplace("Origin", origin_);
    auto res = client().Post(("/ipc/upload_source_file?name=" + name).c_str(), h, bytes,
                             "application/octet-stream");
    if (!res || res->status != 200) die("upload of " + name + " failed");
    return json::parse(res->body).at("token").get<std::string>();
  }

  std::size_t download(const std::string& address) {
    auto res = client().Get(address.c_str(), headers());
    if (!res || res->status != 200) die("download of " + address + " failed");
    return res->body.size();
  }

  // A page load: the event stream (re)opened, then page_ready and workspace_open.
  void load() {
    closeEvents();
    openEvents();
    call("page_ready");
    call("workspace_open", {{"defaultFilenamePattern", ""}});
  }

  // Waits for a snapshot that satisfies `done`; dies after kStepTimeout.
  json waitFor(const std::string& what, const std::function<bool(const json&)>& done) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, kStepTimeout, [&] { return latest_ && done(*latest_); })) {
      die("no snapshot with " + what +
          "; the last message: " + (latest_ ? (*latest_)["state"]["message"].dump() : "none"));
    }
    return *latest_;
  }

 private:
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(300, 0);
    return c;
  }
  httplib::Headers headers() const {
    httplib::Headers h{{"Host", hostHeader_}};
    if (!cookie_.empty()) h.emplace("Cookie", cookie_);
    return h;
  }

  void openEvents() {
    {
      std::lock_guard lock(mutex_);
      latest_.reset();
    }
    stream_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    stream_->set_read_timeout(3600, 0);
    events_ = std::thread([this, stream = stream_.get()] {
      std::string buffer;
      stream->Get("/events", headers(), [&](const char* data, std::size_t size) {
        buffer.append(data, size);
        for (std::size_t end; (end = buffer.find("\n\n")) != std::string::npos;) {
          const std::string frame = buffer.substr(0, end);
          buffer.erase(0, end + 2);
          const std::size_t at = frame.find("data: ");
          if (at == std::string::npos) continue;
          json delivery = json::parse(frame.substr(at + 6));
          if (delivery["event"] != "zezido-workspace") continue;
          std::lock_guard lock(mutex_);
          if (latest_ && (*latest_)["version"] >= delivery["payload"]["version"]) continue;
          latest_ = std::move(delivery["payload"]);
          changed_.notify_all();
        }
        return true;
      });
    });
  }

  void closeEvents() {
    if (!stream_) return;
    stream_->stop();
    events_.join();
    stream_.reset();
  }

  std::string origin_;
  std::string hostHeader_;
  int port_ = 0;
  std::string cookie_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<json> latest_;
  std::unique_ptr<httplib::Client> stream_;
  std::thread events_;
};


}  // namespace zezido::serve_client
