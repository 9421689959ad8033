// A client of a serve-mode host that talks to it the way the page does: the session cookie from
// the page address, our Origin on every command, and the event stream read on a thread. Shared by
// the bridge's tests and the workspace benchmark; header-only, needs cpp-httplib.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <ctime>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>

#include "host/host.h"

namespace zezido::host {

class PageSession {
 public:
  PageSession(Host& host, std::time_t readTimeoutSeconds)
      : host_(host), readTimeoutSeconds_(readTimeoutSeconds) {}

  // The event thread ends when the host stops: stop the host before this goes.
  ~PageSession() {
    if (events_.joinable()) events_.join();
  }

  PageSession(const PageSession&) = delete;
  PageSession& operator=(const PageSession&) = delete;

  // Connects to 127.0.0.1 under the host's own name (serve mode: "z<hex>.localhost", which the
  // system resolver may not know), so Host is what the bridge expects.
  httplib::Client client() const {
    const std::string name = host_.hostName();
    httplib::Client c(name, host_.port());
    c.set_hostname_addr_map({{name, "127.0.0.1"}});
    c.set_read_timeout(readTimeoutSeconds_, 0);
    return c;
  }

  // The session cookie, fetched once through the page address; empty when the host did not answer.
  const std::string& cookie() {
    if (!cookie_.empty()) return cookie_;
    auto res = client().Get(host_.pageAddress().substr(host_.origin().size()));
    const std::string setCookie = res ? res->get_header_value("Set-Cookie") : "";
    cookie_ = setCookie.substr(0, setCookie.find(';'));
    return cookie_;
  }

  httplib::Result post(const std::string& command, const nlohmann::json& args) {
    return client().Post(("/ipc/" + command).c_str(),
                         {{"Cookie", cookie()}, {"Origin", host_.origin()}}, args.dump(),
                         "application/json");
  }

  // Reads the event stream on a thread, handing every "zezido-workspace" payload to onSnapshot
  // (on that thread); returns once the host counts the subscriber.
  void subscribe(std::function<void(const nlohmann::json&)> onSnapshot) {
    const std::string sessionCookie = cookie();
    events_ = std::thread([this, sessionCookie, onSnapshot = std::move(onSnapshot)] {
      std::string buffer;
      client().Get("/events", {{"Cookie", sessionCookie}}, [&](const char* data, std::size_t size) {
        buffer.append(data, size);
        for (std::size_t end; (end = buffer.find("\n\n")) != std::string::npos;) {
          const std::string frame = buffer.substr(0, end);
          buffer.erase(0, end + 2);
          const std::size_t at = frame.find("data: ");
          if (at == std::string::npos) continue;
          const nlohmann::json delivery = nlohmann::json::parse(frame.substr(at + 6));
          if (delivery["event"] != "zezido-workspace") continue;
          onSnapshot(delivery["payload"]);
        }
        return true;
      });
    });
    while (host_.events().subscriberCount() == 0) std::this_thread::yield();
  }

 private:
  Host& host_;
  std::time_t readTimeoutSeconds_;
  std::string cookie_;
  std::thread events_;
};

}  // namespace zezido::host
