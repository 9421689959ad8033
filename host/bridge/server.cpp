/*
 * Serves the page, its commands, its media and one event stream over HTTP on the IPv4 loopback
 * address. The BridgeServer constructor binds the listener, derives the host name, origin and
 * Content-Security-Policy, and starts the I/O threads on one io_context. State accepts sockets on
 * its own strand and registers each Connection under a rising id. When the table is full, or
 * accept fails, it evicts the oldest connection that has not shown the session. Each Connection
 * checks Host, Origin and the session cookie or a one-time key, then routes the request; commands,
 * assets and image edits run on the WorkerPool and post their answer back to the connection's
 * strand. stop() closes the hub and every connection, waits for the I/O threads, then stops the
 * workers.
 */
#include "host/bridge/server.h"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/http/vector_body.hpp>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "engine/common/error.h"
#include "host/bridge/commands.h"
#include "host/bridge/event_hub.h"
#include "host/bridge/media_store.h"
#include "host/random.h"

namespace zezido::host {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// Only this loopback address is bound, so the listener accepts connections from this machine
// alone.
constexpr std::string_view kLoopbackAddress = "127.0.0.1";
// How often an idle event stream writes a comment line, so the connection keeps showing traffic.
constexpr auto kKeepAliveInterval = std::chrono::seconds(15);
// After a refusal whose body we did not read, we read and drop what the client still sends before
// closing: closing with unread bytes would reset the connection and could lose the answer on its
// way (a client sends a whole body before it reads the answer). We stop after a quiet spell of
// kLingerIdle, or at kLingerDeadline whatever the client still sends.
constexpr auto kLingerIdle = std::chrono::seconds(2);
constexpr auto kLingerDeadline = std::chrono::seconds(30);
// Size of the scratch buffer that drain() reads into and throws away. It is allocated only when
// the connection lingers.
constexpr std::size_t kDiscardBytes = 64 * 1024;
// The io_context is run by this many threads, and its concurrency hint uses the same value.
constexpr std::size_t kIoThreads = 2;

// Compares secrets in time that does not depend on where they differ.
bool sameSecret(std::string_view a, std::string_view b) {
  // Different lengths return at once, so timing can reveal only the length. Equal lengths OR every
  // byte difference into diff and test it once, after the whole loop.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

std::string_view view(beast::string_view text) { return {text.data(), text.size()}; }

std::string errorBody(std::string_view kind, std::string_view message) {
  nlohmann::json body;
  body["error"]["kind"] = kind;
  body["error"]["message"] = message;
  // error_handler_t::replace substitutes invalid UTF-8 instead of throwing, so an error built from
  // any message text still serializes.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Value of one hex digit in either case, or -1, which lets decodeUrl reject a malformed escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-escapes decoded; in a query '+' is a space.
std::string decodeUrl(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A '%' is decoded only when two hex digits follow it; otherwise it is copied as it stands.
    // For example "a%2Fb" becomes "a/b", while "50%" keeps its '%'.
    if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
        hexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Percent-encodes every byte but ASCII letters, digits and the characters in `keep`.
std::string percentEncoded(std::string_view text, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    // The cast to unsigned char keeps std::isalnum defined for bytes above 0x7F, which are then
    // escaped.
    if (std::isalnum(b) || keep.find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += '%';
      // High nibble first, then low: a space (0x20) becomes "%20" and byte 0xE9 becomes "%E9".
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    }
  }
  return out;
}

// Leaves alone the same characters as JavaScript's encodeURIComponent. A space becomes "%20" and
// '+' becomes "%2B", so parseTarget decodes the rebuilt query back to the same values.
std::string encodeQueryParam(std::string_view text) { return percentEncoded(text, "-_.!~*'()"); }

struct Target {
  std::string path;                                         // decoded
  std::vector<std::pair<std::string, std::string>> params;  // decoded, in order
  bool has(std::string_view name) const {
    return std::any_of(params.begin(), params.end(),
                       [&](const auto& p) { return p.first == name; });
  }
  // Returns the first parameter with that name. An absent name and an empty value both give an
  // empty string, which is why route() asks has() first.
  std::string value(std::string_view name) const {
    for (const auto& [key, value] : params) {
      if (key == name) return value;
    }
    return {};
  }
};

// Empty pairs are skipped, and a name with no '=' gets an empty value. For example, the query
// "a=1&&lab" gives {a,"1"} and {lab,""}.
Target parseTarget(std::string_view target) {
  Target out;
  const std::size_t question = target.find('?');
  // The target is split at '?' before anything is decoded, so an encoded "%3F" in the path cannot
  // start a query.
  out.path = decodeUrl(target.substr(0, question), false);
  if (question == std::string_view::npos) return out;
  std::string_view query = target.substr(question + 1);
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (!pair.empty()) {
      const std::size_t eq = pair.find('=');
      out.params.emplace_back(
          decodeUrl(pair.substr(0, eq), true),
          eq == std::string_view::npos ? std::string() : decodeUrl(pair.substr(eq + 1), true));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

struct ByteRange {
  std::size_t first = 0;
  std::size_t last = 0;  // inclusive
};

// Accepts only a non-empty run of decimal digits that fits size_t. A sign, spaces, trailing text
// or an overflowing value gives nullopt.
std::optional<std::size_t> parseSize(std::string_view text) {
  std::size_t value = 0;
  if (text.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

enum class RangeAnswer { kWhole = 1, kPartial = 2, kUnsatisfiable = 3 };

// One "bytes=" range against a resource of `size` bytes. Several ranges, or a header we do not
// understand, are answered with the whole resource (allowed: a server may ignore Range).
RangeAnswer resolveRange(std::string_view header, std::size_t size, ByteRange& range) {
  constexpr std::string_view kPrefix = "bytes=";
  // A header in any other unit, or one with several ranges, falls back to the whole resource.
  if (header.substr(0, kPrefix.size()) != kPrefix) return RangeAnswer::kWhole;
  std::string_view spec = header.substr(kPrefix.size());
  if (spec.find(',') != std::string_view::npos) return RangeAnswer::kWhole;
  const std::size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeAnswer::kWhole;
  const std::string_view firstText = spec.substr(0, dash);
  const std::string_view lastText = spec.substr(dash + 1);
  if (firstText.empty()) {  // suffix: the last N bytes
    auto suffix = parseSize(lastText);
    if (!suffix) return RangeAnswer::kWhole;
    // A zero-length suffix, or an empty resource, cannot be satisfied. Guarding size == 0 here
    // keeps size - 1 below from wrapping.
    if (*suffix == 0 || size == 0) return RangeAnswer::kUnsatisfiable;
    // The suffix is clamped to the resource. On 1000 bytes, "bytes=-500" gives 500..999 and
    // "bytes=-5000" gives 0..999.
    range.first = size - std::min(*suffix, size);
    range.last = size - 1;
    return RangeAnswer::kPartial;
  }
  auto first = parseSize(firstText);
  if (!first) return RangeAnswer::kWhole;
  // With no end given, the range runs to the last byte: on 1000 bytes, "bytes=100-" gives
  // 100..999.
  std::size_t last = size == 0 ? 0 : size - 1;
  if (!lastText.empty()) {
    auto parsed = parseSize(lastText);
    // An end before the start falls back to the whole resource. An end past the resource is
    // clamped: on 1000 bytes, "bytes=0-5000" gives 0..999.
    if (!parsed || *parsed < *first) return RangeAnswer::kWhole;
    last = std::min(*parsed, last);
  }
  // A start at or past the end, such as "bytes=1000-" on 1000 bytes, is unsatisfiable. Any
  // kPartial answer therefore keeps first <= last < size, and serveMedia's slice relies on this.
  if (*first >= size) return RangeAnswer::kUnsatisfiable;
  range.first = *first;
  range.last = last;
  return RangeAnswer::kPartial;
}

// RFC 5987 form of a download name for Content-Disposition.
std::string encodedFilename(std::string_view name) { return percentEncoded(name, ".-_~"); }

// The threads that run commands. Tasks still queued when it stops are dropped.
class WorkerPool {
 public:
  // All threads start at once, and each loops in work() until stop().
  explicit WorkerPool(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) threads_.emplace_back([this] { work(); });
  }
  ~WorkerPool() { stop(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void post(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      // Once stopping, posted tasks are dropped without running.
      if (stopping_) return;
      tasks_.push_back(std::move(task));
    }
    ready_.notify_one();
  }

  // A second call finds no tasks and no joinable threads, so the destructor's call after an
  // explicit stop() does nothing more.
  void stop() {
    // Queued tasks are moved out under the lock. They are destroyed at the end of this function,
    // after the threads have joined and outside mutex_.
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      dropped.swap(tasks_);
    }
    ready_.notify_all();
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        // A worker returns as soon as stopping_ is set, even if it was woken for a task.
        ready_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
        if (stopping_) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      // The task runs outside the lock, so other workers can take tasks meanwhile.
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// One response. Its body points into `text` or `shared`, which the answer owns, so buffers are
// written from where they live without a copy.
struct Answer {
  // buffer_body holds only a pointer and a size. answer(), text() and shared() point it at memory
  // this Answer owns. more stays false, so the body goes out as one buffer.
  http::response<http::buffer_body> message;
  std::string text;
  SharedBytes shared;
};

using AnswerPtr = std::shared_ptr<Answer>;

class Connection;

}  // namespace

// Scripts may compile WebAssembly but not eval, and connect-src also names the server's exact
// origin.
std::string contentSecurityPolicy(std::string_view origin) {
  std::string csp =
      "default-src 'self'; "
      "script-src 'self' 'wasm-unsafe-eval'; "
      "style-src 'self' 'unsafe-inline'; "
      "img-src 'self' blob: data:; "
      "media-src 'self' blob:; "
      "connect-src 'self' ipc: ";
  csp += origin;
  csp += "; worker-src 'self' blob:";
  return csp;
}

struct BridgeServer::State {
  // The options are raised to floors: fewer than 8 connections or fewer than 2 worker threads are
  // lifted to those values.
  State(CommandTable& c, EventHub& e, MediaStore& m, AssetResolver a, const BridgeOptions& options)
      : commands(c),
        events(e),
        media(m),
        assets(std::move(a)),
        maxConnections(std::max<std::size_t>(options.maxConnections, 8)),
        imageEdit(options.imageEdit),
        workers(std::max<std::size_t>(options.threads, 2)) {}

  CommandTable& commands;
  EventHub& events;
  MediaStore& media;
  AssetResolver assets;
  const std::size_t maxConnections;
  // May be empty; route() forwards to the image editing path only when it is set.
  const std::function<ForwardedAnswer(const ForwardedRequest&)> imageEdit;

  std::string hostName;    // "z<hex>.localhost" or "127.0.0.1"
  std::string hostHeader;  // "<host name>:<port>"
  std::string origin;      // "http://<host name>:<port>"
  std::string csp;

  std::mutex keyMutex;
  // The key in pageAddress(). It stays in unspentKeys until the first request that presents it.
  const std::string oneTimeKey = randomHex(32);
  // Keys not yet spent: the first navigation's, and one per further window the app opens itself.
  std::vector<std::string> unspentKeys{oneTimeKey};
  // The value of the session cookie that every later request must show.
  const std::string sessionSecret = randomHex(32);

  // Every open connection by age; `authenticated` once it has shown the session.
  struct Registered {
    std::weak_ptr<Connection> connection;
    bool authenticated = false;
  };
  std::mutex connectionsMutex;
  // Ordered by id, and ids rise with each admission, so begin() is the oldest connection;
  // evictOldestStranger() relies on this order.
  std::map<std::uint64_t, Registered> connections;
  std::uint64_t nextConnectionId = 0;
  // A weak pointer: the stream is kept alive by its own pending handlers, not by State.
  std::weak_ptr<Connection> eventStream;  // the session's one event stream

  WorkerPool workers;
  // Last: destroyed first, with every handler and connection it still holds.
  net::io_context io{static_cast<int>(kIoThreads)};
  // While set, io.run() keeps waiting even when no handler is pending. stop() resets it so the I/O
  // threads can finish.
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  // The acceptor, its retry timer and closeAll() share one strand.
  std::optional<net::strand<net::io_context::executor_type>> acceptStrand;
  std::optional<tcp::acceptor> acceptor;
  // Delays the next accept after an accept error.
  std::optional<net::steady_timer> acceptRetry;

  // True if any cookie of our name carries the secret: cookies of the same name planted for a
  // wider domain or path cannot hide ours.
  bool hasSession(const http::request_header<>& head) const {
    bool matched = false;
    for (const auto& field : head) {
      if (field.name() != http::field::cookie) continue;
      const std::string_view header = view(field.value());
      std::size_t start = 0;
      while (start < header.size()) {
        std::size_t end = header.find(';', start);
        if (end == std::string_view::npos) end = header.size();
        std::string_view pair = header.substr(start, end - start);
        while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
        const std::size_t eq = pair.find('=');
        if (eq != std::string_view::npos && pair.substr(0, eq) == kSessionCookieName) {
          // The result is OR-ed in and the loop does not return early, so a later pair can match
          // after earlier same-named pairs did not. With "x=1; <name>=wrong; <name>=<secret>", the
          // third pair matches.
          matched |= sameSecret(pair.substr(eq + 1), sessionSecret);
        }
        start = end + 1;
      }
    }
    return matched;
  }

  // True once for the run: the first request that presents the key spends it.
  bool spendKey(std::string_view presented) {
    // Erasing under the lock means two requests that present the same key cannot both spend it.
    std::lock_guard lock(keyMutex);
    for (auto key = unspentKeys.begin(); key != unspentKeys.end(); ++key) {
      if (sameSecret(presented, *key)) {
        unspentKeys.erase(key);
        return true;
      }
    }
    return false;
  }

  // Adds a key for a further page address. The random key is drawn before the lock is taken.
  std::string issueKey() {
    std::string key = randomHex(32);
    std::lock_guard lock(keyMutex);
    unspentKeys.push_back(key);
    return key;
  }

  // Base of every response: the security headers, no caching, and an empty body with
  // Content-Length 0. text() and shared() then fill in the body.
  AnswerPtr answer(http::status status, std::string_view mimeType) const {
    auto out = std::make_shared<Answer>();
    out->message.result(status);
    if (!mimeType.empty()) out->message.set(http::field::content_type, mimeType);
    out->message.set("Content-Security-Policy", csp);
    out->message.set("X-Content-Type-Options", "nosniff");
    out->message.set("Referrer-Policy", "no-referrer");
    out->message.set(http::field::cache_control, "no-store");
    out->message.body().data = nullptr;
    out->message.body().size = 0;
    out->message.body().more = false;
    out->message.content_length(0);
    return out;
  }

  AnswerPtr text(http::status status, std::string_view mimeType, std::string body) const {
    auto out = answer(status, mimeType);
    out->text = std::move(body);
    // The body points into out->text, inside the same Answer. It stays valid while the AnswerPtr
    // is held, and send() holds it until the write completes.
    out->message.body().data = out->text.data();
    out->message.body().size = out->text.size();
    out->message.content_length(out->text.size());
    return out;
  }

  AnswerPtr error(http::status status, std::string_view kind, std::string_view message) const {
    return text(status, "application/json", errorBody(kind, message));
  }

  AnswerPtr shared(http::status status, std::string_view mimeType, SharedBytes bytes,
                   std::size_t offset, std::size_t length) const {
    auto out = answer(status, mimeType);
    out->shared = std::move(bytes);
    out->message.body().data =
        length == 0 ? nullptr : const_cast<std::uint8_t*>(out->shared->data() + offset);
    out->message.body().size = length;
    out->message.content_length(length);
    return out;
  }

  // Checks the args, runs the command, and answers 200 with JSON, or with octet-stream for
  // kRawBytes. An EngineError becomes a 422 carrying its kind name and message; any other
  // std::exception becomes a 422 of kind "Error".
  AnswerPtr runCommand(const CommandSpec& spec, const std::string& name, nlohmann::json args,
                       SharedBytes body) const {
    try {
      CommandTable::checkArgs(spec, args);
      CommandResult result = spec.run(CommandCall{name, args, std::move(body)});
      if (spec.result == ResultKind::kRawBytes) {
        // A raw-bytes command that returns no buffer answers with an empty body.
        SharedBytes bytes = result.bytes ? std::move(result.bytes) : shareBytes({});
        const std::size_t size = bytes->size();
        return shared(http::status::ok, "application/octet-stream", std::move(bytes), 0, size);
      }
      return text(http::status::ok, "application/json",
                  result.json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    } catch (const EngineError& failure) {
      return error(http::status::unprocessable_entity, errorKindName(failure.kind()),
                   failure.message());
    } catch (const std::exception& failure) {
      return error(http::status::unprocessable_entity, "Error", failure.what());
    }
  }

  AnswerPtr serveAsset(const std::string& path) const {
    ServedAsset asset = assets(path);
    // A path the resolver has no bytes for answers 404.
    if (!asset.bytes) return error(http::status::not_found, "Error", "Not found");
    const std::size_t size = asset.bytes->size();
    return shared(http::status::ok, asset.mimeType, std::move(asset.bytes), 0, size);
  }

  AnswerPtr serveMedia(const std::string& id, std::string_view rangeHeader, bool hasRange) const {
    auto entry = media.find(id);
    if (!entry) return error(http::status::not_found, "Error", "Media not found");
    const std::size_t size = entry->bytes->size();
    ByteRange range;
    AnswerPtr out;
    // Without a Range header no range is parsed. On 1000 bytes, "bytes=200-" gives a 206 of 800
    // bytes with Content-Range "bytes 200-999/1000".
    switch (hasRange ? resolveRange(rangeHeader, size, range) : RangeAnswer::kWhole) {
      case RangeAnswer::kWhole:
        out = shared(http::status::ok, entry->mimeType, entry->bytes, 0, size);
        break;
      case RangeAnswer::kPartial:
        out = shared(http::status::partial_content, entry->mimeType, entry->bytes, range.first,
                     range.last - range.first + 1);
        out->message.set(http::field::content_range, "bytes " + std::to_string(range.first) + "-" +
                                                         std::to_string(range.last) + "/" +
                                                         std::to_string(size));
        break;
      case RangeAnswer::kUnsatisfiable:
        out = error(http::status::range_not_satisfiable, "Error", "Range not satisfiable");
        // The 416 answer still states the full length, so the client can ask again.
        out->message.set(http::field::content_range, "bytes */" + std::to_string(size));
        break;
    }
    // Set on 200, 206 and 416 alike. A missing id has already answered 404 above.
    out->message.set(http::field::accept_ranges, "bytes");
    if (!entry->downloadName.empty()) {
      // "inline" keeps the media in the page. filename* carries the name percent-encoded as UTF-8,
      // so "a b.mp4" is sent as "a%20b.mp4".
      out->message.set(http::field::content_disposition,
                       "inline; filename*=UTF-8''" + encodedFilename(entry->downloadName));
    }
    return out;
  }

  void accept();
  void admit(tcp::socket socket);
  void markAuthenticated(std::uint64_t id);
  void forget(std::uint64_t id);
  bool evictOldestStranger();
  void replaceEventStream(const std::shared_ptr<Connection>& stream);
  void closeAll();
};

namespace {

// One accepted connection. Everything it does runs on its own strand; commands and assets run on
// the worker pool and post their answer back.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(BridgeServer::State& state, tcp::socket socket, std::uint64_t id)
      : state_(state), stream_(std::move(socket)), id_(id) {}

  // Removes its entry from State. An id already erased by eviction is simply not found.
  ~Connection() { state_.forget(id_); }

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void start() { readHead(); }

  // From any thread: ends this event stream cleanly (the closing chunk after what is being
  // written), because a newer stream of the session replaced it.
  void supersede() {
    // Runs on the connection's strand, and the captured shared pointer keeps the object alive
    // until then.
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      if (self->closed_) return;
      if (self->subscription_) {
        // Clearing the ready callback stops the hub from scheduling more pumps for this stream.
        self->subscription_->onReady(nullptr);
        self->subscription_.reset();
      }
      self->outbox_.clear();
      // If a write is under way, pumpEvents returns at once, and that write's handler then reaches
      // the closing chunk.
      self->pumpEvents();  // nothing left to send: the closing chunk, then the end
    });
  }

  // From any thread.
  void close() {
    // closeNow runs on the connection's strand, not on the caller's thread.
    net::post(stream_.get_executor(), [self = shared_from_this()] { self->closeNow(); });
  }

 private:
  void readHead() {
    if (closed_) return;
    // A fresh parser for each request on a kept-alive connection. buffer_ keeps any bytes already
    // read past the previous message.
    head_.emplace();
    head_->header_limit(static_cast<std::uint32_t>(kMaxHeadBytes));
    head_->body_limit(boost::none);  // each command checks its own limit once the head is known
    // A stranger has kHeadDeadline for its whole head; the page's own keep-alive connection may
    // also idle between requests.
    if (authenticated_) {
      stream_.expires_after(kIdleDeadline);
    } else {
      stream_.expires_after(kHeadDeadline);
    }
    // Any error, including the deadline expiring, closes the connection. Otherwise the head is
    // routed.
    http::async_read_header(stream_, buffer_, *head_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return self->closeNow();
                              self->route();
                            });
  }

  void route() {
    const http::request_header<>& head = head_->get();
    version_ = head.version();
    // A chunked body or a positive Content-Length means bytes follow the head. Unless they are
    // read, they would be parsed as the next head, so such answers do not keep the connection
    // alive.
    const bool hasBody = head_->chunked() || head_->content_length().value_or(0) > 0;
    keepAlive_ = head_->keep_alive();

    // A page of another site reaching us through a name that resolves to 127.0.0.1 (DNS
    // rebinding) still sends its own Host: refuse anything but our exact address.
    if (view(head[http::field::host]) != state_.hostHeader) {
      return refuse("Request refused: unknown host");
    }
    const bool isGet = head.method() == http::verb::get;
    const bool isPost = head.method() == http::verb::post;
    // Only POST is held to the exact Origin here. GET requests are still checked for the session
    // cookie below.
    if (isPost && view(head[http::field::origin]) != state_.origin) {
      return refuse("Request refused: cross-origin request");
    }
    const Target target = parseTarget(view(head.target()));
    // Entry through "/?key=…". A fresh key sets the session cookie. A spent or unknown key still
    // passes when the request already carries the cookie, as when the keyed address is reloaded.
    // Either way, the answer is a 303 to the same address without the key.
    if (isGet && target.path == "/" && target.has("key")) {
      const bool fresh = state_.spendKey(target.value("key"));
      if (!fresh && !state_.hasSession(head)) return refuse("Request refused: no session");
      // Keep the rest of the query (such as "lab"), drop the key from the address.
      std::string rest;
      for (const auto& [name, value] : target.params) {
        if (name == "key") continue;
        // The other parameters are rebuilt in order. "/?key=K&lab" redirects to "/?lab", and
        // "x=a+b" returns as "x=a%20b".
        rest += rest.empty() ? "?" : "&";
        rest += encodeQueryParam(name);
        // An empty value is dropped together with its '=', so "lab=" and "lab" both come back as
        // "lab".
        if (!value.empty()) rest += "=" + encodeQueryParam(value);
      }
      auto out = state_.answer(http::status::see_other, {});
      out->message.set(http::field::location, "/" + rest);
      if (fresh) {
        // HttpOnly hides the cookie from scripts, and SameSite=Strict keeps other sites' requests
        // from sending it. With no Domain attribute, it stays bound to hostName.
        out->message.set(http::field::set_cookie, std::string(kSessionCookieName) + "=" +
                                                      state_.sessionSecret +
                                                      "; HttpOnly; SameSite=Strict; Path=/");
        // Only the request that spent a fresh key is marked here. One that passed by its cookie
        // alone is marked on its next request.
        markAuthenticated();
      }
      // Kept alive only when no body follows, because this path never reads one.
      return send(std::move(out), keepAlive_ && !hasBody);
    }
    // Every other path needs the session cookie.
    if (!state_.hasSession(head)) return refuse("Request refused: no session");
    markAuthenticated();

    constexpr std::string_view kIpc = "/ipc/";
    constexpr std::string_view kMedia = "/media/";
    // "/ipc/<name>" takes POST only and needs a non-empty name.
    if (isPost && target.path.size() > kIpc.size() && target.path.starts_with(kIpc)) {
      return command(target.path.substr(kIpc.size()), target);
    }
    // Both GET and POST reach the image editing service, but only when a handler was given.
    if ((isGet || isPost) && target.path == kImageEditPath && state_.imageEdit) {
      return forwardImageEdit(isPost, hasBody);
    }
    if (!isGet) {
      // Any other method, including a POST to an unknown path, gets a 404. The connection then
      // closes, because the body was not read.
      return send(state_.error(http::status::not_found, "Error", "Not found"), false);
    }
    if (hasBody) keepAlive_ = false;  // the body of a GET is never read
    if (target.path == "/events") return openEventStream();
    const std::string_view mediaId =
        std::string_view(target.path).substr(std::min(target.path.size(), kMedia.size()));
    // The id must be non-empty lowercase hex. Any other "/media/…" path falls through to the asset
    // resolver.
    if (target.path.starts_with(kMedia) && !mediaId.empty() &&
        mediaId.find_first_not_of("0123456789abcdef") == std::string_view::npos) {
      auto range = head.find(http::field::range);
      return send(state_.serveMedia(std::string(mediaId),
                                    range == head.end() ? std::string_view() : view(range->value()),
                                    range != head.end()),
                  keepAlive_);
    }
    // Decompressing an asset takes a moment: off the I/O threads.
    const std::string path = target.path == "/" ? std::string("/index.html") : target.path;
    // No deadline while the worker runs; send() sets the next one.
    stream_.expires_never();
    // The answer is posted back to the connection's strand, because send() and stream_ are used
    // only there.
    state_.workers.post([self = shared_from_this(), path] {
      auto out = self->state_.serveAsset(path);
      net::post(self->stream_.get_executor(), [self, out = std::move(out)]() mutable {
        self->send(std::move(out), self->keepAlive_);
      });
    });
  }

  void command(const std::string& name, const Target& target) {
    // A name missing from the table is refused with 403.
    auto spec = state_.commands.find(name);
    if (!spec) return refuse("Command `" + name + "` is not allowed");
    const std::size_t limit = spec->maxBodyBytes;
    const std::string tooLarge = spec->bodyTooLarge.empty() ? "invalid args for command `" + name +
                                                                  "`: the body is larger than " +
                                                                  std::to_string(limit) + " bytes"
                                                            : spec->bodyTooLarge;
    // A declared length over the limit is refused before a byte of the body is read.
    if (head_->content_length() && *head_->content_length() > limit) {
      // The connection closes after this answer, because the body is left unread.
      return send(state_.error(http::status::unprocessable_entity, "Error", tooLarge), false);
    }
    nlohmann::json args = nlohmann::json::object();
    // For raw-byte commands, the query parameters become string args, since the body carries the
    // bytes. JSON commands start with an empty object, which dispatch() replaces with the parsed
    // body when there is one.
    if (spec->body == BodyKind::kRawBytes) {
      for (const auto& [key, value] : target.params) args[key] = value;
    }
    auto call = std::make_shared<PendingCall>(PendingCall{std::move(*spec), name, std::move(args)});
    // A request with no body is already complete, so the command runs with empty bytes.
    if (head_->is_done()) return dispatch(std::move(call), {});

    // The body parser takes over the head parser's state, so reading resumes right after the head.
    body_.emplace(std::move(*head_));
    body_->body_limit(limit);  // counts down as chunks arrive: a chunked body is cut off too
    stream_.expires_never();
    http::async_read(
        stream_, buffer_, *body_,
        [self = shared_from_this(), call, tooLarge](beast::error_code ec, std::size_t) {
          // A body that runs over the limit while reading answers 422 and closes the connection.
          if (ec == http::error::body_limit) {
            return self->send(
                self->state_.error(http::status::unprocessable_entity, "Error", tooLarge), false);
          }
          if (ec) return self->closeNow();
          Bytes bytes = std::move(self->body_->get().body());
          self->body_.reset();
          self->dispatch(call, std::move(bytes));
        });
  }

  // The page's request to the image editing service, handed on as it came (a GET without its
  // body); the service's answer goes back with its status, type, body and X-Zezido-* headers.
  void forwardImageEdit(bool isPost, bool hasBody) {
    ForwardedRequest request;
    request.method = isPost ? "POST" : "GET";
    // A GET, or a POST with no body, goes to the service with no body at all.
    if (!isPost || !hasBody) {
      if (hasBody) keepAlive_ = false;  // the body of a GET is never read
      return runImageEdit(std::move(request));
    }
    request.contentType = std::string(view(head_->get()[http::field::content_type]));
    const std::string tooLarge = "The upload is larger than " +
                                 std::to_string(kMaxImageEditBodyBytes) + " bytes.";
    if (head_->content_length() && *head_->content_length() > kMaxImageEditBodyBytes) {
      // The error body here is {"error": "<text>"}, unlike the {"error": {kind, message}} shape
      // used elsewhere in this file.
      return send(state_.text(http::status::payload_too_large, "application/json",
                              nlohmann::json{{"error", tooLarge}}.dump()),
                  false);
    }
    body_.emplace(std::move(*head_));
    // The limit also counts a chunked body as it arrives.
    body_->body_limit(kMaxImageEditBodyBytes);
    stream_.expires_never();
    http::async_read(stream_, buffer_, *body_,
                     [self = shared_from_this(), request = std::move(request), tooLarge](
                         beast::error_code ec, std::size_t) mutable {
                       if (ec == http::error::body_limit) {
                         return self->send(
                             self->state_.text(http::status::payload_too_large, "application/json",
                                               nlohmann::json{{"error", tooLarge}}.dump()),
                             false);
                       }
                       if (ec) return self->closeNow();
                       request.body = std::move(self->body_->get().body());
                       self->body_.reset();
                       self->runImageEdit(std::move(request));
                     });
  }

  void runImageEdit(ForwardedRequest request) {
    stream_.expires_never();
    state_.workers.post([self = shared_from_this(), request = std::move(request)] {
      // Runs on a worker thread. The service's status number is used as the HTTP status as it
      // stands.
      ForwardedAnswer answer = self->state_.imageEdit(request);
      auto bytes = shareBytes(std::move(answer.body));
      const std::size_t size = bytes->size();
      auto out = self->state_.shared(static_cast<http::status>(answer.status), answer.contentType,
                                     std::move(bytes), 0, size);
      // Each header in the answer is set after the base headers, so a header of the same name
      // replaces the base one.
      for (const auto& [name, value] : answer.headers) out->message.set(name, value);
      net::post(self->stream_.get_executor(), [self, out = std::move(out)]() mutable {
        self->send(std::move(out), self->keepAlive_);
      });
    });
  }

  struct PendingCall {
    CommandSpec spec;
    std::string name;
    nlohmann::json args;
  };

  void dispatch(std::shared_ptr<PendingCall> call, Bytes body) {
    stream_.expires_never();
    state_.workers.post([self = shared_from_this(), call = std::move(call),
                         body = std::make_shared<Bytes>(std::move(body))]() mutable {
      AnswerPtr out;
      SharedBytes raw;
      if (call->spec.body == BodyKind::kJsonArgs) {
        if (!body->empty()) {
          // With exceptions off, bad JSON gives a discarded value instead of throwing, and that
          // value is checked just below. An empty body keeps the empty args object.
          call->args = nlohmann::json::parse(body->begin(), body->end(), nullptr, false);
        }
        if (call->args.is_discarded()) {
          out = self->state_.error(
              http::status::unprocessable_entity, "Error",
              "invalid args for command `" + call->name + "`: the body is not JSON");
        }
      } else {
        // Raw-byte commands receive the body as a shared buffer.
        raw = shareBytes(std::move(*body));
      }
      // Frees the request bytes before the command runs. Raw bytes have already been moved out.
      body.reset();
      if (!out) out = self->state_.runCommand(call->spec, call->name, std::move(call->args), raw);
      net::post(self->stream_.get_executor(), [self, out = std::move(out)]() mutable {
        self->send(std::move(out), self->keepAlive_);
      });
    });
  }

  void openEventStream() {
    stream_.expires_never();
    keepAlive_ = false;
    // Registering asks the session's previous stream, if any, to end.
    state_.replaceEventStream(shared_from_this());
    subscription_ = state_.events.subscribe();
    // The callback holds only a weak pointer, so the hub cannot keep a closed connection alive. It
    // posts to the strand because the hub may call it from any thread.
    subscription_->onReady([weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        net::post(self->stream_.get_executor(), [self] { self->pumpEvents(); });
      }
    });
    auto out = state_.answer(http::status::ok, "text/event-stream");
    // The head reuses answer()'s headers, so the security headers come along. Content-Length is
    // removed and chunked is set, because the body has no end known in advance.
    streamHead_.emplace(std::move(out->message.base()));
    streamHead_->erase(http::field::content_length);
    streamHead_->version(version_);
    streamHead_->keep_alive(false);
    streamHead_->chunked(true);
    streamSerializer_.emplace(*streamHead_);
    // Set until the head is written, so pumpEvents cannot start a chunk before it.
    writing_ = true;
    http::async_write_header(stream_, *streamSerializer_,
                             [self = shared_from_this()](beast::error_code ec, std::size_t) {
                               self->writing_ = false;
                               if (ec) return self->closeNow();
                               // The first chunk is a comment line, which SSE clients ignore.
                               self->outbox_.push_back(": connected\n\n");
                               self->armKeepAlive();
                               self->pumpEvents();
                             });
  }

  void armKeepAlive() {
    if (closed_) return;
    keepAliveTimer_.expires_after(kKeepAliveInterval);
    // closeNow cancels the timer, and the error it then passes stops the re-arming.
    keepAliveTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->closed_) return;
      self->outbox_.push_back(": keep-alive\n\n");
      self->pumpEvents();
      self->armKeepAlive();
    });
  }

  void pumpEvents() {
    // One write at a time: while writing_ is set, the write's handler calls pumpEvents again.
    if (closed_ || writing_ || !streamSerializer_) return;
    if (outbox_.empty() && subscription_) {
      std::string data;
      // A zero wait makes this a poll. On kIdle nothing is written, and the hub's ready callback
      // pumps again when an event arrives.
      switch (subscription_->next(std::chrono::milliseconds(0), data)) {
        case EventHub::Subscription::Next::kEvent:
          outbox_.push_back("data: " + data + "\n\n");
          break;
        case EventHub::Subscription::Next::kIdle:
          return;
        // With the subscription gone and the outbox empty, the code below sends the closing chunk.
        case EventHub::Subscription::Next::kClosed:
          subscription_.reset();
          break;
      }
    }
    writing_ = true;
    if (outbox_.empty()) {  // the hub closed, or a newer stream replaced this one
      net::async_write(stream_, http::make_chunk_last(),
                       [self = shared_from_this()](beast::error_code, std::size_t) {
                         self->writing_ = false;
                         self->closeNow();
                       });
      return;
    }
    // The chunk's buffer points into current_, so the string must live in the connection until the
    // write completes.
    current_ = std::move(outbox_.front());
    outbox_.pop_front();
    net::async_write(stream_, http::make_chunk(net::buffer(current_)),
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       self->writing_ = false;
                       if (ec) return self->closeNow();
                       self->pumpEvents();
                     });
  }

