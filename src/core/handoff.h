#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "core/context.h"

namespace sunup {

// An unbuffered hand-off queue: send() returns only once a receiver has taken
// the value (true), or when the sender's context is cancelled first (false).
// It never holds a value of its own, so a slow receiver holds back senders
// instead of letting values pile up. Safe for any number of senders and
// receivers.
template <class T>
class Handoff {
 public:
  bool send(T value, const Context& ctx) {
    auto wake = const_cast<Context&>(ctx).onCancel([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    // One offer at a time; later senders wait their turn.
    cv_.wait(lock, [&] { return !offered_ || ctx.cancelled(); });
    if (ctx.cancelled()) return false;
    const std::uint64_t id = ++lastOffer_;
    slot_ = std::move(value);
    offered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return lastTaken_ >= id || ctx.cancelled(); });
    if (lastTaken_ >= id) return true;
    // Withdraw the offer nobody took.
    slot_.reset();
    offered_ = false;
    cv_.notify_all();
    return false;
  }

  // Waits for a value; nothing when `ctx` is cancelled first.
  std::optional<T> receive(const Context& ctx) {
    auto wake = const_cast<Context&>(ctx).onCancel([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return offered_ || ctx.cancelled(); });
    if (!offered_) return std::nullopt;
    std::optional<T> v = std::move(slot_);
    slot_.reset();
    offered_ = false;
    lastTaken_ = lastOffer_;
    cv_.notify_all();
    return v;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> slot_;
  bool offered_ = false;
  std::uint64_t lastOffer_ = 0;  // id of the newest offer
  std::uint64_t lastTaken_ = 0;  // id of the newest offer a receiver took
};

}  // namespace sunup
