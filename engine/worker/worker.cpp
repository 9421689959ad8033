#include "engine/worker/worker.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "engine/common/error.h"

extern char** environ;

namespace zezido::worker {
namespace {

// Wire format, native byte order (both ends are the same executable on the same machine):
//   u32 magic, u32 type, u32 header length, u32 buffer count,
//   buffer count × u64 buffer length, header bytes, buffer bytes in order.
constexpr std::uint32_t kFrameMagic = 0x5a5a5731;  // "ZZW1"
constexpr std::uint32_t kMaxBuffers = 64;
constexpr std::size_t kFixedHeadBytes = 16;

enum class FrameType : std::uint32_t {
  kRequest = 1,
  kProgress = 2,
  kReply = 3,
  kError = 4,  // the handler failed with a message meant for the user
  kCrash = 5,  // the handler crashed; the header holds the crash's text (may be empty)
  kEnd = 6,    // a streamed request is complete
};

// How long a child that has sent its final frame may take to exit before it is killed.
constexpr std::chrono::milliseconds kExitGrace{2'000};

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const noexcept { return fd_; }
  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// ---------------------------------------------------------------------------------------------
// Framing

// The bytes that precede the buffers: fixed head, length table, header text.
Bytes encodeFramePrefix(FrameType type, std::string_view header,
                        std::span<const std::size_t> sizes) {
  Bytes prefix(kFixedHeadBytes + sizes.size() * 8 + header.size());
  const std::uint32_t head[4] = {kFrameMagic, static_cast<std::uint32_t>(type),
                                 static_cast<std::uint32_t>(header.size()),
                                 static_cast<std::uint32_t>(sizes.size())};
  std::memcpy(prefix.data(), head, sizeof head);
  std::uint8_t* out = prefix.data() + kFixedHeadBytes;
  for (std::size_t size : sizes) {
    const std::uint64_t length = size;
    std::memcpy(out, &length, 8);
    out += 8;
  }
  std::memcpy(out, header.data(), header.size());
  return prefix;
}

// Sends a sequence of byte ranges in order; survives partial writes on a non-blocking socket.
class FrameWriter {
 public:
  void add(ByteView bytes) {
    if (!bytes.empty()) segments_.push_back(bytes);
  }
  bool done() const noexcept { return index_ >= segments_.size(); }
  // Sends what the socket takes. Returns false when the peer is gone.
  bool sendSome(int fd, bool blocking) {
    while (!done()) {
      const ByteView segment = segments_[index_].subspan(offset_);
      const ssize_t sent = ::send(fd, segment.data(), segment.size(), MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          if (!blocking) return true;
          pollfd wait{fd, POLLOUT, 0};
          ::poll(&wait, 1, -1);
          continue;
        }
        return false;  // EPIPE, ECONNRESET: the other side ended
      }
      offset_ += static_cast<std::size_t>(sent);
      if (offset_ == segments_[index_].size()) {
        ++index_;
        offset_ = 0;
      }
    }
    return true;
  }

 private:
  std::vector<ByteView> segments_;
  std::size_t index_ = 0;
  std::size_t offset_ = 0;
};

// Receives one frame, straight into its final buffers (no staging copy).
class FrameReader {
 public:
  explicit FrameReader(std::size_t maxBytes) : maxBytes_(maxBytes) {}

  // The span still to be filled in the current phase.
  std::span<std::uint8_t> want() {
    switch (phase_) {
      case Phase::kHead:
        return std::span(head_).subspan(filled_);
      case Phase::kLengths:
        return std::span(lengths_).subspan(filled_);
      case Phase::kHeader:
        return std::span(reinterpret_cast<std::uint8_t*>(message_.header.data()),
                         message_.header.size())
            .subspan(filled_);
      case Phase::kBuffers:
        return std::span(message_.buffers[buffer_]).subspan(filled_);
      case Phase::kDone:
        break;
    }
    return {};
  }

  // Records `count` received bytes. Returns false on a malformed frame.
  bool advance(std::size_t count) {
    filled_ += count;
    if (!want().empty()) return true;
    filled_ = 0;
    return nextPhase();
  }

  bool done() const noexcept { return phase_ == Phase::kDone; }
  FrameType type() const noexcept { return type_; }
  Message take() {
    Message taken = std::move(message_);
    *this = FrameReader(maxBytes_);
    return taken;
  }