  // 403 with the message; the connection closes without reading the request's body.
  void refuse(std::string_view message) {
    send(state_.error(http::status::forbidden, "Error", message), false);
  }

  void send(AnswerPtr out, bool keepAlive) {
    if (closed_) return;
    // The answer uses the HTTP version of the request.
    out->message.version(version_);
    out->message.keep_alive(keepAlive);
    if (authenticated_) {
      stream_.expires_never();  // a video element may pause reading a long answer
    } else {
      // A connection without the session gets the head deadline for writing its answer too.
      stream_.expires_after(kHeadDeadline);
    }
    http::async_write(
        stream_, out->message,
        [self = shared_from_this(), out, keepAlive](beast::error_code ec, std::size_t) {
          if (ec) return self->closeNow();
          if (keepAlive) return self->readHead();
          self->linger();
        });
  }

  void linger() {
    beast::error_code ignored;
    // Shutting only the send side tells the client the answer is complete, while reads go on so
    // its remaining bytes can be drained.
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    lingerUntil_ = std::chrono::steady_clock::now() + kLingerDeadline;
    discard_ = std::make_unique<char[]>(kDiscardBytes);
    drain();
  }

  void drain() {
    if (closed_) return;
    const auto now = std::chrono::steady_clock::now();
    if (now >= lingerUntil_) return closeNow();
    // Each read waits at most kLingerIdle and never past lingerUntil_: with one second left, the
    // expiry is one second.
    stream_.expires_after(std::min<std::chrono::steady_clock::duration>(kLingerIdle,
                                                                        lingerUntil_ - now));
    stream_.async_read_some(net::buffer(discard_.get(), kDiscardBytes),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              // End of stream, a timeout or any error closes the connection.
                              if (ec) return self->closeNow();
                              self->drain();
                            });
  }

  void markAuthenticated() {
    // Runs once per connection, so State records it only once, and eviction then skips this
    // connection.
    if (authenticated_) return;
    authenticated_ = true;
    state_.markAuthenticated(id_);
  }

 public:
  // Runs once, guarded by closed_. It detaches the hub callback and the timer, then closes the
  // socket, which fails pending operations so their handlers drop their references.
  void closeNow() {
    if (closed_) return;
    closed_ = true;
    if (subscription_) {
      subscription_->onReady(nullptr);
      subscription_.reset();
    }
    keepAliveTimer_.cancel();
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

 private:
  BridgeServer::State& state_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  const std::uint64_t id_;
  std::optional<http::request_parser<http::empty_body>> head_;
  std::optional<http::request_parser<http::vector_body<std::uint8_t>>> body_;
  // Beast's encoding of HTTP/1.1, used until the first head is read.
  unsigned version_ = 11;
  bool keepAlive_ = false;
  bool authenticated_ = false;
  bool closed_ = false;
  std::unique_ptr<char[]> discard_;  // allocated when lingering
  std::chrono::steady_clock::time_point lingerUntil_;

  // Event stream.
  std::shared_ptr<EventHub::Subscription> subscription_;
  std::optional<http::response<http::empty_body>> streamHead_;
  std::optional<http::response_serializer<http::empty_body>> streamSerializer_;
  // Built on the stream's executor, so its handler runs on the connection's strand.
  net::steady_timer keepAliveTimer_{stream_.get_executor()};
  std::deque<std::string> outbox_;
  std::string current_;
  bool writing_ = false;
};

}  // namespace

