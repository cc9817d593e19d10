/*
 * Lends out connections and bounds how many exist at once. acquireBy takes an idle one, else
 * connects while open_ is below size_, else waits; a lease's end leads to giveBack, which wakes
 * the waiters. The mutex is not held while connecting, so a slow server does not block callers who
 * return connections.
 */
#include "storage/postgres/pq_pool.h"

namespace sunup::storage {

Result<PQPool::Lease> PQPool::acquire() { return acquireBy(std::nullopt); }

Result<PQPool::Lease> PQPool::acquire(std::chrono::milliseconds maxWait) {
  return acquireBy(std::chrono::steady_clock::now() + maxWait);
}

Result<PQPool::Lease> PQPool::acquireBy(std::optional<std::chrono::steady_clock::time_point> until) {
  {
    MutexLock lock(mutex_);
    while (idle_.empty() && open_ >= size_) {
      if (!until) {
        returned_.wait(lock);
      } else if (!returned_.waitUntil(lock, *until) && idle_.empty() && open_ >= size_) {
        return fail("every connection to the database is busy", ErrorKind::unavailable);
      }
    }
    if (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(conn));
    }
    if (auto refused = backoff_.refusal()) return fail(*refused);
    // Takes the slot before connecting, so that callers arriving meanwhile stay within size_; a
    // failed connect gives it back.
    ++open_;
  }
  auto conn = PQConnection::connect(settings_);
  if (!conn) {
    backoff_.failed(conn.error());
    MutexLock lock(mutex_);
    --open_;
    returned_.notifyOne();
    return fail(conn.error());
  }
  backoff_.succeeded();
  return Lease(this, std::move(*conn));
}

void PQPool::giveBack(std::unique_ptr<PQConnection> conn) {
  bool broken = conn->broken();
  std::vector<std::unique_ptr<PQConnection>> dropped;
  {
    MutexLock lock(mutex_);
    if (broken) {
      // The server probably went away: the idle ones are as dead, and
      // callers after its return should not meet them one by one.
      dropped = std::move(idle_);
      idle_.clear();
      // The broken one counts as well: with three idle, open_ falls by four.
      open_ -= int(dropped.size()) + 1;
    } else {
      idle_.push_back(std::move(conn));
    }
  }
  returned_.notifyAll();
}

}  // namespace sunup::storage
