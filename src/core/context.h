#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace sunup {

// A cancellation context: a tree of flags. Cancelling a context cancels all
// of its descendants; a child created from a cancelled parent starts
// cancelled. Safe to use from any thread. Contexts are always held by
// shared_ptr; `Context::background()` is a root that only cancel() ends.
class Context : public std::enable_shared_from_this<Context> {
 public:
  using Ptr = std::shared_ptr<Context>;

  static Ptr background();

  // A new context that is cancelled when this one is, or by its own cancel().
  Ptr child();

  void cancel();
  bool cancelled() const;

  // Blocks until cancelled. wait_for/wait_until return true when cancelled,
  // false when the time ran out first.
  void wait() const;
  bool waitFor(std::chrono::nanoseconds d) const;
  bool waitUntil(std::chrono::system_clock::time_point t) const;
  bool waitUntil(std::chrono::steady_clock::time_point t) const;

  // Runs `f` once when the context is cancelled (at once, on this thread, if
  // it already is). The returned handle unregisters `f` when destroyed; `f`
  // never runs after the handle's destructor has returned.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& o) noexcept;
    Subscription& operator=(Subscription&& o) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription();

   private:
    friend class Context;
    Subscription(std::weak_ptr<Context> c, std::uint64_t id) : ctx_(std::move(c)), id_(id) {}
    void reset();
    std::weak_ptr<Context> ctx_;
    std::uint64_t id_ = 0;
  };
  [[nodiscard]] Subscription onCancel(std::function<void()> f);

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

 private:
  struct Tag {};

 public:
  explicit Context(Tag) {}

 private:
  void unsubscribe(std::uint64_t id);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool cancelled_ = false;
  std::uint64_t nextId_ = 1;
  std::uint64_t runningId_ = 0;  // callback being run by cancel(), if any
  std::thread::id runningThread_;
  std::map<std::uint64_t, std::function<void()>> callbacks_;
  Subscription parentLink_;
};

}  // namespace sunup