void BridgeServer::State::accept() {
  // Each accepted socket gets a new strand of its own from make_strand(io).
  acceptor->async_accept(net::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
    // Runs on the acceptor's strand.
    if (!acceptor->is_open()) return;
    if (ec) {
      // Out of descriptors: make room and try again shortly instead of spinning.
      evictOldestStranger();
      // Waits 20 ms before trying again.
      acceptRetry->expires_after(std::chrono::milliseconds(20));
      acceptRetry->async_wait([this](beast::error_code waitError) {
        if (!waitError && acceptor->is_open()) accept();
      });
      return;
    }
    admit(std::move(socket));
    accept();
  });
}

void BridgeServer::State::admit(tcp::socket socket) {
  {
    std::unique_lock lock(connectionsMutex);
    // When the table is full, room is made by evicting the oldest connection that has not shown
    // the session.
    if (connections.size() >= maxConnections) {
      lock.unlock();
      if (!evictOldestStranger()) return;  // every slot is the page's own: turn the newcomer away
    }
  }
  beast::error_code ignored;
  // Disables Nagle's delay, so small answers and event chunks go out at once.
  socket.set_option(tcp::no_delay(true), ignored);
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard lock(connectionsMutex);
    // Ids only rise, so map order is admission order.
    const std::uint64_t id = nextConnectionId++;
    connection = std::make_shared<Connection>(*this, std::move(socket), id);
    // Registered as not authenticated. The weak pointer leaves ownership with the connection's
    // handlers.
    connections[id] = Registered{connection, false};
  }
  // Started only after registration, so the destructor's forget() finds its entry.
  connection->start();
}

