#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "core/error.h"
#include "core/mutex.h"
#include "core/thread_annotations.h"

namespace sunup::http {

// Asks the store whether it answers, for /healthz, without making the asker
// wait longer than `bound`: a store that is down may take its own connect
// and statement limits to say so, which is longer than a load balancer
// waits. The pings run on a thread of the probe's own, one at a time; checks
// that arrive while one is on its way share the next. Safe from many threads.
class StoreProbe {
 public:
  using Ping = std::function<Result<void>()>;

  StoreProbe(Ping ping, std::chrono::milliseconds bound);
  // Waits for a ping on its way, which its own limits end.
  ~StoreProbe();
  StoreProbe(const StoreProbe&) = delete;
  StoreProbe& operator=(const StoreProbe&) = delete;

  // The answer of a ping begun after the call, or "no answer within …".
  Result<void> check();

 private:
  void loop();

  const Ping ping_;
  const std::chrono::milliseconds bound_;
  Mutex mu_;
  CondVar asked_;
  // The next ping's answer, once a check waits for it.
  std::optional<std::promise<Result<void>>> next_ GUARDED_BY(mu_);
  std::shared_future<Result<void>> nextAnswer_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace sunup::http
