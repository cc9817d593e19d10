/*
 * Checks leave a promise for the probe's thread and wait on its shared future; the thread takes
 * the promise out, pings the store and fulfils it.
 */
#include "http/site/store_probe.h"

#include <string>
#include <utility>

#include "core/thread_name.h"

namespace sunup::http {

// thread_ is declared last, so everything loop() reads is built before it starts.
StoreProbe::StoreProbe(Ping ping, std::chrono::milliseconds bound)
    : ping_(std::move(ping)), bound_(bound), thread_([this] { loop(); }) {}

StoreProbe::~StoreProbe() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  asked_.notifyAll();
  thread_.join();
}

Result<void> StoreProbe::check() {
  std::shared_future<Result<void>> answer;
  {
    MutexLock lock(mu_);
    if (!next_) {
      next_.emplace();
      nextAnswer_ = next_->get_future().share();
      asked_.notifyOne();
    }
    answer = nextAnswer_;
  }
  if (answer.wait_for(bound_) != std::future_status::ready)
    return fail("no answer within " + std::to_string(bound_.count()) + " ms", ErrorKind::timeout);
  return answer.get();
}

void StoreProbe::loop() {
  nameThisThread("store-probe");
  for (;;) {
    std::promise<Result<void>> promise;
    {
      MutexLock lock(mu_);
      while (!stopping_ && !next_) asked_.wait(lock);
      if (stopping_) {
        if (next_) next_->set_value(fail("the service is stopping"));
        return;
      }
      // Taken out before the ping begins, so a check arriving during it opens a new promise
      // instead of getting an answer older than itself.
      promise = std::move(*next_);
      next_.reset();
    }
    promise.set_value(ping_());
  }
}

}  // namespace sunup::http