// Closes the connection that has waited longest without showing the session; false if there is
// none. It stops counting at once.
bool BridgeServer::State::evictOldestStranger() {
  std::shared_ptr<Connection> victim;
  {
    std::lock_guard lock(connectionsMutex);
    for (auto it = connections.begin(); it != connections.end(); ++it) {
      // The first unauthenticated entry in id order is the oldest one.
      if (it->second.authenticated) continue;
      victim = it->second.connection.lock();
      connections.erase(it);
      break;
    }
  }
  if (!victim) return false;
  victim->close();
  return true;
}

void BridgeServer::State::markAuthenticated(std::uint64_t id) {
  std::lock_guard lock(connectionsMutex);
  // The id may already have been erased by eviction.
  if (auto it = connections.find(id); it != connections.end()) it->second.authenticated = true;
}

void BridgeServer::State::forget(std::uint64_t id) {
  std::lock_guard lock(connectionsMutex);
  connections.erase(id);
}

void BridgeServer::State::replaceEventStream(const std::shared_ptr<Connection>& stream) {
  std::shared_ptr<Connection> previous;
  {
    std::lock_guard lock(connectionsMutex);
    previous = eventStream.lock();
    eventStream = stream;
  }
  // The same stream registered twice is not superseded. supersede() runs outside the lock.
  if (previous && previous != stream) previous->supersede();
}

