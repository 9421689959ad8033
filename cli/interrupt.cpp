/*
 * Turns SIGINT and SIGTERM into a cancel. The handler writes one byte to a non-blocking pipe, and
 * a watcher thread polls that pipe and cancels the source. The destructor restores the old
 * handlers and unhooks the pipe. It then writes a stop byte that ends the thread before the pipe
 * is closed.
 */
#include "cli/interrupt.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace zezido::cli {
namespace {

constexpr char kSignalByte = 's';
constexpr char kStopByte = 'q';

// The pipe the handler writes to; -1 while no watch is installed.
std::atomic<int> gSignalPipe{-1};

// Keeps errno as the interrupted code left it. The write's result is dropped, because a full pipe
// already holds a byte that will wake the watcher.
extern "C" void onStopSignal(int) {
  const int savedErrno = errno;
  const int fd = gSignalPipe.load();
  if (fd >= 0) {
    [[maybe_unused]] const ssize_t ignored = ::write(fd, &kSignalByte, 1);
  }
  errno = savedErrno;
}

}  // namespace

InterruptWatch::InterruptWatch(CancelSource& source) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("cannot create a pipe");
  readFd_ = fds[0];
  writeFd_ = fds[1];
  // Published before the handlers are installed, so a signal that arrives at once already finds
  // the pipe.
  gSignalPipe.store(writeFd_);
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, &previousInt_);
  ::sigaction(SIGTERM, &action, &previousTerm_);
  watcher_ = std::thread([this, &source] { watch(source); });
}

InterruptWatch::~InterruptWatch() {
  ::sigaction(SIGINT, &previousInt_, nullptr);
  ::sigaction(SIGTERM, &previousTerm_, nullptr);
  gSignalPipe.store(-1);
  // A full pipe cannot happen: the watcher drains it, and only two byte values are ever written.
  while (::write(writeFd_, &kStopByte, 1) < 0 && errno == EINTR) {
  }
  watcher_.join();
  ::close(readFd_);
  ::close(writeFd_);
}

void InterruptWatch::watch(CancelSource& source) {
  for (;;) {
    pollfd entry{.fd = readFd_, .events = POLLIN, .revents = 0};
    if (::poll(&entry, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    char byte = 0;
    while (::read(readFd_, &byte, 1) == 1) {
      if (byte == kStopByte) return;
      // The exchange lets only the first signal call cancel; later signal bytes are drained and
      // ignored.
      if (!interrupted_.exchange(true)) source.cancel();
    }
  }
}

}  // namespace zezido::cli
