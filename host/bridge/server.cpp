#include "host/bridge/server.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <mutex>

#include <nlohmann/json.hpp>

#include "engine/common/error.h"
#include "host/bridge/commands.h"
#include "host/bridge/event_hub.h"
#include "host/bridge/media_store.h"
#include "host/random.h"

namespace zezido::host {
namespace {

constexpr std::string_view kLoopbackAddress = "127.0.0.1";
constexpr auto kKeepAliveInterval = std::chrono::seconds(15);
// Large enough for any command body (the export broker's JSON byte lists included); a request is
// only read after its session, Host and Origin checks passed.
constexpr std::size_t kMaxRequestBodyBytes = 1024ull * 1024 * 1024;

// Compares secrets in time that does not depend on where they differ.
bool sameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

std::string errorBody(std::string_view kind, std::string_view message) {
  nlohmann::json body;
  body["error"]["kind"] = kind;
  body["error"]["message"] = message;
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void answerError(httplib::Response& res, int status, std::string_view kind, std::string_view message) {
  res.status = status;
  res.set_content(errorBody(kind, message), "application/json");
}

// Refusals close the connection: the request's body, if any, was never read.
void refuse(httplib::Response& res, std::string_view message) {
  answerError(res, 403, "Error", message);
  res.set_header("Connection", "close");
}

// Streams a shared buffer (or a slice of it) without copying it into the response.
void setSharedContent(httplib::Response& res, SharedBytes bytes, std::size_t offset,
                      std::size_t length, const std::string& mimeType) {
  if (length == 0) {  // the library streams providers only for a non-zero length
    res.set_content(std::string(), mimeType);
    return;
  }
  res.set_content_provider(
      length, mimeType,
      [bytes = std::move(bytes), offset](std::size_t from, std::size_t count, httplib::DataSink& sink) {
        return sink.write(reinterpret_cast<const char*>(bytes->data()) + offset + from, count);
      });
}

// Value of the named cookie in any Cookie header, or empty.
std::string cookieValue(const httplib::Request& req, std::string_view name) {
  const std::size_t count = req.get_header_value_count("Cookie");
  for (std::size_t n = 0; n < count; ++n) {
    const std::string header = req.get_header_value("Cookie", n);
    std::size_t start = 0;
    while (start < header.size()) {
      std::size_t end = header.find(';', start);
      if (end == std::string::npos) end = header.size();
      std::string_view pair(header.data() + start, end - start);
      while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
      const std::size_t eq = pair.find('=');
      if (eq != std::string_view::npos && pair.substr(0, eq) == name) {
        return std::string(pair.substr(eq + 1));
      }
      start = end + 1;
    }
  }
  return {};
}

struct ByteRange {
  std::size_t first = 0;
  std::size_t last = 0;  // inclusive
};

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
    if (*suffix == 0 || size == 0) return RangeAnswer::kUnsatisfiable;
    range.first = size - std::min(*suffix, size);
    range.last = size - 1;
    return RangeAnswer::kPartial;
  }
  auto first = parseSize(firstText);
  if (!first) return RangeAnswer::kWhole;
  std::size_t last = size == 0 ? 0 : size - 1;
  if (!lastText.empty()) {
    auto parsed = parseSize(lastText);
    if (!parsed || *parsed < *first) return RangeAnswer::kWhole;
    last = std::min(*parsed, last);
  }
  if (*first >= size) return RangeAnswer::kUnsatisfiable;
  range.first = *first;
  range.last = last;
  return RangeAnswer::kPartial;
}

// RFC 5987 form of a download name for Content-Disposition.
std::string encodedFilename(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if (std::isalnum(b) || c == '.' || c == '-' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    }
  }
  return out;
}

}  // namespace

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
  State(CommandTable& c, EventHub& e, MediaStore& m, AssetResolver a)
      : commands(c), events(e), media(m), assets(std::move(a)) {}

  CommandTable& commands;
  EventHub& events;
  MediaStore& media;
  AssetResolver assets;

  std::string hostHeader;  // "127.0.0.1:<port>"
  std::string origin;      // "http://127.0.0.1:<port>"
  std::string csp;

  std::mutex keyMutex;
  const std::string oneTimeKey = randomHex(32);
  bool keySpent = false;
  const std::string sessionSecret = randomHex(32);

  bool hasSession(const httplib::Request& req) const {
    return sameSecret(cookieValue(req, kSessionCookieName), sessionSecret);
  }

  // True once for the run: the first request that presents the key spends it.
  bool spendKey(std::string_view presented) {
    std::lock_guard lock(keyMutex);
    if (keySpent || !sameSecret(presented, oneTimeKey)) return false;
    keySpent = true;
    return true;
  }
};