void BridgeServer::State::closeAll() {
  beast::error_code ignored;
  // Closing the acceptor fails the pending accept, whose handler checks is_open() and stops.
  acceptor->close(ignored);
  acceptRetry->cancel();
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(connectionsMutex);
    for (auto& [id, entry] : connections) {
      // Strong references are collected under the lock and closed outside it. A Connection
      // destroyed here would call forget(), which takes the same mutex.
      if (auto connection = entry.connection.lock()) open.push_back(std::move(connection));
    }
  }
  for (auto& connection : open) connection->close();
}

BridgeServer::BridgeServer(BridgeOptions options, CommandTable& commands, EventHub& events,
                           MediaStore& media, AssetResolver assets)
    : state_(std::make_unique<State>(commands, events, media, std::move(assets), options)) {
  State& state = *state_;
  const std::string address(kLoopbackAddress);
  state.acceptStrand.emplace(net::make_strand(state.io));
  try {
    tcp::acceptor acceptor(*state.acceptStrand);
    // Port 0 lets the system choose a port, which is read back below.
    const tcp::endpoint endpoint(net::ip::make_address_v4(address),
                                 static_cast<unsigned short>(options.port));
    acceptor.open(endpoint.protocol());
    // SO_REUSEADDR only (not SO_REUSEPORT, which would let a second process listen on our port
    // and receive part of our connections): a port in use must fail to bind.
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(net::socket_base::max_listen_connections);
    port_ = acceptor.local_endpoint().port();
    state.acceptor.emplace(std::move(acceptor));
  } catch (const boost::system::system_error&) {
    // A bind or listen error is passed to fail() with the port asked for, or "a free port" when it
    // was 0.
    fail("could not listen on " + address + ":" +
         (options.port == 0 ? std::string("a free port") : std::to_string(options.port)));
  }
  // A private host name is a random subdomain of localhost; otherwise it is the bare address.
  // route() requires the Host header to equal this name plus the port exactly.
  state.hostName = options.privateHostName ? "z" + randomHex(16) + ".localhost" : address;
  state.hostHeader = state.hostName + ":" + std::to_string(port_);
  state.origin = "http://" + state.hostHeader;
  state.csp = contentSecurityPolicy(state.origin);
  state.acceptRetry.emplace(*state.acceptStrand);
  // The work guard is set before the threads start, so run() does not return while idle.
  state.work.emplace(state.io.get_executor());
  // The first accept runs on the acceptor's strand.
  net::post(*state.acceptStrand, [&state] { state.accept(); });
  for (std::size_t i = 0; i < kIoThreads; ++i) {
    ioThreads_.emplace_back([&state] { state.io.run(); });
  }
}