 private:
  enum class Phase { kHead, kLengths, kHeader, kBuffers, kDone };

  bool nextPhase() {
    switch (phase_) {
      case Phase::kHead: {
        std::uint32_t head[4];
        std::memcpy(head, head_.data(), sizeof head);
        if (head[0] != kFrameMagic || head[1] < 1 || head[1] > 6 || head[3] > kMaxBuffers)
          return false;
        type_ = static_cast<FrameType>(head[1]);
        if (head[2] > maxBytes_) return false;
        total_ = head[2];
        message_.header.resize(head[2]);
        lengths_.resize(std::size_t{head[3]} * 8);
        message_.buffers.resize(head[3]);
        phase_ = Phase::kLengths;
        if (!lengths_.empty()) return true;
        return nextPhase();
      }
      case Phase::kLengths: {
        for (std::size_t i = 0; i < message_.buffers.size(); ++i) {
          std::uint64_t length = 0;
          std::memcpy(&length, lengths_.data() + i * 8, 8);
          if (length > maxBytes_ - total_) return false;
          total_ += static_cast<std::size_t>(length);
        }
        // Allocate only once the whole frame is known to fit the limit.
        for (std::size_t i = 0; i < message_.buffers.size(); ++i) {
          std::uint64_t length = 0;
          std::memcpy(&length, lengths_.data() + i * 8, 8);
          message_.buffers[i].resize(static_cast<std::size_t>(length));
        }
        phase_ = Phase::kHeader;
        if (!message_.header.empty()) return true;
        return nextPhase();
      }
      case Phase::kHeader:
        phase_ = Phase::kBuffers;
        buffer_ = 0;
        return skipEmptyBuffers();
      case Phase::kBuffers:
        ++buffer_;
        return skipEmptyBuffers();
      case Phase::kDone:
        break;
    }
    return true;
  }

  bool skipEmptyBuffers() {
    while (buffer_ < message_.buffers.size() && message_.buffers[buffer_].empty()) ++buffer_;
    if (buffer_ == message_.buffers.size()) phase_ = Phase::kDone;
    return true;
  }

  std::size_t maxBytes_;
  Phase phase_ = Phase::kHead;
  std::array<std::uint8_t, kFixedHeadBytes> head_{};
  Bytes lengths_;
  std::size_t filled_ = 0;
  std::size_t buffer_ = 0;
  std::size_t total_ = 0;
  FrameType type_ = FrameType::kRequest;
  Message message_;
};

// ---------------------------------------------------------------------------------------------
// Parent side

// Owns a started child: whatever way the call ends, the child is killed (if still running) and
// reaped, so no zombie outlives the call.
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) noexcept : pid_(pid) {}
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { stop(); }

  pid_t pid() const noexcept { return pid_; }

  void stop() noexcept {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    reap();
  }

