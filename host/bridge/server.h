#pragma once
// The loopback bridge between the page and the host: an HTTP server on 127.0.0.1. A few threads do
// all socket I/O asynchronously (accepting, request heads, responses, event streams, media); the
// commands, which may block, run on a separate pool of workers that only requests past the checks
// below ever reach. It trusts nothing without the per-run secret:
//   - the first navigation carries the one-time key (GET /?key=K) and is answered with a redirect
//     that sets the session cookie (HttpOnly, SameSite=Strict); the key is then spent;
//   - every other request without the session cookie is refused (403), and so is every request
//     whose Host is not our own address and every POST whose Origin is not our own origin
//     (a POST without Origin is refused too: browsers always send it on POST);
//   - neither the key nor the cookie is ever logged;
//   - in serve mode the page lives at a per-run random name below "localhost"
//     ("http://z<hex>.localhost:<port>": browsers resolve every such name to loopback), so the
//     host-only cookie is sent to no other local server, and no page of another origin can set
//     one for it. The window loads "http://127.0.0.1:<port>" (its web view shares no cookies).
// The bridge holds against slow and idle connections: a request head must arrive whole within
// kHeadDeadline and kMaxHeadBytes; a page's keep-alive connection may idle kIdleDeadline; bodies
// are checked against the command's limit as they arrive; there is one event stream per session
// (a new one ends the old); past maxConnections the oldest connection that has not shown the
// session is closed to make room, so the page's own requests still get through.
// Routes: GET / and any other path → embedded assets (unknown path → the start page);
// POST /ipc/<command>; GET /events (server-sent events); GET /media/<id> (with Range); GET and
// POST /api/zezido/image-edit → forwarded to the image editing service when one is configured
// (image_edit/image_edit_service.h), else an asset path like any other.
// Every response carries the page's content security policy.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/common/bytes.h"
#include "host/image_edit/image_edit_service.h"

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
  int port = 0;                      // 0: a random free port
  std::size_t threads = 16;          // command workers
  bool privateHostName = false;      // serve mode: "z<hex>.localhost" instead of "127.0.0.1"
  std::size_t maxConnections = 256;  // open connections at once
  // Answers the page's requests to kImageEditPath (bodies up to kMaxImageEditBodyBytes); runs on
  // the command workers and may block. Unset: the path is served as an asset.
  std::function<ForwardedAnswer(const ForwardedRequest&)> imageEdit;
};

inline constexpr auto kHeadDeadline = std::chrono::seconds(5);
inline constexpr auto kIdleDeadline = std::chrono::seconds(15);
inline constexpr std::size_t kMaxHeadBytes = 64 * 1024;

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
  std::string hostName() const;     // "z<hex>.localhost" in serve mode, else "127.0.0.1"
  std::string origin() const;       // "http://<host name>:<port>"
  std::string pageAddress() const;  // origin + "/?key=<one-time key>"
  // The address of `pathAndQuery` ("/?lab=1") with a new single-use key, for a further window the
  // app opens itself: its first load then starts the session even if the cookie is not sent.
  std::string freshPageAddress(std::string_view pathAndQuery);

  // Stops accepting, closes every connection (event streams included) and joins the threads.
  // Idempotent.
  void stop();

  struct State;

 private:
  std::unique_ptr<State> state_;
  std::vector<std::thread> ioThreads_;
  int port_ = 0;
  bool stopped_ = false;
};

}  // namespace zezido::host