BridgeServer::~BridgeServer() { stop(); }

std::string BridgeServer::hostName() const { return state_->hostName; }

std::string BridgeServer::origin() const { return state_->origin; }

std::string BridgeServer::pageAddress() const {
  // The first key, good for one request.
  return state_->origin + "/?key=" + state_->oneTimeKey;
}

// Each call issues a new key. "/?lab" gets "&key=<k>" appended, and "/" gets "?key=<k>".
std::string BridgeServer::freshPageAddress(std::string_view pathAndQuery) {
  const std::string key = state_->issueKey();
  std::string address = state_->origin + std::string(pathAndQuery);
  address += pathAndQuery.find('?') == std::string_view::npos ? "?key=" : "&key=";
  return address + key;
}

void BridgeServer::stop() {
  // Runs once; the destructor's call after an explicit stop() does nothing.
  if (stopped_) return;
  stopped_ = true;
  State& state = *state_;
  // Closing the hub lets subscriptions report closed.
  state.events.close();
  // closeAll() runs on the accept strand, where the acceptor and its retry timer are used.
  net::post(*state.acceptStrand, [&state] { state.closeAll(); });
  // The I/O threads return once every connection has closed; a command still running keeps only
  // its worker, whose answer then goes nowhere.
  state.work.reset();
  for (auto& thread : ioThreads_) thread.join();
  // Workers stop only after the I/O threads have joined. Commands still queued are dropped without
  // running.
  state.workers.stop();
}

}  // namespace zezido::host