  // After the final frame: lets the child exit on its own (the socket reaches end of file when it
  // has), within a short grace period, then reaps it.
  void finish(int fd) noexcept {
    const auto deadline = std::chrono::steady_clock::now() + kExitGrace;
    std::uint8_t scratch[256];
    while (pid_ > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd wait{fd, POLLIN, 0};
      const int ready = ::poll(&wait, 1, static_cast<int>(left.count()) + 1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;
      const ssize_t got = ::recv(fd, scratch, sizeof scratch, 0);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) break;  // end of file: the child closed its end (it is exiting)
    }
    if (pid_ > 0) {
      // Give an exiting child a moment to be collectable, then make sure it is gone.
      int status = 0;
      for (int i = 0; i < 200; ++i) {
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_ || (done < 0 && errno != EINTR)) {
          pid_ = -1;
          return;
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        ::usleep(5'000);
      }
      stop();
    }
  }

 private:
  void reap() noexcept {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

  pid_t pid_;
};

class SpawnActions {
 public:
  SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() noexcept { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ::posix_spawnattr_init(&attributes_); }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
  posix_spawnattr_t* get() noexcept { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

[[noreturn]] void failSystem(const char* what) {
  fail(std::string("Worker could not start: ") + what + ": " + std::strerror(errno));
}

// The workers' small program when it lies beside our executable (as it does beside zezido);
// otherwise our own executable, which serves every kind too (the test executables do so).
std::string workerProgram() {
  std::string self(PATH_MAX, '\0');
  const ssize_t length = ::readlink("/proc/self/exe", self.data(), self.size());
  if (length > 0 && static_cast<std::size_t>(length) < self.size()) {
    self.resize(static_cast<std::size_t>(length));
    std::string beside = self.substr(0, self.rfind('/') + 1) + std::string(kWorkerProgramFile);
    if (beside != self && ::access(beside.c_str(), X_OK) == 0) return beside;
  }
  return "/proc/self/exe";
}

// Starts the worker program (workerProgram) as a worker of `kind` with `childFd` as its standard
// input.
pid_t spawnWorker(std::string_view kind, int childFd) {
  SpawnActions actions;
  if (::posix_spawn_file_actions_adddup2(actions.get(), childFd, STDIN_FILENO) != 0)
    failSystem("dup2");
  SpawnAttributes attributes;
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(attributes.get(), &none);
  ::posix_spawnattr_setsigdefault(attributes.get(), &all);
  ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string program = workerProgram();
  std::string argument = std::string(kWorkerArgumentPrefix) + std::string(kind);
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = -1;
  const int result =
      ::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv, environ);
  if (result != 0) {
    errno = result;
    failSystem("spawn");
  }
  return pid;
}

}  // namespace

// One conversation with one child: the socket, the cancel wake-up, the deadline and the reader
// of the child's frames. Whatever way the conversation ends, the child is stopped and reaped.
class StreamingCall::Conversation {
 public:
  Conversation(std::string_view kind, const CancelToken& cancel, CallOptions options)
      : cancel_(cancel), options_(std::move(options)), reader_(options_.maxReplyBytes) {
    cancel_.throwIfCancelled(kAbortedMessage);

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) failSystem("socketpair");
    parentEnd_ = UniqueFd(pair[0]);
    UniqueFd childEnd(pair[1]);
    // dup2 onto the same number would keep close-on-exec set; keep the child's end off 0 to 2.
    if (childEnd.get() <= STDERR_FILENO) {
      childEnd = UniqueFd(::fcntl(childEnd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
      if (childEnd.get() < 0) failSystem("fcntl");
    }
    ::fcntl(parentEnd_.get(), F_SETFL, ::fcntl(parentEnd_.get(), F_GETFL) | O_NONBLOCK);

    // A cancel only wakes this thread; the kill and the reap happen here, so a cancel that races
    // the end of the call can never signal a reaped (and perhaps reused) pid.
    wake_ = std::make_shared<UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake_->get() < 0) failSystem("eventfd");
    registration_ = cancel_.onCancel([wake = wake_] {
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t ignored = ::write(wake->get(), &one, sizeof one);
    });
    cancel_.throwIfCancelled(kAbortedMessage);

    child_.emplace(spawnWorker(kind, childEnd.get()));
    childEnd.reset();
    deadline_ = std::chrono::steady_clock::now() + options_.timeout;
    if (options_.onStarted) options_.onStarted(child_->pid());
  }

  int pid() const noexcept { return child_ ? child_->pid() : -1; }

  // Sends one frame. Returns nullopt once it is in the socket, or the child's reply when that
  // arrived first (the rest of the frame is then dropped).
  std::optional<Message> send(FrameType type, const Request& part) {
    std::vector<std::size_t> sizes;
    sizes.reserve(part.buffers.size());
    for (ByteView buffer : part.buffers) sizes.push_back(buffer.size());
    const Bytes prefix = encodeFramePrefix(type, part.header, sizes);
    FrameWriter writer;
    writer.add(prefix);
    for (ByteView buffer : part.buffers) writer.add(buffer);
    return pump(&writer);
  }

  // Waits for the child's reply.
  Message receiveReply() { return *pump(nullptr); }

 private:
  // Writes `writer` (when given) while receiving the child's frames. Returns when the writer is
  // done (nullopt) or when the child's reply arrived; a child that can no longer be written to is
  // read until its final frame or its end. Fails on time-out, cancel, error and crash.
  std::optional<Message> pump(FrameWriter* writer) {
    for (;;) {
      const bool writing = writer && !writer->done() && !peerClosed_;
      if (writer && !writing && !peerClosed_) return std::nullopt;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          deadline_ - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        child_->stop();
        fail(options_.timeoutMessage);
      }
      pollfd fds[2] = {{parentEnd_.get(), static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0},
                       {wake_->get(), POLLIN, 0}};
      const int ready =
          ::poll(fds, 2, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
      if (ready < 0) {
        if (errno == EINTR) continue;
        failSystem("poll");
      }
      if ((fds[1].revents & POLLIN) || cancel_.cancelled()) {
        child_->stop();
        failAborted(kAbortedMessage);
      }
      if (writing && (fds[0].revents & (POLLOUT | POLLERR | POLLHUP))) {
        // A write failure means the child is gone; its end of file (or crash) shows on the read
        // side.
        if (!writer->sendSome(parentEnd_.get(), false)) peerClosed_ = true;
      }
      if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      if (std::optional<Message> reply = receiveAvailable()) return reply;
    }
  }

  // Reads what the socket holds. Returns the reply when it arrived; fails on an error or crash
  // frame and on an end of file before a final frame.
  std::optional<Message> receiveAvailable() {
    for (;;) {
      const std::span<std::uint8_t> target = reader_.want();
      const ssize_t got = ::recv(parentEnd_.get(), target.data(), target.size(), 0);
      if (got < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
      }
      if (got <= 0) {
        // End of file (or ECONNRESET and the like) before a final frame: the child crashed, was
        // killed or exited early.
        child_->stop();
        fail(options_.failureMessage);
      }
      if (!reader_.advance(static_cast<std::size_t>(got))) {
        child_->stop();
        fail(options_.failureMessage);
      }
      if (!reader_.done()) continue;
      const FrameType type = reader_.type();
      Message message = reader_.take();
      switch (type) {
        case FrameType::kProgress:
          deliverProgress(std::move(message));
          // The callbacks may have cancelled: that ends the call before anything else is read.
          if (cancel_.cancelled()) {
            child_->stop();
            failAborted(kAbortedMessage);
          }
          break;
        case FrameType::kReply:
          child_->finish(parentEnd_.get());
          return message;
        case FrameType::kError:
          child_->finish(parentEnd_.get());
          fail(std::move(message.header));
        case FrameType::kCrash:
          child_->stop();
          fail(message.header.empty() ? options_.failureMessage : std::move(message.header));
        case FrameType::kRequest:
        case FrameType::kEnd:
          child_->stop();
          fail(options_.failureMessage);
      }
    }
  }

  void deliverProgress(Message message) {
    if (!message.buffers.empty() && options_.onPieces)
      options_.onPieces(std::move(message.buffers));
    if (!options_.onProgress) return;
    // Locale-independent on both ends (the parent may run under a user locale).
    double fraction = 0;
    const char* begin = message.header.data();
    const auto parsed = std::from_chars(begin, begin + message.header.size(), fraction);
    if (parsed.ec == std::errc() && std::isfinite(fraction))
      options_.onProgress(std::clamp(fraction, 0.0, 1.0));
  }

  CancelToken cancel_;
  CallOptions options_;
  UniqueFd parentEnd_;
  std::shared_ptr<UniqueFd> wake_;
  CancelToken::Registration registration_;
  std::optional<ChildProcess> child_;  // declared after the socket: stopped before it closes
  std::chrono::steady_clock::time_point deadline_;
  FrameReader reader_;
  bool peerClosed_ = false;
};

Message runWorker(std::string_view kind, const Request& request, const CancelToken& cancel,
                  const CallOptions& options) {
  StreamingCall::Conversation conversation(kind, cancel, options);
  if (std::optional<Message> reply = conversation.send(FrameType::kRequest, request))
    return std::move(*reply);
  return conversation.receiveReply();
}

StreamingCall::StreamingCall(std::string_view kind, const CancelToken& cancel, CallOptions options)
    : conversation_(std::make_unique<Conversation>(kind, cancel, std::move(options))) {}

StreamingCall::~StreamingCall() = default;

int StreamingCall::pid() const noexcept { return conversation_ ? conversation_->pid() : -1; }

void StreamingCall::send(const Request& part) {
  if (!conversation_) fail("Worker call already ended.");
  if (earlyReply_) return;
  try {
    earlyReply_ = conversation_->send(FrameType::kRequest, part);
  } catch (...) {
    conversation_.reset();
    throw;
  }
}

Message StreamingCall::finish() {
  if (!conversation_) fail("Worker call already ended.");
  std::unique_ptr<Conversation> conversation = std::move(conversation_);
  if (earlyReply_) return std::move(*std::exchange(earlyReply_, std::nullopt));
  if (std::optional<Message> reply = conversation->send(FrameType::kEnd, Request{}))
    return std::move(*reply);
  return conversation->receiveReply();
}

// ---------------------------------------------------------------------------------------------
// Child side

namespace {

void sendFrame(int fd, FrameType type, std::string_view header, std::span<const ByteView> buffers) {
  std::vector<std::size_t> sizes;
  for (ByteView buffer : buffers) sizes.push_back(buffer.size());
  const Bytes prefix = encodeFramePrefix(type, header, sizes);
  FrameWriter writer;
  writer.add(prefix);
  for (ByteView buffer : buffers) writer.add(buffer);
  writer.sendSome(fd, true);
}

void sendFrame(int fd, FrameType type, std::string_view header, const std::vector<Bytes>& buffers) {
  std::vector<ByteView> views(buffers.begin(), buffers.end());
  sendFrame(fd, type, header, std::span<const ByteView>(views));
}

// Reads one frame; nullopt when the parent went away or sent garbage.
std::optional<Message> receiveFrame(int fd, FrameType& type) {
  FrameReader reader(std::numeric_limits<std::size_t>::max());
  while (!reader.done()) {
    const std::span<std::uint8_t> target = reader.want();
    const ssize_t got = ::recv(fd, target.data(), target.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    if (!reader.advance(static_cast<std::size_t>(got))) return std::nullopt;
  }
  type = reader.type();
  return reader.take();
}

std::optional<Message> receiveRequest(int fd) {
  FrameType type = FrameType::kRequest;
  std::optional<Message> message = receiveFrame(fd, type);
  if (!message || type != FrameType::kRequest) return std::nullopt;
  return message;
}

// Thrown by RequestStream when the parent is gone. Deliberately not a std::exception: it must
// reach runIfWorker, which ends the worker without a reply.
struct ParentGone {};

}  // namespace

std::optional<Message> RequestStream::next() {
  if (ended_) return std::nullopt;
  FrameType type = FrameType::kRequest;
  std::optional<Message> message = receiveFrame(fd_, type);
  if (message && type == FrameType::kEnd) {
    ended_ = true;
    return std::nullopt;
  }
  if (!message || type != FrameType::kRequest) throw ParentGone{};
  return message;
}

void ReplyChannel::progress(double fraction, std::span<const ByteView> pieces) {
  char text[64];
  const auto written = std::to_chars(text, text + sizeof text, fraction);
  sendFrame(fd_, FrameType::kProgress,
            std::string_view(text, static_cast<std::size_t>(written.ptr - text)), pieces);
}

std::optional<int> runIfWorker(int argc, char** argv, std::span<const Kind> kinds) {
  if (argc < 2 || argv[1] == nullptr) return std::nullopt;
  const std::string_view argument = argv[1];
  if (!argument.starts_with(kWorkerArgumentPrefix)) return std::nullopt;
  const std::string_view name = argument.substr(kWorkerArgumentPrefix.size());

  const auto found =
      std::find_if(kinds.begin(), kinds.end(), [&](const Kind& kind) { return kind.name == name; });
  if (found == kinds.end()) {
    std::fprintf(stderr, "zezido: unknown worker kind \"%.*s\"\n", static_cast<int>(name.size()),
                 name.data());
    return 64;
  }

  const int fd = STDIN_FILENO;
  ReplyChannel channel(fd);
  try {
    Message reply;
    if (found->streamHandler) {
      RequestStream stream(fd);
      reply = found->streamHandler(stream, channel);
    } else {
      std::optional<Message> request = receiveRequest(fd);
      if (!request) return 65;  // the parent went away or sent garbage; nobody is listening
      reply = found->handler(std::move(*request), channel);
    }
    sendFrame(fd, FrameType::kReply, reply.header, reply.buffers);
  } catch (const ParentGone&) {
    return 65;
  } catch (const EngineError& error) {
    sendFrame(fd, FrameType::kError, error.message(), std::vector<Bytes>{});
  } catch (const std::exception& error) {
    sendFrame(fd, FrameType::kCrash, error.what(), std::vector<Bytes>{});
  } catch (...) {
    sendFrame(fd, FrameType::kCrash, {}, std::vector<Bytes>{});
  }
  ::shutdown(fd, SHUT_RDWR);
  return 0;
}

}  // namespace zezido::worker
