#pragma once

#include <chrono>
#include <optional>

#include "core/error.h"
#include "core/mutex.h"

namespace sunup::storage {

// When to try a store again after its connection failed: at once the first
// time, then after waits that double from `first` up to `longest`, so that
// a store that is down costs callers an immediate error, not a connect
// time-out each, and one that is back is found within `longest`. Safe for
// concurrent use.
class ReconnectBackoff {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ReconnectBackoff(std::chrono::milliseconds first = std::chrono::milliseconds(100),
                            std::chrono::milliseconds longest = std::chrono::milliseconds(2000))
      : first_(first), longest_(longest) {}

  // Nothing when a connection may be tried now; else the last failure
  // (ErrorKind::unavailable) while the wait after it lasts.
  std::optional<Error> refusal(Clock::time_point now = Clock::now()) const {
    MutexLock lock(mutex_);
    if (!last_ || now >= retryAt_) return std::nullopt;
    return Error(last_->message(), ErrorKind::unavailable);
  }
  void failed(const Error& e, Clock::time_point now = Clock::now()) {
    MutexLock lock(mutex_);
    wait_ = last_ ? std::min(longest_, wait_ * 2) : first_;
    retryAt_ = now + wait_;
    last_ = e;
  }
  void succeeded() {
    MutexLock lock(mutex_);
    last_.reset();
  }

 private:
  const std::chrono::milliseconds first_;
  const std::chrono::milliseconds longest_;
  mutable Mutex mutex_;
  std::optional<Error> last_ GUARDED_BY(mutex_);
  std::chrono::milliseconds wait_ GUARDED_BY(mutex_){0};
  Clock::time_point retryAt_ GUARDED_BY(mutex_);
};

}  // namespace sunup::storage
