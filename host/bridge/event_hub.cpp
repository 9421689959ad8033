/*
 * Fans host events out to per-page queues. An emit serialises the event once; deliver copies the
 * live subscribers under the hub lock and pushes the string to each one outside it. Each
 * Subscription queues strings and closes itself when it falls too far behind. It wakes both a
 * blocking next() and an onReady callback. close ends every live subscription, and a later
 * subscribe hands back one that is already closed.
 */
#include "host/bridge/event_hub.h"

#include <algorithm>

namespace zezido::host {

void EventHub::Subscription::push(const std::string& data) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    // Once 4096 strings are queued, the next push closes the subscriber and discards its whole
    // backlog rather than trimming it, so next() answers kClosed at once.
    if (queue_.size() >= EventHub::kMaxBacklog) {
      closed_ = true;
      queue_.clear();
    } else {
      queue_.push_back(data);
    }
  }
  // Waking and the callback happen after the lock is released, so an onReady callback may call
  // next() on this subscription without deadlocking.
  ready_.notify_all();
  notify();
}

void EventHub::Subscription::onReady(std::function<void()> callback) {
  std::lock_guard lock(mutex_);
  onReady_ = std::move(callback);
}

void EventHub::Subscription::notify() {
  std::function<void()> callback;
  {
    std::lock_guard lock(mutex_);
    callback = onReady_;
  }
  if (callback) callback();
}

void EventHub::Subscription::closeNow() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
  notify();
}

EventHub::Subscription::Next EventHub::Subscription::next(std::chrono::milliseconds wait,
                                                          std::string& data) {
  std::unique_lock lock(mutex_);
  // The queue is drained before closure is reported, so events queued before closeNow are still
  // handed out ahead of kClosed.
  ready_.wait_for(lock, wait, [&] { return closed_ || !queue_.empty(); });
  if (!queue_.empty()) {
    data = std::move(queue_.front());
    queue_.pop_front();
    return Next::kEvent;
  }
  return closed_ ? Next::kClosed : Next::kIdle;
}

namespace {

// {"event": ..., "payload": ...}, serialised once for every subscriber; invalid UTF-8 in a payload
// is replaced rather than failing the emission.
template <class Json>
std::string serialiseDelivery(std::string_view event, const Json& payload) {
  Json delivery = Json::object();
  delivery["event"] = event;
  delivery["payload"] = payload;
  return delivery.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

void EventHub::emit(std::string_view event, const nlohmann::json& payload) {
  deliver(serialiseDelivery(event, payload));
}

void EventHub::emitOrdered(std::string_view event, const nlohmann::ordered_json& payload) {
  deliver(serialiseDelivery(event, payload));
}

void EventHub::deliver(const std::string& data) {
  std::vector<std::shared_ptr<Subscription>> targets;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    // Subscriptions are never removed explicitly: dropping the handle expires its weak pointer,
    // and expired entries are pruned here.
    std::erase_if(subscribers_, [](const auto& weak) { return weak.expired(); });
    for (const auto& weak : subscribers_) {
      if (auto strong = weak.lock()) targets.push_back(std::move(strong));
    }
  }
  // Pushing outside the hub lock keeps one subscriber's callback from stalling other emitters; the
  // strong pointers keep targets alive meanwhile.
  for (const auto& target : targets) target->push(data);
}

std::shared_ptr<EventHub::Subscription> EventHub::subscribe() {
  auto subscription = std::make_shared<Subscription>();
  std::function<void()> announce;
  {
    std::lock_guard lock(mutex_);
    announce = onSubscribe_;
  }
  // The announcement runs before registration, so anything emitted during it never reaches this
  // subscriber; closed_ is checked again afterwards because the hub may have closed in between.
  if (announce) announce();
  std::lock_guard lock(mutex_);
  if (closed_) {
    subscription->closeNow();
  } else {
    subscribers_.push_back(subscription);
  }
  return subscription;
}

void EventHub::onSubscribe(std::function<void()> callback) {
  std::lock_guard lock(mutex_);
  onSubscribe_ = std::move(callback);
}

void EventHub::close() {
  std::vector<std::shared_ptr<Subscription>> targets;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (const auto& weak : subscribers_) {
      if (auto strong = weak.lock()) targets.push_back(std::move(strong));
    }
    subscribers_.clear();
  }
  for (const auto& target : targets) target->closeNow();
}

std::size_t EventHub::subscriberCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(subscribers_.begin(), subscribers_.end(),
                                                [](const auto& w) { return !w.expired(); }));
}

}  // namespace zezido::host
