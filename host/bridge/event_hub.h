#pragma once
// Host-to-page events. The page subscribes once per load to the server-sent event stream
// GET /events; every delivery is one JSON object {"event": <name>, "payload": <value>}.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zezido::host {

// Thread-safe. Events emitted while nobody is subscribed are dropped.
class EventHub {
 public:
  class Subscription;

  EventHub() = default;
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  // Queues {event, payload} for every current subscriber. Never blocks on the network.
  void emit(std::string_view event, const nlohmann::json& payload);
  // The same, keeping the payload's keys in the order they were written (Source: token, name).
  void emitOrdered(std::string_view event, const nlohmann::ordered_json& payload);

  // A new subscriber. It stays subscribed until the returned handle is destroyed.
  std::shared_ptr<Subscription> subscribe();

  // Called (on the subscribing thread, holding no lock of ours) for every new subscriber, before
  // it can receive anything. A page load subscribes first, so whatever was handed out before that
  // call belongs to an earlier load. Null stops the calls.
  void onSubscribe(std::function<void()> callback);

  // Ends every subscription (their next() answers nullopt) and refuses new deliveries.
  void close();

  std::size_t subscriberCount() const;

  // A subscriber whose backlog grows beyond this is closed, so a stalled page cannot make the host
  // hold events without bound; the page's event source reconnects.
  static constexpr std::size_t kMaxBacklog = 4096;

 private:
  void deliver(const std::string& data);

  mutable std::mutex mutex_;
  std::vector<std::weak_ptr<Subscription>> subscribers_;
  std::function<void()> onSubscribe_;
  bool closed_ = false;
};

class EventHub::Subscription {
 public:
  enum class Next { kEvent = 1, kIdle = 2, kClosed = 3 };
  // Waits up to `wait` for the next delivery. kEvent fills `data` with the serialised
  // {event, payload} object; kIdle means nothing arrived (time for a keep-alive); kClosed means the
  // hub closed or this subscriber fell too far behind.
  Next next(std::chrono::milliseconds wait, std::string& data);

  // Called (on the emitting thread, holding no lock of ours) whenever a delivery arrives or the
  // subscription closes, so a reader need not block in next(): it may ask next() with no wait.
  // Null stops the calls.
  void onReady(std::function<void()> callback);

 private:
  friend class EventHub;
  void notify();
  std::mutex mutex_;
  std::function<void()> onReady_;
  std::condition_variable ready_;
  std::deque<std::string> queue_;
  bool closed_ = false;
  void push(const std::string& data);
  void closeNow();
};

}  // namespace zezido::host