BridgeServer::BridgeServer(BridgeOptions options, CommandTable& commands, EventHub& events,
                           MediaStore& media, AssetResolver assets)
    : state_(std::make_unique<State>(commands, events, media, std::move(assets))),
      server_(std::make_unique<httplib::Server>()) {
  const std::size_t threads = std::max<std::size_t>(options.threads, 4);
  server_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  server_->set_payload_max_length(kMaxRequestBodyBytes);
  server_->set_keep_alive_timeout(5);
  // The library's default also sets SO_REUSEPORT, which would let a second process listen on our
  // port and receive part of our connections; a port in use must fail to bind instead.
  server_->set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });

  const std::string address(kLoopbackAddress);
  if (options.port == 0) {
    port_ = server_->bind_to_any_port(address);
  } else {
    port_ = server_->bind_to_port(address, options.port) ? options.port : -1;
  }
  if (port_ <= 0) {
    fail("could not listen on " + address + ":" +
         (options.port == 0 ? std::string("a free port") : std::to_string(options.port)));
  }
  state_->hostHeader = address + ":" + std::to_string(port_);
  state_->origin = "http://" + state_->hostHeader;
  state_->csp = contentSecurityPolicy(state_->origin);
  install();
  auto listening = std::make_shared<std::atomic<bool>>(false);
  listener_ = std::thread([server = server_.get(), listening] {
    server->listen_after_bind();
    listening->store(true);
  });
  // The library's stop() does nothing until its accept loop runs, so a server stopped right after
  // it started would keep its listener blocked forever: wait until the loop is running.
  while (!server_->is_running() && !listening->load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

BridgeServer::~BridgeServer() { stop(); }

std::string BridgeServer::origin() const { return state_->origin; }

std::string BridgeServer::pageAddress() const { return state_->origin + "/?key=" + state_->oneTimeKey; }

void BridgeServer::stop() {
  if (!listener_.joinable()) return;
  // Event streams hold worker threads; end them first so the pool can be joined.
  state_->events.close();
  server_->stop();
  listener_.join();
}

void BridgeServer::install() {
  State& state = *state_;

  server_->set_pre_routing_handler([&state](const httplib::Request& req, httplib::Response& res) {
    res.set_header("Content-Security-Policy", state.csp);
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("Cache-Control", "no-store");

    // A page of another site reaching us through a name that resolves to 127.0.0.1 (DNS
    // rebinding) still sends its own Host: refuse anything but our exact address.
    if (req.get_header_value("Host") != state.hostHeader) {
      refuse(res, "Request refused: unknown host");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.method == "POST" && req.get_header_value("Origin") != state.origin) {
      refuse(res, "Request refused: cross-origin request");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.method == "GET" && req.path == "/" && req.has_param("key")) {
      const bool fresh = state.spendKey(req.get_param_value("key"));
      if (!fresh && !state.hasSession(req)) {
        refuse(res, "Request refused: no session");
        return httplib::Server::HandlerResponse::Handled;
      }
      // Keep the rest of the query (such as "lab"), drop the key from the address.
      std::string rest;
      for (const auto& [name, value] : req.params) {
        if (name == "key") continue;
        rest += rest.empty() ? "?" : "&";
        rest += httplib::detail::encode_query_param(name);
        if (!value.empty()) rest += "=" + httplib::detail::encode_query_param(value);
      }
      if (fresh) {
        res.set_header("Set-Cookie", std::string(kSessionCookieName) + "=" + state.sessionSecret +
                                         "; HttpOnly; SameSite=Strict; Path=/");
      }
      res.set_redirect("/" + rest, 303);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!state.hasSession(req)) {
      refuse(res, "Request refused: no session");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  server_->Post(R"(/ipc/(.+))", [&state](const httplib::Request& req, httplib::Response& res) {
    const std::string name = req.matches[1];
    auto spec = state.commands.find(name);
    if (!spec) {
      refuse(res, "Command `" + name + "` is not allowed");
      return;
    }
    try {
      nlohmann::json args = nlohmann::json::object();
      SharedBytes body;
      if (spec->body == BodyKind::kJsonArgs) {
        if (!req.body.empty()) {
          args = nlohmann::json::parse(req.body, nullptr, false);
          if (args.is_discarded()) fail("invalid args for command `" + name + "`: the body is not JSON");
        }
      } else {
        for (const auto& [key, value] : req.params) args[key] = value;
        body = shareBytes(Bytes(req.body.begin(), req.body.end()));
      }
      CommandTable::checkArgs(*spec, args);
      CommandResult result = spec->run(CommandCall{name, args, std::move(body)});
      if (spec->result == ResultKind::kRawBytes) {
        SharedBytes bytes = result.bytes ? std::move(result.bytes) : shareBytes({});
        const std::size_t size = bytes->size();
        setSharedContent(res, std::move(bytes), 0, size, "application/octet-stream");
      } else {
        res.set_content(result.json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                        "application/json");
      }
      res.status = 200;
    } catch (const EngineError& error) {
      answerError(res, 422, errorKindName(error.kind()), error.message());
    } catch (const std::exception& error) {
      answerError(res, 422, "Error", error.what());
    }
  });

  server_->Get("/events", [&state](const httplib::Request&, httplib::Response& res) {
    auto subscription = state.events.subscribe();
    res.set_chunked_content_provider(
        "text/event-stream",
        [subscription, greeted = false](std::size_t, httplib::DataSink& sink) mutable {
          if (!greeted) {
            greeted = true;
            static constexpr std::string_view kHello = ": connected\n\n";
            return sink.write(kHello.data(), kHello.size());
          }
          std::string data;
          switch (subscription->next(
              std::chrono::duration_cast<std::chrono::milliseconds>(kKeepAliveInterval), data)) {
            case EventHub::Subscription::Next::kEvent: {
              const std::string message = "data: " + data + "\n\n";
              return sink.write(message.data(), message.size());
            }
            case EventHub::Subscription::Next::kIdle: {
              static constexpr std::string_view kKeepAlive = ": keep-alive\n\n";
              return sink.write(kKeepAlive.data(), kKeepAlive.size());
            }
            case EventHub::Subscription::Next::kClosed:
              sink.done();
              return true;
          }
          return false;
        });
  });

  server_->Get(R"(/media/([0-9a-f]+))", [&state](const httplib::Request& req, httplib::Response& res) {
    auto entry = state.media.find(req.matches[1]);
    if (!entry) {
      answerError(res, 404, "Error", "Media not found");
      return;
    }
    const std::size_t size = entry->bytes->size();
    res.set_header("Accept-Ranges", "bytes");
    if (!entry->downloadName.empty()) {
      res.set_header("Content-Disposition",
                     "inline; filename*=UTF-8''" + encodedFilename(entry->downloadName));
    }
    // We answer Range ourselves (416 for a range past the end included), so the library must not
    // slice our answer again: the request object is the library's own mutable one.
    const_cast<httplib::Request&>(req).ranges.clear();
    ByteRange range;
    switch (req.has_header("Range") ? resolveRange(req.get_header_value("Range"), size, range)
                                    : RangeAnswer::kWhole) {
      case RangeAnswer::kWhole:
        setSharedContent(res, entry->bytes, 0, size, entry->mimeType);
        res.status = 200;
        break;
      case RangeAnswer::kPartial:
        res.set_header("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                            std::to_string(range.last) + "/" + std::to_string(size));
        setSharedContent(res, entry->bytes, range.first, range.last - range.first + 1, entry->mimeType);
        res.status = 206;
        break;
      case RangeAnswer::kUnsatisfiable:
        res.set_header("Content-Range", "bytes */" + std::to_string(size));
        answerError(res, 416, "Error", "Range not satisfiable");
        break;
    }
  });

  server_->Get(R"(/.*)", [&state](const httplib::Request& req, httplib::Response& res) {
    const std::string path = req.path == "/" ? std::string("/index.html") : req.path;
    ServedAsset asset = state.assets(path);
    if (!asset.bytes) {
      answerError(res, 404, "Error", "Not found");
      return;
    }
    const std::size_t size = asset.bytes->size();
    setSharedContent(res, std::move(asset.bytes), 0, size, asset.mimeType);
    res.status = 200;
  });
}

}  // namespace zezido::host
