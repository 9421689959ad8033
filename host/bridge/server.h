#pragma once
// The loopback bridge between the page and the host: an HTTP server on 127.0.0.1 with its own
// pool of worker threads. It trusts nothing without the per-run secret:
//   - the first navigation carries the one-time key (GET /?key=K) and is answered with a redirect
//     that sets the session cookie (HttpOnly, SameSite=Strict); the key is then spent;
//   - every other request without the session cookie is refused (403), and so is every request
//     whose Host is not our own address and every POST whose Origin is not our own origin
//     (a POST without Origin is refused too: browsers always send it on POST);
//   - neither the key nor the cookie is ever logged.
// Routes: GET / and any other path → embedded assets (unknown path → the start page);
// POST /ipc/<command>; GET /events (server-sent events); GET /media/<id> (with Range).
// Every response carries the page's content security policy.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "engine/common/bytes.h"

namespace httplib {
class Server;
}

namespace zezido::host {

class CommandTable;
class EventHub;
class MediaStore;

struct ServedAsset {
  SharedBytes bytes;
  std::string mimeType;
};
// Answers the asset for a request path ("/" already mapped to "/index.html"); a path without an
// entry answers the start page. Must be thread-safe.
using AssetResolver = std::function<ServedAsset(std::string_view path)>;

struct BridgeOptions {
  int port = 0;              // 0: a random free port
  std::size_t threads = 16;  // each event-stream subscriber holds one while connected
};

inline constexpr std::string_view kSessionCookieName = "zezido_session";

// The page's content security policy for a page served from `origin`.
std::string contentSecurityPolicy(std::string_view origin);

// Starts listening in the constructor (throws EngineError when the port cannot be bound); serves
// until stop() or destruction. The table, hub and store must outlive the server.
class BridgeServer {
 public:
  BridgeServer(BridgeOptions options, CommandTable& commands, EventHub& events, MediaStore& media,
               AssetResolver assets);
  ~BridgeServer();
  BridgeServer(const BridgeServer&) = delete;
  BridgeServer& operator=(const BridgeServer&) = delete;

  int port() const { return port_; }
  std::string origin() const;       // "http://127.0.0.1:<port>"
  std::string pageAddress() const;  // origin + "/?key=<one-time key>"

  // Stops accepting, ends event streams and joins the worker threads. Idempotent.
  void stop();

 private:
  struct State;
  void install();
  std::unique_ptr<State> state_;
  std::unique_ptr<httplib::Server> server_;
  std::thread listener_;
  int port_ = 0;
};

}  // namespace zezido::host
