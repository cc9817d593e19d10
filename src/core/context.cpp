#include "core/context.h"

#include <thread>
#include <vector>

namespace sunup {

Context::Ptr Context::background() { return std::make_shared<Context>(Tag{}); }

Context::~Context() = default;

Context::Ptr Context::child() {
  auto c = std::make_shared<Context>(Tag{});
  std::weak_ptr<Context> weak = c;
  // The child holds the link, so a child that goes away unregisters itself.
  c->parentLink_ = onCancel([weak] {
    if (auto strong = weak.lock()) strong->cancel();
  });
  return c;
}

void Context::cancel() {
  std::unique_lock lock(mu_);
  if (cancelled_) return;
  cancelled_ = true;
  cv_.notify_all();
  // Run callbacks without holding the lock; each is removed before it runs so
  // a concurrent unsubscribe knows whether to wait for it.
  while (!callbacks_.empty()) {
    auto it = callbacks_.begin();
    runningId_ = it->first;
    runningThread_ = std::this_thread::get_id();
    auto f = std::move(it->second);
    callbacks_.erase(it);
    lock.unlock();
    f();
    lock.lock();
    runningId_ = 0;
    cv_.notify_all();
  }
}

bool Context::cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

void Context::wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return cancelled_; });
}

bool Context::waitFor(std::chrono::nanoseconds d) const {
  return waitUntil(std::chrono::steady_clock::now() + d);
}

bool Context::waitUntil(std::chrono::steady_clock::time_point t) const {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, t, [&] { return cancelled_; });
}

bool Context::waitUntil(std::chrono::system_clock::time_point t) const {
  // Wake at least once a second so a wall-clock jump cannot stretch the wait.
  for (;;) {
    auto now = std::chrono::system_clock::now();
    if (now >= t) return cancelled();
    auto step = std::min<std::chrono::nanoseconds>(t - now, std::chrono::seconds(1));
    if (waitFor(step)) return true;
  }
}

Context::Subscription Context::onCancel(std::function<void()> f) {
  std::unique_lock lock(mu_);
  if (cancelled_) {
    lock.unlock();
    f();
    return {};
  }
  std::uint64_t id = nextId_++;
  callbacks_.emplace(id, std::move(f));
  return Subscription(weak_from_this(), id);
}

void Context::unsubscribe(std::uint64_t id) {
  std::unique_lock lock(mu_);
  if (callbacks_.erase(id) > 0) return;
  // Being run right now by cancel() on another thread: wait until it is done,
  // unless this thread is the one running it.
  if (runningId_ == id && runningThread_ != std::this_thread::get_id()) {
    cv_.wait(lock, [&] { return runningId_ != id; });
  }
}

Context::Subscription::Subscription(Subscription&& o) noexcept
    : ctx_(std::move(o.ctx_)), id_(o.id_) {
  o.id_ = 0;
}

Context::Subscription& Context::Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    reset();
    ctx_ = std::move(o.ctx_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

Context::Subscription::~Subscription() { reset(); }

void Context::Subscription::reset() {
  if (id_ == 0) return;
  if (auto c = ctx_.lock()) c->unsubscribe(id_);
  id_ = 0;
  ctx_.reset();
}

}  // namespace sunup
