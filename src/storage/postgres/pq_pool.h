#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "core/mutex.h"
#include "storage/postgres/pq_connection.h"
#include "storage/reconnect_backoff.h"

namespace sunup::storage {

// At most `size` connections to one database, made when first needed and
// kept while they work. A broken one is dropped when given back; making a
// new one after a failure waits as ReconnectBackoff says. Safe for
// concurrent use.
class PQPool {
 public:
  PQPool(PQSettings settings, int size) : settings_(std::move(settings)), size_(size) {}
  PQPool(const PQPool&) = delete;
  PQPool& operator=(const PQPool&) = delete;

  // A connection held by one caller until the lease goes.
  class Lease {
   public:
    Lease(PQPool* pool, std::unique_ptr<PQConnection> conn) : pool_(pool), conn_(std::move(conn)) {}
    Lease(Lease&& o) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (pool_ && conn_) pool_->giveBack(std::move(conn_));
    }
    PQConnection& operator*() const { return *conn_; }
    PQConnection* operator->() const { return conn_.get(); }

   private:
    PQPool* pool_;
    std::unique_ptr<PQConnection> conn_;
  };

  // An idle connection, a new one, or the wait for one to come back when
  // all `size` are out. ErrorKind::unavailable when none can be made now.
  Result<Lease> acquire();
  // The same, but waits for a connection to come back no longer than
  // `maxWait` (ErrorKind::unavailable then).
  Result<Lease> acquire(std::chrono::milliseconds maxWait);

  const PQSettings& settings() const { return settings_; }

 private:
  Result<Lease> acquireBy(std::optional<std::chrono::steady_clock::time_point> until);
  void giveBack(std::unique_ptr<PQConnection> conn);

  const PQSettings settings_;
  const int size_;
  ReconnectBackoff backoff_;
  Mutex mutex_;
  CondVar returned_;
  std::vector<std::unique_ptr<PQConnection>> idle_ GUARDED_BY(mutex_);
  int open_ GUARDED_BY(mutex_) = 0;  // idle and leased
};

}  // namespace sunup::storage
